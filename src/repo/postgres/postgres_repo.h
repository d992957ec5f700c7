// PostgresRepo: the metadata repository over PostgreSQL.
//
// connect() migrates the schema over a connection of its own, builds the pool (P x 8
// connections, P the processors available to the process) and starts the task that turns
// the server's notifications into wake-ups. Every connection, and the delegator, live on
// the repository's own I/O thread, so they do not depend on the thread that asked for them;
// callers on any thread hop there for the libpq work and back.
//
// The URL may hold a password: it is handed to libpq and never logged, shown in an error or
// put in a span. TLS follows the URL's sslmode (libpq's default tries TLS first).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error_base.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "repo/postgres/connection.h"
#include "repo/postgres/notifications.h"
#include "repo/postgres/pool.h"
#include "sync/join_handle.h"

namespace vex::repo::postgres {

class ConnectPostgresError final : public ErrorBase {
 public:
  enum class Kind : std::uint8_t { ConnectForMigration, Migration, BuildPool };
  ConnectPostgresError() = default;
  ConnectPostgresError(Kind kind, DynError source) : kind_(kind), source_(std::move(source)) {}
  Kind kind() const noexcept { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return source_.empty() ? nullptr : &source_; }
  std::string log_form() const override;

 private:
  Kind kind_ = Kind::ConnectForMigration;
  DynError source_;
};

// The thread every connection of every PostgreSQL repository is driven on.
Executor io_executor();

// The pool size for P available processors (8 per processor, 8 when unknown).
std::size_t pool_size(std::optional<std::size_t> processors);

struct ConnectOptions {
  // The pool's size and time-outs; max_size 0 means P x 8.
  PoolSettings pool{0};
};

struct PostgresShared {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Notifiers> notifiers;
  std::atomic<std::uint64_t> health_counter{0};
};

class PostgresRepo {
 public:
  static asio::awaitable<Result<PostgresRepo, ConnectPostgresError>> connect(
      std::string url, ConnectOptions options = {});

  asio::awaitable<Result<PooledConnection, PostgresPoolError>> get_connection() const {
    return shared_->pool->get();
  }
  const std::shared_ptr<PostgresShared>& shared() const noexcept { return shared_; }
  // The debug form; it never shows the pool.
  std::string log_form() const { return "PostgresRepo { pool: \"pool\" }"; }

 private:
  std::shared_ptr<PostgresShared> shared_;
  std::shared_ptr<sync::JoinHandle<void>> delegator_task_;
};

}  // namespace vex::repo::postgres
