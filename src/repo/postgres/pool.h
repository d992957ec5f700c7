// The connection pool of the PostgreSQL repository.
//
// At most max_size connections exist; a checkout waits for a free slot (wait time-out),
// reuses the idle connection handed back earliest after it passes the check SELECT $1
// (recycle time-out; one that fails is closed and the next is tried), or opens a new one
// (create time-out). get() checks before it hands the connection out; run() sends the
// check in front of the work's first statement, in the same exchange. Connections are opened on demand, never ahead. Every checkout is timed
// into "vexilo.postgres.pool.get" and ".get.duration" with "completed" = "true" only when it
// ended with a connection, abandoned checkouts included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors/postgres_error.h"
#include "core/result.h"
#include "future/future.h"
#include "trace/instrument.h"
#include "trace/trace.h"
#include "repo/postgres/connection.h"
#include "sync/semaphore.h"

namespace vex::repo::postgres {

struct PoolSettings {
  std::size_t max_size = 8;
  std::chrono::milliseconds wait_timeout{10000};
  std::chrono::milliseconds create_timeout{2000};
  std::chrono::milliseconds recycle_timeout{2000};
};

// Opens one connection; the error is the client's text.
using Connector =
    std::function<asio::awaitable<Result<std::shared_ptr<PgConnection>, std::string>>()>;

class Pool;

// Exclusive use of one connection; dropping it hands the connection back (or closes it when
// it cannot be reused) and frees its slot.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::shared_ptr<PgConnection> conn,
                   sync::Semaphore::Permit permit)
      : pool_(std::move(pool)), conn_(std::move(conn)), permit_(std::move(permit)) {}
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

  // Checks a connection out and runs `work` with it on the connection's own thread, in one
  // hop there and one back. A reused connection's check rides in front of the first
  // statement of `work` (one exchange for both); when it fails and nothing of `work` took
  // effect, the connection goes and `work` runs again from the start on the next one, so
  // `work` must not act on anything before its first statement.
  template <class T>
  asio::awaitable<Result<T, PostgresPoolError>> run(
      std::function<asio::awaitable<T>(PooledConnection&)> work) {
    auto span = VEX_SPAN(trace::Level::Trace, kTarget, "get_connection");
    GetConnectionMetricsGuard guard;
    auto permit = co_await acquire_slot();
    if (!permit) co_return Err(std::move(permit).error());
    std::shared_ptr<Pool> self = shared_from_this();
    while (std::shared_ptr<PgConnection> conn = pop_idle()) {
      auto hop = [](std::shared_ptr<Pool> pool, std::shared_ptr<PgConnection> conn,
                    sync::Semaphore::Permit* permit, GetConnectionMetricsGuard* guard,
                    std::function<asio::awaitable<T>(PooledConnection&)>* work)
          -> asio::awaitable<std::optional<T>> {
        if (!pool->owe_check(*conn, *guard)) co_return std::nullopt;
        PooledConnection pooled(pool, conn, std::move(*permit));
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
      Executor home = conn->executor();
      auto done = co_await run_on(home, hop(self, std::move(conn), &*permit, &guard, &work));
      if (done) co_return std::move(*done);
    }
    auto created = co_await create();
    if (!created) co_return Err(std::move(created).error());
    guard.finish();
    span = trace::Span();
    PooledConnection pooled(self, std::move(*created), std::move(*permit));
    auto on = [](PooledConnection* pooled,
                 std::function<asio::awaitable<T>(PooledConnection&)>* work) -> asio::awaitable<T> {
      co_return co_await (*work)(*pooled);
    };
    Executor home = pooled->executor();
    co_return co_await run_on(home, on(&pooled, &work));
  }

  const PoolSettings& settings() const noexcept { return settings_; }
  // Connections that exist, idle or checked out.
  std::size_t size() const noexcept { return size_.load(); }
  std::size_t idle() const;

 private:
  friend class PooledConnection;
  void give_back(std::shared_ptr<PgConnection> conn);
  // A free slot within the wait time-out.
  asio::awaitable<Result<sync::Semaphore::Permit, PostgresPoolError>> acquire_slot();
  // The idle connection handed back earliest, if any.
  std::shared_ptr<PgConnection> pop_idle();
  // The check of an idle connection, on its own thread; one that fails is closed.
  asio::awaitable<bool> recycle(std::shared_ptr<PgConnection> conn);
  // Makes the check of an idle connection ride with its next statement (on its own thread);
  // false, with the connection closed, when it is known to be broken already.
  bool owe_check(PgConnection& conn, GetConnectionMetricsGuard& guard);
  // A connection that failed its check leaves the pool.
  void drop(PgConnection& conn);
  // A new connection within the create time-out.
  asio::awaitable<Result<std::shared_ptr<PgConnection>, PostgresPoolError>> create();

  PoolSettings settings_;
  Connector connector_;
  sync::Semaphore slots_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<PgConnection>> idle_;
  std::atomic<std::size_t> size_{0};
};

// The check an idle connection passes before it is handed out again.
asio::awaitable<Result<void, StatementError>> pool_connection_check(PgConnection& conn);

}  // namespace vex::repo::postgres
