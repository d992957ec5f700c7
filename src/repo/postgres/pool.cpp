#include "repo/postgres/pool.h"

#include "future/future.h"
#include "metrics/metrics.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::postgres {

namespace {

constexpr Statement kCheck{0xfffe, "SELECT $1", CachePolicy::Identity};

class GetConnectionMetricsGuard {
 public:
  GetConnectionMetricsGuard() : start_(std::chrono::steady_clock::now()) {}
  GetConnectionMetricsGuard(const GetConnectionMetricsGuard&) = delete;
  ~GetConnectionMetricsGuard() {
    if (!metrics::has_recorder()) return;
    auto labels = metrics::make_labels({{"completed", armed_ ? "false" : "true"}});
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    metrics::increment_counter("vexilo.postgres.pool.get", 1, labels);
    metrics::record_histogram("vexilo.postgres.pool.get.duration", took.count(), labels);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  std::chrono::steady_clock::time_point start_;
  bool armed_ = true;
};

void pool_connection_create_hook() {
  metrics::increment_counter("vexilo.postgres.pool.connection.create");
}
void pool_connection_recycle_hook() {
  metrics::increment_counter("vexilo.postgres.pool.connection.recycle");
}

asio::awaitable<Result<void, StatementError>> check_on_home(std::shared_ptr<PgConnection> conn) {
  co_return co_await pool_connection_check(*conn);
}

}  // namespace

asio::awaitable<Result<void, StatementError>> pool_connection_check(PgConnection& conn) {
  if (!conn.reusable()) co_return Err(StatementError::unable_to_send("Broken connection", true));
  Params p;
  p.push_back(int4_param(1));
  auto r = co_await conn.query(kCheck, std::move(p));
  if (!r) co_return Err(std::move(r).error());
  co_return Result<void, StatementError>();
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  // The permit goes after the connection is back in the idle queue.
}

Pool::Pool(PoolSettings settings, Connector connector)
    : settings_(settings), connector_(std::move(connector)), slots_(settings.max_size) {}

Pool::~Pool() {
  std::lock_guard lock(mu_);
  for (auto& c : idle_) c->close();
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Pool::give_back(std::shared_ptr<PgConnection> conn) {
  if (!conn->reusable()) {
    conn->close();
    --size_;
    return;
  }
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

asio::awaitable<Result<PooledConnection, PostgresPoolError>> Pool::get() {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "get_connection");
  auto self = shared_from_this();
  auto body = [](std::shared_ptr<Pool> pool)
      -> asio::awaitable<Result<PooledConnection, PostgresPoolError>> {
    GetConnectionMetricsGuard guard;
    auto permit = co_await with_timeout(pool->slots_.acquire(), pool->settings_.wait_timeout);
    if (!permit || !*permit) {
      co_return Err(PostgresPoolError(
          PostgresPoolError::Reason::Timeout,
          "Timeout occurred while waiting for a slot to become available"));
    }
    for (;;) {
      std::shared_ptr<PgConnection> conn;
      {
        std::lock_guard lock(pool->mu_);
        if (!pool->idle_.empty()) {
          conn = std::move(pool->idle_.front());
          pool->idle_.pop_front();
        }
      }
      if (!conn) break;
      auto checked = co_await with_timeout(on_home(*conn, check_on_home(conn)),
                                           pool->settings_.recycle_timeout);
      if (checked && *checked) {
        pool_connection_recycle_hook();
        guard.disarm();
        co_return PooledConnection(pool, std::move(conn), std::move(**permit));
      }
      conn->close();
      --pool->size_;
    }
    auto created = co_await with_timeout(pool->connector_(), pool->settings_.create_timeout);
    if (!created) {
      co_return Err(PostgresPoolError(PostgresPoolError::Reason::Backend,
                                      "Timeout occurred while creating a new object"));
    }
    if (!*created) {
      co_return Err(PostgresPoolError(
          PostgresPoolError::Reason::Backend,
          "Error occurred while creating a new object: " + created->error()));
    }
    ++pool->size_;
    pool_connection_create_hook();
    guard.disarm();
    co_return PooledConnection(pool, std::move(**created), std::move(**permit));
  };
  co_return co_await trace::instrument(std::move(span), body(std::move(self)));
}

}  // namespace vex::repo::postgres
