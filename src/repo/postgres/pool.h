// The connection pool of the PostgreSQL repository.
//
// At most max_size connections exist; a checkout waits for a free slot (wait time-out),
// reuses the idle connection handed back earliest after it passes the check SELECT $1
// (recycle time-out; one that fails is closed and the next is tried), or opens a new one
// (create time-out). get() checks before it hands the connection out; run() sends the
// check in front of the work's first statement, in the same exchange. Connections are opened
// on demand, never ahead. Every checkout is timed into "vexilo.postgres.pool.get" and
// ".get.duration" with "completed" = "true" only when it ended with a connection, abandoned
// checkouts included.
//
// A caller on a loop that lends itself as a home (an HTTP worker) opens its connections
// there and reuses them first, so that their exchanges run on its own loop with no hop to
// another thread; other callers use the connections of the repository's I/O threads. Only
// the home's own tasks use a connection homed there: another caller would wait on a loop
// that may stop at any time. So when a checkout finds neither its own nor a shared idle
// connection and every connection exists, it closes the idle connection of another home that
// was handed back earliest and opens its own in that place. When a home's loop ends, its
// idle connections leave the pool, and those still checked out leave it when handed back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors/postgres_error.h"
#include "core/result.h"
#include "future/future.h"
#include "trace/instrument.h"
#include "trace/trace.h"
#include "repo/postgres/connection.h"
#include "sync/loop_home.h"
#include "sync/semaphore.h"

namespace vex::repo::postgres {

struct PoolSettings {
  std::size_t max_size = 8;
  std::chrono::milliseconds wait_timeout{10000};
  std::chrono::milliseconds create_timeout{2000};
  std::chrono::milliseconds recycle_timeout{2000};
};

// Opens one connection on `home` (awaited there), or where it likes without one; the error is
// the client's text.
using Connector = std::function<asio::awaitable<Result<std::shared_ptr<PgConnection>, std::string>>(
    std::optional<Executor> home)>;

class Pool;

// Exclusive use of one connection; dropping it hands the connection back (or closes it when
// it cannot be reused) and frees its slot.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::shared_ptr<PgConnection> conn,
                   sync::Semaphore::Permit permit, std::shared_ptr<rt::LoopHome> home = nullptr)
      : pool_(std::move(pool)), conn_(std::move(conn)), permit_(std::move(permit)), home_(std::move(home)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();

  // Closes a connection whose check failed and gives its slot to the caller, who tries the
  // next one with it.
  sync::Semaphore::Permit discard();

  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }
  const std::shared_ptr<PgConnection>& shared() const { return conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<PgConnection> conn_;
  sync::Semaphore::Permit permit_;
  // The loop the connection lives on when it is a home's (none for the I/O threads).
  std::shared_ptr<rt::LoopHome> home_;
};

// Times one checkout into "vexilo.postgres.pool.get" and ".get.duration": "completed" is
// "true" once finish() was called, "false" when it is dropped without.
class GetConnectionMetricsGuard {
 public:
  GetConnectionMetricsGuard() : start_(std::chrono::steady_clock::now()) {}
  GetConnectionMetricsGuard(const GetConnectionMetricsGuard&) = delete;
  ~GetConnectionMetricsGuard() {
    if (!recorded_) record(false);
  }
  // The checkout ended with a connection: records now.
  void finish() {
    if (!recorded_) record(true);
  }

 private:
  void record(bool completed);
  std::chrono::steady_clock::time_point start_;
  bool recorded_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(PoolSettings settings, Connector connector);
  ~Pool();

  asio::awaitable<Result<PooledConnection, PostgresPoolError>> get();

  // Checks a connection out and runs `work` with it on the connection's own thread: in place
  // on the caller's home, else in one hop there and one back. A reused connection's check
  // rides in front of the first statement of `work` (one exchange for both); when it fails
  // and nothing of `work` took effect, the connection goes and `work` runs again from the
  // start on the next one, so `work` must not act on anything before its first statement.
  template <class T>
  asio::awaitable<Result<T, PostgresPoolError>> run(
      std::function<asio::awaitable<T>(PooledConnection&)> work) {
    auto span = VEX_SPAN(trace::Level::Trace, kTarget, "get_connection");
    GetConnectionMetricsGuard guard;
    auto permit = co_await acquire_slot();
    if (!permit) co_return Err(std::move(permit).error());
    std::shared_ptr<Pool> self = shared_from_this();
    std::shared_ptr<rt::LoopHome> here = rt::current_home();
    while (Idle idle = pop_idle(here.get())) {
      auto hop = [](std::shared_ptr<Pool> pool, Idle idle, sync::Semaphore::Permit* permit,
                    GetConnectionMetricsGuard* guard,
                    std::function<asio::awaitable<T>(PooledConnection&)>* work)
          -> asio::awaitable<std::optional<T>> {
        std::shared_ptr<PgConnection> conn = idle.conn;
        if (!pool->owe_check(*conn, *guard)) co_return std::nullopt;
        PooledConnection pooled(pool, conn, std::move(*permit), std::move(idle.home));
        // A check still owed when `work` ends (it ran no statement) is not left behind.
        struct Unowe {
          PgConnection& c;
          ~Unowe() { c.clear_check(); }
        } unowe{*conn};
        T out = co_await (*work)(pooled);
        if (conn->check_outcome() == CheckOutcome::Failed) {
          *permit = pooled.discard();
          co_return std::nullopt;
        }
        co_return std::optional<T>(std::move(out));
      };
      Executor at = idle.conn->executor();
      auto done = co_await on_executor(at, hop(self, std::move(idle), &*permit, &guard, &work));
      if (done) co_return std::move(*done);
    }
    auto created = co_await create(here);
    if (!created) co_return Err(std::move(created).error());
    guard.finish();
    span = trace::Span();
    PooledConnection pooled(self, std::move(*created), std::move(*permit), std::move(here));
    auto on = [](PooledConnection* pooled,
                 std::function<asio::awaitable<T>(PooledConnection&)>* work) -> asio::awaitable<T> {
      co_return co_await (*work)(*pooled);
    };
    Executor at = pooled->executor();
    co_return co_await on_executor(at, on(&pooled, &work));
  }

  const PoolSettings& settings() const noexcept { return settings_; }
  // Connections that exist, idle or checked out.
  std::size_t size() const noexcept { return size_.load(); }
  std::size_t idle() const;

 private:
  friend class PooledConnection;
  // An idle connection and the home it lives on (none for the I/O threads).
  struct Idle {
    std::shared_ptr<PgConnection> conn;
    std::shared_ptr<rt::LoopHome> home;
    explicit operator bool() const noexcept { return conn != nullptr; }
  };
  void give_back(std::shared_ptr<PgConnection> conn, std::shared_ptr<rt::LoopHome> home);
  // A free slot within the wait time-out.
  asio::awaitable<Result<sync::Semaphore::Permit, PostgresPoolError>> acquire_slot();
  // The idle connection handed back earliest of the caller's home `here`, else of the I/O
  // threads, if any.
  Idle pop_idle(const rt::LoopHome* here);
  // Takes a place for a new connection of `here`: a free one, else that of the idle
  // connection of another home handed back earliest, which is closed.
  void make_room(const rt::LoopHome* here);
  // Has the idle connections of `home` leave the pool when its loop ends.
  void watch_home(const std::shared_ptr<rt::LoopHome>& home);
  // The loop of `home` has ended: its idle connections leave the pool.
  void evict(const rt::LoopHome* home);
  // The check of an idle connection, on its own thread; one that fails is closed.
  asio::awaitable<bool> recycle(std::shared_ptr<PgConnection> conn);
  // Makes the check of an idle connection ride with its next statement (on its own thread);
  // false, with the connection closed, when it is known to be broken already.
  bool owe_check(PgConnection& conn, GetConnectionMetricsGuard& guard);
  // A connection that failed its check leaves the pool.
  void drop(PgConnection& conn);
  // A new connection within the create time-out, on `here` when given.
  asio::awaitable<Result<std::shared_ptr<PgConnection>, PostgresPoolError>> create(
      std::shared_ptr<rt::LoopHome> here);

  PoolSettings settings_;
  Connector connector_;
  sync::Semaphore slots_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;
  // The homes whose end evicts their connections.
  std::vector<std::weak_ptr<rt::LoopHome>> homes_;
  std::atomic<std::size_t> size_{0};
};

// The check an idle connection passes before it is handed out again.
asio::awaitable<Result<void, StatementError>> pool_connection_check(PgConnection& conn);

}  // namespace vex::repo::postgres
