// The connection pool of the PostgreSQL repository.
//
// At most max_size connections exist; a checkout waits for a free slot (wait time-out),
// reuses the idle connection handed back earliest after it passes the check SELECT $1
// (recycle time-out; one that fails is closed and the next is tried), or opens a new one
// (create time-out). Connections are opened on demand, never ahead. Every checkout is timed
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

#include "core/errors/postgres_error.h"
#include "core/result.h"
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

  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }
  const std::shared_ptr<PgConnection>& shared() const { return conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<PgConnection> conn_;
  sync::Semaphore::Permit permit_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(PoolSettings settings, Connector connector);
  ~Pool();

  asio::awaitable<Result<PooledConnection, PostgresPoolError>> get();

  const PoolSettings& settings() const noexcept { return settings_; }
  // Connections that exist, idle or checked out.
  std::size_t size() const noexcept { return size_.load(); }
  std::size_t idle() const;

 private:
  friend class PooledConnection;
  void give_back(std::shared_ptr<PgConnection> conn);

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
