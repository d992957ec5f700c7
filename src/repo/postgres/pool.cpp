/*
 * Bounds how many connections are in use and reuses those handed back. A checkout takes a permit
 * from slots_, tries idle connections through pop_idle() and a check, and falls back to create().
 * The resulting PooledConnection carries the connection, its permit and its home, and its
 * destructor feeds give_back(), which refills the queue pop_idle() reads. mu_ guards idle_ and
 * homes_, while size_ is atomic because it also changes outside that lock.
 */
#include "repo/postgres/pool.h"

#include <algorithm>

#include "future/future.h"
#include "metrics/metrics.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::postgres {

namespace {

// owe_check() passes on the address of this statement, so it needs static storage.
constexpr Statement kCheck{0xfffe, "SELECT $1", CachePolicy::Identity};

void pool_connection_create_hook() {
  metrics::increment_counter("vexilo.postgres.pool.connection.create");
}
void pool_connection_recycle_hook() {
  metrics::increment_counter("vexilo.postgres.pool.connection.recycle");
}


}  // namespace

asio::awaitable<Result<void, StatementError>> pool_connection_check(PgConnection& conn) {
  // A connection already known to be broken fails here without an exchange with the server.
  if (!conn.reusable()) co_return Err(StatementError::unable_to_send("Broken connection", true));
  Params p;
  p.push_back(int4_param(1));
  auto r = co_await conn.query(kCheck, std::move(p));
  if (!r) co_return Err(std::move(r).error());
  co_return Result<void, StatementError>();
}

sync::Semaphore::Permit PooledConnection::discard() {
  pool_->drop(*conn_);
  // With conn_ empty the destructor hands nothing back, so size_ is not lowered a second time for
  // this connection.
  conn_.reset();
  return std::move(permit_);
}

PooledConnection::~PooledConnection() {
  // A moved-from or discarded object has no connection and skips this. Members are destroyed in
  // reverse order, so permit_ is released while pool_ still keeps the pool alive.
  if (pool_ && conn_) pool_->give_back(std::move(conn_), std::move(home_));
  // The permit goes after the connection is back in the idle queue.
}

Pool::Pool(PoolSettings settings, Connector connector)
    : settings_(settings), connector_(std::move(connector)), slots_(settings.max_size) {}

Pool::~Pool() {
  std::lock_guard lock(mu_);
  // Each PooledConnection shares ownership of the pool, so none is checked out by now and only the
  // idle ones need closing.
  for (auto& i : idle_) i.conn->close();
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Pool::give_back(std::shared_ptr<PgConnection> conn, std::shared_ptr<rt::LoopHome> home) {
  {
    std::lock_guard lock(mu_);
    // evict() takes the same lock, so it runs either wholly before this block or wholly after it,
    // and then finds a connection queued here.
    if (home && home->ended()) {
      // Its loop is gone or going: nothing may run there any more, and the connection ends
      // with the tasks of that loop that still hold it.
      --size_;
      return;
    }
    if (conn->reusable()) {
      // Queued at the back while pop_idle() searches from the front, which gives the reuse order.
      // size_ stays as it is, since it counts idle connections too.
      idle_.push_back(Idle{std::move(conn), std::move(home)});
      return;
    }
  }
  conn->close();
  --size_;
}

void GetConnectionMetricsGuard::record(bool completed) {
  recorded_ = true;
  if (!metrics::has_recorder()) return;
  auto labels = metrics::make_labels({{"completed", completed ? "true" : "false"}});
  // A duration of double without a ratio is in seconds, so a checkout of 250 ms is recorded as
  // 0.25.
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  metrics::increment_counter("vexilo.postgres.pool.get", 1, labels);
  metrics::record_histogram("vexilo.postgres.pool.get.duration", took.count(), labels);
}

asio::awaitable<Result<sync::Semaphore::Permit, PostgresPoolError>> Pool::acquire_slot() {
  // A free slot that nobody waits for is taken at once, without a timer for the wait.
  if (auto free = slots_.try_acquire()) co_return std::move(*free);
  auto permit = co_await with_timeout(slots_.acquire(), settings_.wait_timeout);
  // The outer result is empty when the time ran out, the inner one when acquire() gave no permit;
  // both are reported as a time-out.
  if (!permit || !*permit) {
    co_return Err(PostgresPoolError(PostgresPoolError::Reason::Timeout,
                                    "Timeout occurred while waiting for a slot to become available"));
  }
  co_return std::move(**permit);
}

// The entry is erased under the lock, so no two checkouts get the same connection. With idle homes
// B, none, A, a caller on A gets the third entry, then the second, then an empty Idle, because B's
// is never handed to it.
Pool::Idle Pool::pop_idle(const rt::LoopHome* here) {
  std::lock_guard lock(mu_);
  auto take = [this](const rt::LoopHome* home) -> Idle {
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->home.get() != home) continue;
      Idle out = std::move(*it);
      idle_.erase(it);
      return out;
    }
    return Idle{};
  };
  if (here) {
    if (Idle own = take(here)) return own;
  }
  return take(nullptr);
}

void Pool::make_room(const rt::LoopHome* here) {
  std::lock_guard lock(mu_);
  // The place is counted before the connection is opened, and under the lock, so two callers
  // cannot both take the last one. create() gives it back on failure.
  if (size_.load() < settings_.max_size) {
    ++size_;
    return;
  }
  // Another home's connection, else one handed back since this checkout looked. Closed
  // under the lock: the end of its home, which evicts under it too, cannot pass before the
  // close is handed to its loop.
  auto it = std::find_if(idle_.begin(), idle_.end(),
                         [here](const Idle& i) { return i.home && i.home.get() != here; });
  if (it == idle_.end()) it = idle_.begin();
  if (it != idle_.end()) {
    // size_ is left alone: the new connection inherits the place of the closed one, so 8 of 8
    // stays 8.
    it->conn->close();
    idle_.erase(it);
    return;
  }
  ++size_;  // none is idle: with the caller's slot free, not every connection exists
}

void Pool::watch_home(const std::shared_ptr<rt::LoopHome>& home) {
  {
    std::lock_guard lock(mu_);
    // Dropping expired homes here keeps the list from growing as loops come and go. A home still
    // listed already has its callback, so each is registered once.
    std::erase_if(homes_, [](const std::weak_ptr<rt::LoopHome>& h) { return h.expired(); });
    for (const auto& h : homes_) {
      if (h.lock() == home) return;
    }
    homes_.push_back(home);
  }
  // Registered after mu_ is released, because evict() locks it. The weak pointer keeps the
  // callback from prolonging the pool's life, and the raw address is only compared, never
  // dereferenced.
  home->at_end([weak = weak_from_this(), at = home.get()] {
    if (auto pool = weak.lock()) pool->evict(at);
  });
}

void Pool::evict(const rt::LoopHome* home) {
  std::lock_guard lock(mu_);
  // Dropped unclosed: the loop no longer runs, and each connection ends with its driver,
  // which goes with the loop's tasks.
  std::size_t before = idle_.size();
  std::erase_if(idle_, [home](const Idle& i) { return i.home.get() == home; });
  // Only idle connections are subtracted: with 5 idle and 2 of them on this home, size_ falls by
  // 2. Those checked out are subtracted by give_back().
  size_ -= before - idle_.size();
  std::erase_if(homes_, [home](const std::weak_ptr<rt::LoopHome>& h) {
    auto held = h.lock();
    return !held || held.get() == home;
  });
}

// The connection must already be out of idle_, since this only closes it and lowers the count.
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
  // The guard is captured by reference and must outlive the owed check; run() ensures this by
  // clearing the check before its own frame, which holds the guard, goes away.
  check.passed = [&guard] {
    pool_connection_recycle_hook();
    guard.finish();
  };
  conn.owe_check(std::move(check));
  return true;
}

asio::awaitable<bool> Pool::recycle(std::shared_ptr<PgConnection> conn) {
  auto checked = co_await with_timeout(pool_connection_check(*conn), settings_.recycle_timeout);
  // A time-out leaves the outer result empty and a failed statement the inner one; either way the
  // connection is dropped, and get() tries the next with the same permit.
  if (checked && *checked) {
    pool_connection_recycle_hook();
    co_return true;
  }
  drop(*conn);
  co_return false;
}

asio::awaitable<Result<std::shared_ptr<PgConnection>, PostgresPoolError>> Pool::create(
    std::shared_ptr<rt::LoopHome> here) {
  make_room(here.get());
  // Watched before the connection is opened, so the eviction is already registered if the home
  // ends meanwhile.
  if (here) watch_home(here);
  std::optional<Executor> at;
  if (here) at = here->executor();
  auto created = co_await with_timeout(connector_(at), settings_.create_timeout);
  // Gives back the place make_room() counted, whether the opening timed out or failed.
  if (!created || !*created) --size_;
  if (!created) {
    co_return Err(PostgresPoolError(PostgresPoolError::Reason::Backend,
                                    "Timeout occurred while creating a new object"));
  }
  if (!*created) {
    co_return Err(PostgresPoolError(PostgresPoolError::Reason::Backend,
                                    "Error occurred while creating a new object: " + created->error()));
  }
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
    std::shared_ptr<rt::LoopHome> here = rt::current_home();
    while (Idle idle = pool->pop_idle(here.get())) {
      // recycle() gets its own copy of the pointer, so idle.conn is still there to hand out. A
      // failed connection was already removed from the queue, so the loop moves on.
      if (co_await on_executor(idle.conn->executor(), pool->recycle(idle.conn))) {
        guard.finish();
        co_return PooledConnection(pool, std::move(idle.conn), std::move(*permit), std::move(idle.home));
      }
    }
    auto created = co_await pool->create(here);
    if (!created) co_return Err(std::move(created).error());
    guard.finish();
    // The home travels with the connection so that give_back() can file it under the right loop
    // later.
    co_return PooledConnection(pool, std::move(*created), std::move(*permit), std::move(here));
  };
  co_return co_await trace::instrument(std::move(span), body(shared_from_this()));
}

}  // namespace vex::repo::postgres
