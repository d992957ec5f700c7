/*
 * Brings up a PostgreSQL repository and owns the process-wide I/O threads that serve its
 * connections. connect() migrates first, then builds a connector shared by the pool and the
 * listener. Each connection that connector opens carries a sender of one notification channel,
 * whose receiver goes to the delegator task that works with the notifiers. The threads are created
 * on first use, shared by all repositories and stopped at process exit.
 */
#include "repo/postgres/postgres_repo.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "repo/postgres/embedded/runner.h"
#include "sync/runtime.h"
#include "sync/sync.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::postgres {

// The source's text is left out here; cause() exposes it and log_form() wraps it.
std::string ConnectPostgresError::message() const {
  switch (kind_) {
    case Kind::ConnectForMigration: return "Failed to connect to postgres for migrations";
    case Kind::Migration: return "Failed to run migrations";
    case Kind::BuildPool: return "Failed to build postgres connection pool";
  }
  return "Failed to connect to postgres";
}

std::string ConnectPostgresError::log_form() const {
  const char* name = kind_ == Kind::ConnectForMigration ? "ConnectForMigration"
                     : kind_ == Kind::Migration         ? "Migration"
                                                        : "BuildPool";
  return std::string(name) + "(" + source_.log_form() + ")";
}

namespace {
void stop_io_threads();

struct IoThreads {
  std::vector<rt::LocalThread*> threads;
  // Atomic because connections may be opened from several threads at once. The vector needs no
  // lock, as it is filled in the constructor and not changed afterwards.
  std::atomic<std::size_t> next{0};
  IoThreads() {
    // At least one thread and at most four: an unknown count gives 1, 2 processors give 2 and 16
    // give 4.
    std::size_t n = std::clamp<std::size_t>(rt::available_parallelism().value_or(1), 1, 4);
    for (std::size_t i = 0; i < n; ++i) threads.push_back(new rt::LocalThread("postgres-io"));
  }
};
// Never destroyed: connections and their drivers may outlive every repository handle.
IoThreads& io_threads() {
  // A local static is initialised once even when several threads arrive together. It is a plain
  // pointer with no destructor, so stop_io_threads() can still read it during exit.
  static IoThreads* t = [] {
    auto* made = new IoThreads();
    // The threads are stopped when the process exits, before the objects built earlier
    // (logging, metrics) are destroyed: a driver woken by a closing connection would
    // otherwise run its last steps against them.
    std::atexit(&stop_io_threads);
    return made;
  }();
  return *t;
}

void stop_io_threads() {
  for (rt::LocalThread* t : io_threads().threads) {
    // Must come before the join, which waits for the thread to finish.
    t->stop();
    // An exit called from a driver's own thread cannot wait for that thread.
    if (t->id() != std::this_thread::get_id()) t->join();
  }
}
}  // namespace

Executor io_executor() { return io_threads().threads.front()->executor(); }

bool cannot_wait_for_io_threads() {
  for (rt::LocalThread* t : io_threads().threads) {
    // Blocking one of these threads could hold up the very work being waited for, and a single
    // stopped context is enough to refuse, since the work may belong to it.
    if (t->id() == std::this_thread::get_id() || t->context().stopped()) return true;
  }
  return false;
}

Executor next_io_executor() {
  auto& t = io_threads();
  // fetch_add returns the old value, so three threads are used as 0, 1, 2, 0. The counter is
  // unsigned, so even after it wraps the index stays in range.
  return t.threads[t.next.fetch_add(1) % t.threads.size()]->executor();
}

std::size_t pool_size(std::optional<std::size_t> processors) {
  // A reported count of 0 is treated like an unknown one, so the result is never 0 from it: 0
  // gives 8 and 4 gives 32.
  return (processors && *processors > 0 ? *processors : 1) * 8;
}

namespace {

// Runs the migrations; true when the server acknowledges commits before they are on disk
// (synchronous_commit off).
asio::awaitable<Result<bool, ConnectPostgresError>> migrate(std::string url) {
  // Opened without a notification sender, as this connection serves only the migrations and the
  // query after them. Once it is open, each way out below closes it.
  auto conn = co_await PgConnection::open(io_executor(), std::move(url), std::nullopt,
                                          "postgres-migrations");
  if (!conn) {
    co_return Err(ConnectPostgresError(ConnectPostgresError::Kind::ConnectForMigration,
                                       DynError::msg(conn.error())));
  }
  auto ran = co_await embedded::run_migrations(**conn);
  if (!ran) {
    (*conn)->close();
    co_return Err(ConnectPostgresError(ConnectPostgresError::Kind::Migration,
                                       DynError(std::move(ran).error())));
  }
  auto commit = co_await (*conn)->simple("SELECT current_setting('synchronous_commit')");
  (*conn)->close();
  if (!commit) {
    co_return Err(ConnectPostgresError(ConnectPostgresError::Kind::ConnectForMigration,
                                       DynError::msg(commit.error().message())));
  }
  // No row, a null value or any setting other than exactly "off" counts as synchronous.
  if (commit->rows() == 0) co_return false;
  auto text = commit->row(0).text(0);
  co_return text && *text == "off";
}

// The arguments are taken by value so that the coroutine keeps its own copies while the connection
// is being opened.
asio::awaitable<Result<std::shared_ptr<PgConnection>, std::string>> open_pooled(
    Executor home, std::string url, NotificationSender tx) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "connect future");
  co_return co_await trace::instrument(
      std::move(span), PgConnection::open(home, std::move(url), std::move(tx), "postgres-notifications"));
}

// A coroutine so that connect() can have the spawn happen on the first I/O thread. The handle is
// written through out, which stays valid because connect() awaits the end of this call.
asio::awaitable<void> start_delegator(std::shared_ptr<sync::JoinHandle<void>>* out,
                                      NotificationReceiver rx,
                                      std::shared_ptr<Notifiers> notifiers,
                                      std::size_t capacity) {
  *out = std::make_shared<sync::JoinHandle<void>>(sync::spawn(
      "postgres-delegate-notifications",
      delegate_notifications(std::move(rx), std::move(notifiers), capacity)));
  co_return;
}

asio::awaitable<void> start_listener(std::shared_ptr<Listener>* out, Connector connector,
                                     std::shared_ptr<Notifiers> notifiers) {
  *out = Listener::start([connector = std::move(connector)] { return connector(std::nullopt); },
                         std::move(notifiers));
  co_return;
}

}  // namespace

asio::awaitable<Result<PostgresRepo, ConnectPostgresError>> PostgresRepo::connect(
    std::string url, ConnectOptions options) {
  auto span = VEX_SPAN(trace::Level::Info, "vexilo::repo", "open");
  auto body = [](std::string url,
                 ConnectOptions options) -> asio::awaitable<Result<PostgresRepo, ConnectPostgresError>> {
    // The URL is copied here because the connector needs it again below.
    auto migrated = co_await run_on(io_executor(), migrate(url));
    if (!migrated) co_return Err(std::move(migrated).error());

    std::size_t size = options.pool.max_size ? options.pool.max_size
                                             : pool_size(rt::available_parallelism());
    auto [tx, rx] = sync::channel<PgNotification>(10);
    PoolSettings settings = options.pool;
    settings.max_size = size;
    // The setup callback holds the channel's sending end for the life of the pool.
    Connector connector = [url, tx = std::move(tx)](std::optional<Executor> home) {
      // The caller already awaits this on its home, so no hop is added.
      if (home) return open_pooled(*home, url, tx);
      // Kept in a variable because each call moves on to the next thread: the coroutine must run
      // on the same thread the connection is opened for.
      Executor io = next_io_executor();
      return run_on(io, open_pooled(io, url, tx));
    };
    PostgresRepo repo;
    repo.shared_ = std::make_shared<PostgresShared>();
    repo.shared_->asynchronous_commit = *migrated;
    // The connector is copied here, since the listener takes the original below. Building the pool
    // opens no connection yet.
    repo.shared_->pool = std::make_shared<Pool>(settings, connector);
    repo.shared_->notifiers = std::make_shared<Notifiers>();
    // Started before the listener, so the channel's receiver is already with its task when the
    // first session can send notifications.
    co_await run_on(io_executor(),
                    start_delegator(&repo.delegator_task_, std::move(rx), repo.shared_->notifiers, size));
    co_await run_on(io_executor(),
                    start_listener(&repo.shared_->listener, std::move(connector), repo.shared_->notifiers));
    co_return repo;
  };
  co_return co_await trace::instrument(std::move(span), body(std::move(url), options));
}

}  // namespace vex::repo::postgres
