#include "repo/postgres/pool.h"

#include "future/future.h"
#include "metrics/metrics.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::postgres {

namespace {

constexpr Statement kCheck{0xfffe, "SELECT $1", CachePolicy::Identity};

void pool_connection_create_hook() {
  metrics::increment_counter("vexilo.postgres.pool.connection.create");
}
void pool_connection_recycle_hook() {
  metrics::increment_counter("vexilo.postgres.pool.connection.recycle");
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

sync::Semaphore::Permit PooledConnection::discard() {
  pool_->drop(*conn_);
  conn_.reset();
  return std::move(permit_);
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

void GetConnectionMetricsGuard::record(bool completed) {
  recorded_ = true;
  if (!metrics::has_recorder()) return;
  auto labels = metrics::make_labels({{"completed", completed ? "true" : "false"}});
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  metrics::increment_counter("vexilo.postgres.pool.get", 1, labels);
  metrics::record_histogram("vexilo.postgres.pool.get.duration", took.count(), labels);
}

asio::awaitable<Result<sync::Semaphore::Permit, PostgresPoolError>> Pool::acquire_slot() {
  // A free slot that nobody waits for is taken at once, without a timer for the wait.
  if (auto free = slots_.try_acquire()) co_return std::move(*free);
  auto permit = co_await with_timeout(slots_.acquire(), settings_.wait_timeout);
  if (!permit || !*permit) {
    co_return Err(PostgresPoolError(PostgresPoolError::Reason::Timeout,
                                    "Timeout occurred while waiting for a slot to become available"));
  }
  co_return std::move(**permit);
}

std::shared_ptr<PgConnection> Pool::pop_idle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto conn = std::move(idle_.front());
  idle_.pop_front();
  return conn;
}

void Pool::drop(PgConnection& conn) {
  conn.close();
  --size_;
}

bool Pool::owe_check(PgConnection& conn, GetConnectionMetricsGuard& guard) {
  if (!conn.reusable()) {
    drop(conn);
    return false;
  }
  OwedCheck check;
  check.statement = &kCheck;
  check.params.push_back(int4_param(1));
  check.timeout = settings_.recycle_timeout;
  check.passed = [&guard] {
    pool_connection_recycle_hook();
    guard.finish();
  };
  conn.owe_check(std::move(check));
  return true;
}

asio::awaitable<bool> Pool::recycle(std::shared_ptr<PgConnection> conn) {
  auto checked = co_await with_timeout(pool_connection_check(*conn), settings_.recycle_timeout);
  if (checked && *checked) {
    pool_connection_recycle_hook();
    co_return true;
  }
  drop(*conn);
  co_return false;
}

asio::awaitable<Result<std::shared_ptr<PgConnection>, PostgresPoolError>> Pool::create() {
  auto created = co_await with_timeout(connector_(), settings_.create_timeout);
  if (!created) {
    co_return Err(PostgresPoolError(PostgresPoolError::Reason::Backend,
                                    "Timeout occurred while creating a new object"));
  }
  if (!*created) {
    co_return Err(PostgresPoolError(PostgresPoolError::Reason::Backend,
                                    "Error occurred while creating a new object: " + created->error()));
  }
  ++size_;
  pool_connection_create_hook();
  co_return std::move(**created);
}

asio::awaitable<Result<PooledConnection, PostgresPoolError>> Pool::get() {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "get_connection");
  auto body = [](std::shared_ptr<Pool> pool)
      -> asio::awaitable<Result<PooledConnection, PostgresPoolError>> {
    GetConnectionMetricsGuard guard;
    auto permit = co_await pool->acquire_slot();
    if (!permit) co_return Err(std::move(permit).error());
    while (std::shared_ptr<PgConnection> conn = pool->pop_idle()) {
      Executor home = conn->executor();
      if (co_await run_on(home, pool->recycle(conn))) {
        guard.finish();
        co_return PooledConnection(pool, std::move(conn), std::move(*permit));
      }
    }
    auto created = co_await pool->create();
    if (!created) co_return Err(std::move(created).error());
    guard.finish();
    co_return PooledConnection(pool, std::move(*created), std::move(*permit));
  };
  co_return co_await trace::instrument(std::move(span), body(shared_from_this()));
}

}  // namespace vex::repo::postgres
