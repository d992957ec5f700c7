// The repository operations over PostgreSQL. Each one takes a pooled connection, runs its
// statement under its metric and a 5 s limit, maps the outcome, and hands the connection
// back on every path; nothing is retried. The limit binds the server too: a change given up
// on cannot commit later, so a caller may treat a timed-out write as not made.
#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/utf8.h"
#include "future/future.h"
#include "repo/call_metrics.h"
#include "repo/postgres/postgres_repo.h"
#include "repo/postgres/statements.h"
#include "sync/blocking_io.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::postgres {

namespace {

using namespace std::chrono_literals;
// The default limit for run_on and run_one. The same figure, in milliseconds, becomes the server's
// statement_timeout inside in_transaction, so changing it moves both the client's bound and the
// server's.
constexpr auto kLimit = 5s;
constexpr auto kClearLimit = 20s;
// How long pop and wait sleep for a notification before they look at the tables again. It is a
// polling interval and not a failure: when it runs out they go round their loop once more.
constexpr auto kWaitLimit = 5s;
// Rows asked for by one query of OlderStream. The stream takes a reply shorter than this as its
// last page, so the number sent as the query's limit and the number compared with the reply must
// stay the same constant.
constexpr std::size_t kAccessPage = 100;
constexpr auto kAccessWriteInterval = 500ms;

// The helpers here lift a driver error into RepoError. Every statement error goes through db, so a
// reply that cannot be decoded reaches the caller as the same Database kind as an error reported
// by the server.
RepoError pg(PostgresError e) { return RepoError(std::move(e)); }
RepoError db(const StatementError& e) { return pg(PostgresError(PostgresError::Database{e.to_db_error()})); }
RepoError decode_failure(const StatementError& e) { return db(e); }

// Whether a text column can hold the text: PostgreSQL text is UTF-8 without NUL. An alias
// whose text it cannot hold was never stored, so a look-up of one finds nothing (the
// statement would only fail on its parameter).
bool storable_text(std::string_view text) { return text.find('\0') == std::string_view::npos && utf8::is_valid(text); }

// The text form of a hash, used both as a statement parameter and as the first half of the key in
// the batch of variant access times. Recording, forgetting and looking up an access time must all
// use this form, or their keys would not match. decode_hash is the way back.
std::string hash_text(const Hash& h) {
  std::string s;
  h.to_sql(s);
  return s;
}

// Takes the column's Result rather than a string, so that a caller can pass row.text(n) straight
// in: a column that could not be read comes out as its own error, and only text that was read but
// is no hash becomes a deserialization error.
Result<Hash, StatementError> decode_hash(Result<std::string, StatementError> text) {
  if (!text) return Err(std::move(text).error());
  auto h = Hash::from_sql(*text);
  if (!h) return Err(StatementError::deserialization("Invalid base64 hash"));
  return std::move(*h);
}

// A coroutine of its own so that its frame holds what the query needs while it runs: the shared
// pointer keeps the connection alive and the parameters are owned by value. The statement is held
// as a plain pointer and must outlive the query, as the namespace-scope statements do.
asio::awaitable<Result<Reply, StatementError>> query_on(std::shared_ptr<PgConnection> c,
                                                         const Statement* st, Params p,
                                                         Deadline deadline = std::nullopt) {
  co_return co_await c->query(*st, std::move(p), deadline);
}

// The moment a limit that starts now ends; none for a statement with no limit.
Deadline ends_after(std::chrono::milliseconds limit) {
  // Needed for kNoLimit, which is milliseconds::max(): added to the current time in the clock's
  // finer unit it would overflow and give a meaningless deadline. A limit of 5 s gives now plus 5
  // s, and one longer than a day counts as none.
  if (limit > std::chrono::hours(24)) return std::nullopt;
  return std::chrono::steady_clock::now() + limit;
}

asio::awaitable<Result<Reply, StatementError>> simple_on(std::shared_ptr<PgConnection> c,
                                                          std::string sql) {
  co_return co_await c->simple(std::move(sql));
}

// One statement on a held connection: metered, bounded, the statement error kept apart so
// that callers can turn some of them into answers.
using Outcome = Result<Result<Reply, StatementError>, RepoError>;

// The result has two layers. The outer error is a timeout, after which nothing is known from the
// server's reply; the inner one is what the statement itself reported, such as a unique violation.
// Callers that answer some statement errors look at the inner layer first, the others pass the
// whole to flat.
asio::awaitable<Outcome> run_on(PooledConnection& conn, const Statement& st, Params p,
                                const char* metric,
                                std::chrono::milliseconds limit = kLimit) {
  // on_home runs the query on the thread that belongs to this connection. The limit is turned into
  // a deadline here, when the operation is built, and the same limit is given to with_timeout
  // below, so the query itself and the wait for it end at about the same moment.
  auto op = on_home(*conn, query_on(conn.shared(), &st, std::move(p), ends_after(limit)));
  // The metrics wrap the query inside the timeout, so the sample covers the statement alone and
  // not the time spent getting a connection.
  auto r = co_await with_timeout(with_metrics(std::move(op), metric), limit);
  if (!r) co_return Err(pg(PostgresError(PostgresError::DbTimeout{})));
  co_return std::move(*r);
}

// BEGIN, COMMIT or ROLLBACK on a held connection: neither timed nor bounded, so that only the
// statements between them count as samples of the operation's metric.
asio::awaitable<Outcome> transaction_step(PooledConnection& conn, std::string sql) {
  // Uses the simple query path, which takes plain SQL text without parameters. That is what lets
  // the opening step send two commands in one string.
  co_return Outcome(co_await on_home(*conn, simple_on(conn.shared(), std::move(sql))));
}

// Collapses an outcome whose statement errors are all failures.
Result<Reply, RepoError> flat(Outcome o) {
  // The outer layer is tested first because the inner result exists only when the outer one
  // succeeded. A timeout passes through as it is, and a statement error is wrapped by db.
  if (!o) return Err(std::move(o).error());
  if (!*o) return Err(db(o->error()));
  return std::move(**o);
}

// For operations that need several statements on one session, such as LISTEN followed by a read,
// or a transaction. The connection belongs to the returned object, so its scope in the caller
// decides how long the pool goes without it. Single statements use run_one instead.
asio::awaitable<Result<PooledConnection, RepoError>> checkout(const PostgresShared& s) {
  auto c = co_await s.pool->get();
  if (!c) co_return Err(pg(PostgresError(PostgresError::Pool{std::move(c).error()})));
  co_return std::move(*c);
}

// No limit of the client's on the statements inside a transaction: an abandoned transaction
// leaves its connection unusable, so it is never cut short. The server bounds each of them
// instead (a lock held elsewhere, a slow disk), failing the transaction, which then changes
// nothing, and leaving the connection as good as before.
constexpr auto kNoLimit = std::chrono::milliseconds::max();
// The text comes out as "BEGIN; SET LOCAL statement_timeout = 5000". SET LOCAL lasts until the
// transaction ends, so the pooled connection keeps its usual setting afterwards. The bound holds
// for each statement separately: two deletes in one transaction may take up to 5 s each.
const std::string kBeginBounded =
    fmt::format("BEGIN; SET LOCAL statement_timeout = {}", std::chrono::milliseconds(kLimit).count());

// `steps` on one held connection inside one transaction: rolled back when they fail,
// committed when they succeed unless `keep` is false (steps that only look).
template <class T, class Steps>
RepoFuture<T> in_transaction(const PostgresShared& s, Steps steps, bool keep = true) {
  // The steps must use the connection they are handed and not run_one, which would take another
  // one from the pool and so work outside this transaction. The steps object is a parameter of
  // this coroutine and lives in its frame, so lambdas with captures stay valid until the steps
  // have ended.
  auto conn = co_await checkout(s);
  if (!conn) co_return Err(std::move(conn).error());
  auto begin = flat(co_await transaction_step(*conn, kBeginBounded));
  if (!begin) co_return Err(std::move(begin).error());
  auto done = co_await steps(*conn);
  // Any error from the steps leads here, including one found while decoding a reply, so a change
  // whose result could not be read is undone. After a failed statement PostgreSQL refuses further
  // work in the transaction until it is rolled back.
  if (!done || !keep) {
    auto rolled_back = flat(co_await transaction_step(*conn, "ROLLBACK"));
    // The error of the steps wins over one from the rollback, since it is the cause the caller
    // needs. A failed rollback is reported by itself only for steps that succeeded and were not to
    // be kept.
    if (!done) co_return Err(std::move(done).error());
    if (!rolled_back) co_return Err(std::move(rolled_back).error());
    co_return std::move(done);
  }
  // The result of the steps is handed out only after the commit has succeeded. Callers act on it,
  // for instance on the list of removed identifiers, and must not do so for a change that did not
  // take place.
  auto commit = flat(co_await transaction_step(*conn, "COMMIT"));
  if (!commit) co_return Err(std::move(commit).error());
  co_return std::move(done);
}

// Checkout plus one statement, both on the connection's own thread (one hop there and back).
asio::awaitable<Outcome> run_one(Pool& pool, const Statement& st, Params p, const char* metric,
                                 std::chrono::milliseconds limit = kLimit) {
  // The work is a coroutine lambda, which reads its captures from the closure object and not from
  // its own frame, so the closure has to stay alive until the work has finished. The statement is
  // captured by address and the parameters by value. Being a std::function, it also needs captures
  // that can be copied.
  std::function<asio::awaitable<Outcome>(PooledConnection&)> work =
      [st = &st, p = std::move(p), metric, limit](PooledConnection& conn)
      -> asio::awaitable<Outcome> {
    // A copy: after a failed check the work runs again on the next connection.
    auto op = query_on(conn.shared(), st, p, ends_after(limit));
    auto r = co_await with_timeout(with_metrics(std::move(op), metric), limit);
    if (!r) co_return Err(pg(PostgresError(PostgresError::DbTimeout{})));
    co_return std::move(*r);
  };
  auto r = co_await pool.run<Outcome>(std::move(work));
  // An error at this layer comes from the pool, before or around the statement, and is reported as
  // Pool. Timeouts and statement errors arrive inside the value and are passed on unchanged, so
  // run_one and run_on can be treated alike.
  if (!r) co_return Err(pg(PostgresError(PostgresError::Pool{std::move(r).error()})));
  co_return std::move(*r);
}

// Keeps the shared state, and with it the pool, alive for as long as the statement runs, even if
// the repository object that started it is gone by then.
asio::awaitable<Outcome> run_one(std::shared_ptr<PostgresShared> s, const Statement& st, Params p,
                                 const char* metric, std::chrono::milliseconds limit = kLimit) {
  co_return co_await run_one(*s->pool, st, std::move(p), metric, limit);
}

Params params() { return {}; }
template <class... P>
Params params(P... p) {
  // The arguments are appended from left to right, so their order at the call is the order of $1,
  // $2 and so on in the statement. A value that a statement takes twice has to be passed twice.
  Params out;
  (out.push_back(std::move(p)), ...);
  return out;
}

// Times below or above PostgreSQL's range are clamped to its ends, so a very long
// retention gives the earliest representable cut-off instead of failing.
DateTime clamped(const DateTime& t) {
  constexpr std::int64_t kMinUnix = -210866803200LL;  // 4713-11-24 BC, PostgreSQL's first day
  constexpr std::int64_t kMaxUnix = 9224318015999LL;  // just before PostgreSQL's last instant
  // The bounds are whole seconds, so a time that was moved to a bound also loses its fraction:
  // keeping it could carry the upper bound past the range. For example, -300000000000 s becomes
  // the lower bound with 0 ns, while a time inside the range keeps its nanoseconds.
  std::int64_t s = std::clamp(t.unix_seconds(), kMinUnix, kMaxUnix);
  return DateTime::from_unix(s, s == t.unix_seconds() ? t.nanosecond() : 0);
}
// timestamp_param reports a time it cannot represent as an error. Taking its value unchecked
// relies on clamped having brought the time into range first.
Param clamped_time(const DateTime& t) { return *timestamp_param(clamped(t)); }

// The time as the column gives it back: clamped to PostgreSQL's range, in whole microseconds.
DateTime as_stored(const DateTime& t) {
  // The division drops what is finer than a microsecond: 123456789 ns becomes 123456000 ns.
  // Recorded access times pass through here, so that a reader sees the same value whether the time
  // is still waiting in the batch or has already been written.
  DateTime c = clamped(t);
  return DateTime::from_unix(c.unix_seconds(), c.nanosecond() / 1000 * 1000);
}

// Writes a batch of access times over one connection; a failure is logged (the requests that
// recorded them have long been answered) and the batch is tried again later.
asio::awaitable<bool> write_batch(std::shared_ptr<Pool> pool, VariantAccesses::Batch batch) {
  // The batch is taken by value and so lives in this coroutine's frame. The work below refers to
  // it there, and the caller's own batch may go away before the write ends.
  if (batch.empty()) co_return true;
  std::function<asio::awaitable<Result<void, RepoError>>(PooledConnection&)> work =
      [&batch](PooledConnection& conn) -> asio::awaitable<Result<void, RepoError>> {
    // One statement for each entry, each with its own limit and outside any transaction. The first
    // failure ends the loop and fails the whole batch, although the entries before it are already
    // written. Writing those again on the next attempt sets the same times, so the repetition does
    // no harm.
    for (const auto& [key, accessed] : batch) {
      auto op = query_on(conn.shared(), &stmt::set_variant_accessed,
                         params(clamped_time(accessed), text_param(key.first), text_param(key.second)),
                         ends_after(kLimit));
      auto r = co_await with_timeout(with_metrics(std::move(op), "vexilo.postgres.variant-access.set-accessed"), kLimit);
      if (!r) co_return Err(pg(PostgresError(PostgresError::DbTimeout{})));
      if (!*r) co_return Err(db(r->error()));
    }
    co_return Result<void, RepoError>();
  };
  auto r = co_await pool->run<Result<void, RepoError>>(std::move(work));
  // Two layers have to succeed: the pool's run and the work's own result. The log line below takes
  // its reason from whichever of them failed.
  if (r && *r) co_return true;
  std::string why = r ? r->error().log_form() : r.error().log_form();
  VEX_EVENT(trace::Level::Warn, kTarget, "Failed to write {} variant access times: {}", batch.size(), why);
  co_return false;
}

// The batch's writer, on the batch's own thread or a draining one: the write runs on the
// connections' threads and is waited for to its end (its statements' limits bound it), so
// that a batch tried again never runs beside the one before it. On one of those threads, or
// once they have stopped, nothing can wait: the write is left to run as the process ends.
bool write_and_wait(const std::shared_ptr<Pool>& pool, const VariantAccesses::Batch& batch) {
  // Answers true without a write for an empty batch and also when no pool is set. The batch takes
  // true to mean that these entries need no further attempt.
  if (batch.empty() || !pool) return true;
  // The promise is shared with the completion handler because this function may return before the
  // write has finished. The handler then still has a live promise to set.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> written = done->get_future();
  // write_batch receives its own copies of the pool pointer and the batch, so it does not depend
  // on the references passed in here. The handler turns an exception into false, since one that
  // never reached the promise would leave the wait below without an end.
  asio::co_spawn(io_executor(), write_batch(pool, batch), [done](std::exception_ptr e, bool ok) {
    if (e) VEX_EVENT(trace::Level::Warn, kTarget, "The writer of variant access times failed");
    done->set_value(!e && ok);
  });
  // Asked only after the write has been started, so the write goes ahead in either case. Waiting
  // on one of the connections' threads could block the very thread that the write needs in order
  // to finish.
  if (cannot_wait_for_io_threads()) return true;
  return written.get();
}

// Writes what is recorded now, after any write under way, without holding up the caller's
// event loop.
asio::awaitable<void> write_accesses_now(std::shared_ptr<PostgresShared> s) {
  // drain blocks until the writer is done, which is why it runs as a blocking job and not on the
  // event loop. The lambda holds the shared state by value, so the batch exists for as long as the
  // job does.
  auto job = [s]() -> Result<void, IoError> {
    s->variant_accesses.drain();
    return {};
  };
  auto drained = co_await sync::blocking_io(std::move(job));
  // A failure ends in the log, and the operations that call this go on as if the times had been
  // written: none of them learns of it through the result.
  if (!drained) VEX_EVENT(trace::Level::Warn, kTarget, "Failed to write variant access times: {}", drained.error().message());
}

#define VEX_PG_SPAN(name) VEX_SPAN(trace::Level::Debug, kTarget, name)

// An identifier, variant or URL as a span shows it: its text in double quotes.
std::string shown(const std::string& text) { return fmt::format("{:?}", text); }

}  // namespace

// The writer reads the pool member each time it is called, so the pool may be set after
// construction. It holds a plain pointer to this object, which therefore must stay where it was
// built; the code here shares it through a shared_ptr and does not copy it.
PostgresShared::PostgresShared()
    : variant_accesses([this](const VariantAccesses::Batch& batch) { return write_and_wait(pool, batch); },
                       kAccessWriteInterval) {}

// ---------------------------------------------------------------------------------------
// Settings and health

RepoFuture<void> PostgresRepo::set(std::string key, SettingValue value) const {
  // The pattern of most operations: a lambda without captures whose arguments are passed by value.
  // Coroutine parameters are stored in the frame, so the body owns what it uses across every
  // suspension, whereas captures would stay behind in the closure.
  auto body = [](std::shared_ptr<PostgresShared> s, std::string key,
                 SettingValue value) -> RepoFuture<void> {
    // Settings are arbitrary bytes, while the value travels as a text parameter, which can hold
    // neither NUL nor invalid UTF-8. Hex makes any value storable at twice its length: the bytes
    // 0x01 0xff become "01ff". get reverses it.
    std::string hexed = hex::encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    auto r = flat(co_await run_one(s, stmt::set_setting,
                                   params(text_param(key), text_param(hexed), text_param(hexed)),
                                   "vexilo.postgres.settings.set"));
    if (!r) co_return Err(std::move(r).error());
    co_return Result<void, RepoError>();
  };
  // The span is built before the call because it reads the key, which the next statement moves
  // into the body. The value is left out of the span and only the key is recorded. The same order
  // holds in the other operations here.
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "set", {"input_key", key});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(key), std::move(value)));
}

RepoFuture<std::optional<SettingValue>> PostgresRepo::get(std::string key) const {
  auto body = [](std::shared_ptr<PostgresShared> s,
                 std::string key) -> RepoFuture<std::optional<SettingValue>> {
    auto r = flat(co_await run_one(s, stmt::get_setting, params(text_param(key)),
                                   "vexilo.postgres.settings.get"));
    if (!r) co_return Err(std::move(r).error());
    // A missing key is an answer, an empty optional, and not an error. A stored text that is not
    // hex is an error of its own kind, Hex, so that a damaged value is not mistaken for a missing
    // one.
    if (r->rows() == 0) co_return std::optional<SettingValue>();
    auto text = r->row(0).text(0);
    if (!text) co_return Err(decode_failure(text.error()));
    auto bytes = hex::decode(*text);
    if (!bytes) co_return Err(pg(PostgresError(PostgresError::Hex{DynError(std::move(bytes).error())})));
    co_return std::optional<SettingValue>(Bytes::from_vector(std::move(*bytes)));
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "get", {"input_key", key});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(key)));
}

RepoFuture<void> PostgresRepo::remove(std::string key) const {
  auto body = [](std::shared_ptr<PostgresShared> s, std::string key) -> RepoFuture<void> {
    // The number of rows removed is not looked at, so removing a key that does not exist succeeds
    // just as removing one that does.
    auto r = flat(co_await run_one(s, stmt::remove_setting, params(text_param(key)),
                                   "vexilo.postgres.settings.remove"));
    if (!r) co_return Err(std::move(r).error());
    co_return Result<void, RepoError>();
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "remove", {"input_key", key});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(key)));
}

namespace {
// A change of its own (the health value rewritten as it is), committed synchronously: the
// server writes out its log up to that commit, and with it every commit acknowledged before.
// A commit that changed nothing would not wait for the log.
constexpr Statement kFlushCommits{
    0xfffc,
    "INSERT INTO \"settings\" (\"key\", \"value\") SELECT $1, $2 FROM "
    "(SELECT set_config('synchronous_commit', 'local', true)) AS \"durable\" WHERE true "
    "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = \"settings\".\"value\"",
    CachePolicy::Identity};
}  // namespace

RepoFuture<void> PostgresRepo::flush() const {
  // The access times batched behind the requests are still to write. Commits are durable by
  // themselves, unless the server acknowledges them before they are on disk.
  co_await write_accesses_now(shared_);
  // Where commits already wait for the disk, nothing is left to do once the access times are
  // written. Otherwise one more commit is made that does wait, and it carries the earlier ones to
  // disk with it.
  if (!shared_->asynchronous_commit) co_return RepoResult<void>{};
  // The sixteen characters are used only when the health row does not exist yet; on a conflict the
  // statement keeps the stored value. They have the same form as what health_check leaves there,
  // eight bytes in hex. The null metric name means that no metric name is given for this
  // statement.
  auto r = flat(co_await run_one(shared_, kFlushCommits,
                                 params(text_param(kHealthValueKey), text_param(std::string(16, '0'))), nullptr));
  if (!r) co_return Err(std::move(r).error());
  co_return RepoResult<void>{};
}

// Checks health by writing, so a server that answers but refuses writes counts as unhealthy. The
// counter makes successive checks write different values, and going through set gives the check
// the same limit and metric as any other setting.
RepoFuture<void> PostgresRepo::health_check() const {
  std::uint64_t n = shared_->health_counter.fetch_add(1);
  std::string be;
  // Writes the counter as eight bytes with the highest first: 258 becomes 00 00 00 00 00 00 01 02,
  // which set then stores as "0000000000000102". The fixed width keeps the stored value the same
  // length for every count.
  for (int i = 7; i >= 0; --i) be.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  auto span = VEX_PG_SPAN("health_check");
  co_return co_await trace::instrument(std::move(span),
                                       set(kHealthValueKey, Bytes::from_string(std::move(be))));
}

// ---------------------------------------------------------------------------------------
// Hashes

RepoFuture<std::uint64_t> PostgresRepo::size() const {
  auto body = [](std::shared_ptr<PostgresShared> s) -> RepoFuture<std::uint64_t> {
    auto r = flat(co_await run_one(s, stmt::count_hashes, params(), "vexilo.postgres.hashes.count"));
    if (!r) co_return Err(std::move(r).error());
    auto n = r->row(0).int8(0);
    // The column is a signed 64-bit integer and the result is unsigned. A negative value is
    // refused here, as the cast below would turn -1 into the largest possible count.
    if (!n || *n < 0) co_return Err(decode_failure(n ? StatementError::deserialization("non-negative count") : n.error()));
    co_return static_cast<std::uint64_t>(*n);
  };
  auto span = VEX_PG_SPAN("size");
  co_return co_await trace::instrument(std::move(span), body(shared_));
}

RepoFuture<std::optional<OrderedHash>> PostgresRepo::bound(Hash hash) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Hash hash) -> RepoFuture<std::optional<OrderedHash>> {
    auto r = flat(co_await run_one(s, stmt::bound, params(text_param(hash_text(hash))),
                                   "vexilo.postgres.hashes.bound"));
    if (!r) co_return Err(std::move(r).error());
    // No row means that the hash is not stored, and gives an empty optional. Otherwise the stored
    // time is paired with the hash the caller passed in, which together give a position in the
    // order that hashes_ordered can continue from.
    if (r->rows() == 0) co_return std::optional<OrderedHash>();
    auto t = r->row(0).timestamp(0);
    if (!t) co_return Err(decode_failure(t.error()));
    co_return std::optional<OrderedHash>(OrderedHash{*t, std::move(hash)});
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "bound", {"input_hash", hash.log_form()});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(hash)));
}

namespace {
// One row that is no valid hash fails the whole list: a page without it would look complete while
// lacking an entry.
Result<std::vector<Hash>, RepoError> hash_rows(const Reply& r) {
  std::vector<Hash> out;
  for (int i = 0; i < r.rows(); ++i) {
    auto h = decode_hash(r.row(i).text(0));
    if (!h) return Err(decode_failure(h.error()));
    out.push_back(std::move(*h));
  }
  return out;
}
}  // namespace

RepoFuture<HashPage> PostgresRepo::hashes_ordered(std::optional<OrderedHash> bound,
                                                  std::size_t limit) const {
  auto body = [](std::shared_ptr<PostgresShared> s, std::optional<OrderedHash> bound,
                 std::size_t limit) -> RepoFuture<HashPage> {
    // Both reads of a page run on this one connection, but as separate statements outside a
    // transaction. A hash added or removed between them can show in one and not in the other.
    auto conn = co_await checkout(*s);
    if (!conn) co_return Err(std::move(conn).error());
    HashPage page;
    page.limit = limit;
    // The number of rows to read for a page of this limit. The page relies on it being able to
    // exceed the limit, since the extra row is how a following page is noticed without counting
    // the table.
    const auto reads = static_cast<std::int64_t>(page_reads(limit));
    std::vector<Hash> rows;
    // Without a bound this is the first page. Nothing comes before it, so prev is left empty and
    // no second query is made.
    if (!bound) {
      auto r = flat(co_await run_on(*conn, stmt::first_hashes, params(int8_param(reads)),
                                    "vexilo.postgres.hashes.first-hashes"));
      if (!r) co_return Err(std::move(r).error());
      VEX_CO_TRY_ASSIGN(rows, hash_rows(*r));
    } else {
      // The time is checked and not clamped: a bound outside PostgreSQL's range is an error,
      // because a clamped one would silently name another position in the order. It is passed
      // twice in each query, as the statements take it as two parameters.
      auto t = timestamp_param(bound->timestamp);
      if (!t) co_return Err(db(t.error()));
      std::string h = hash_text(bound->hash);
      auto next = flat(co_await run_on(*conn, stmt::next_hashes,
                                       params(*t, *t, text_param(h), int8_param(reads)),
                                       "vexilo.postgres.hashes.next-hashes"));
      if (!next) co_return Err(std::move(next).error());
      // Reads backwards from the bound, one row fewer than forwards, because here no extra row is
      // needed to detect a further page. With a limit that makes the forward read 11 rows, this
      // one asks for 10.
      auto prev = flat(co_await run_on(*conn, stmt::prev_hashes,
                                       params(*t, *t, text_param(h), int8_param(reads - 1)),
                                       "vexilo.postgres.hashes.prev-hashes"));
      if (!prev) co_return Err(std::move(prev).error());
      VEX_CO_TRY_ASSIGN(rows, hash_rows(*next));
      std::vector<Hash> before;
      VEX_CO_TRY_ASSIGN(before, hash_rows(*prev));
      // The last row reached going back becomes the start of the previous page. Near the beginning
      // fewer rows come back and the last of them is still used; with none there is no previous
      // page.
      if (!before.empty()) page.prev = before.back();
    }
    // The surplus row is not part of this page but the start of the next. With a limit of 10 and
    // 11 rows read, the eleventh becomes next and ten are returned. With 10 or fewer, next stays
    // empty, which tells the caller that this is the last page.
    if (rows.size() > limit) {
      page.next = rows.back();
      rows.pop_back();
    }
    page.hashes = std::move(rows);
    co_return page;
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "hashes_ordered", {"input_limit", limit});
  co_return co_await trace::instrument(std::move(span),
                                       body(shared_, std::move(bound), limit));
}

RepoFuture<HashPage> PostgresRepo::hash_page_by_date(DateTime date, std::size_t limit) const {
  // Finds the position that belongs to the date and leaves the page itself to hashes_ordered. The
  // repository pointer is passed as a plain pointer, so the repository must outlive the operation.
  auto body = [](const PostgresRepo* self, std::shared_ptr<PostgresShared> s, DateTime date,
                 std::size_t limit) -> RepoFuture<HashPage> {
    std::optional<OrderedHash> bound;
    {
      auto t = timestamp_param(date);
      if (!t) co_return Err(db(t.error()));
      // One row: the newest hash before the date, the hash breaking ties.
      auto r = flat(co_await run_one(s, stmt::hash_page_by_date, params(*t, int8_param(1)),
                                     "vexilo.postgres.hashes.ordered-hash"));
      if (!r) co_return Err(std::move(r).error());
      // With no hash before the date the bound stays empty, and the call below returns the first
      // page.
      if (r->rows() > 0) {
        auto ts = r->row(0).timestamp(0);
        if (!ts) co_return Err(decode_failure(ts.error()));
        auto h = decode_hash(r->row(0).text(1));
        if (!h) co_return Err(decode_failure(h.error()));
        bound = OrderedHash{*ts, std::move(*h)};
      }
    }
    // The bounding query has finished and given its connection back by now, so this operation does
    // not hold one connection while it waits for another.
    co_return co_await self->hashes_ordered(std::move(bound), limit);
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "hash_page_by_date", {"input_date", date.log_form()}, {"input_limit", limit});
  co_return co_await trace::instrument(std::move(span),
                                       body(this, shared_, date, limit));
}

// The result has two layers: the outer error is a failure of the repository, while the inner one
// says that the hash is already there, which is an expected answer. relate_variant_identifier and
// create_alias answer their duplicates in the same way.
RepoFuture<Created<HashAlreadyExists>> PostgresRepo::create_hash_with_timestamp(
    Hash hash, Identifier identifier, DateTime timestamp) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Hash hash, Identifier identifier,
                 DateTime timestamp) -> RepoFuture<Created<HashAlreadyExists>> {
    auto t = timestamp_param(timestamp);
    if (!t) co_return Err(db(t.error()));
    auto o = co_await run_one(s, stmt::create_hash,
                              params(text_param(hash_text(hash)), text_param(identifier), *t),
                              "vexilo.postgres.hashes.create-hash");
    if (!o) co_return Err(std::move(o).error());
    if (!*o) {
      // Leaves the decision to the database's unique constraint instead of looking first. When two
      // callers add the same hash at once, one of them gets this answer, with no gap between a
      // check and the insert.
      if (o->error().is_unique_violation()) co_return Created<HashAlreadyExists>(Err(HashAlreadyExists{}));
      co_return Err(db(o->error()));
    }
    co_return Created<HashAlreadyExists>();
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "create_hash_with_timestamp", {"input_hash", hash.log_form()}, {"input_identifier", shown(identifier)}, {"input_timestamp", timestamp.log_form()});
  co_return co_await trace::instrument(std::move(span),
                                       body(shared_, std::move(hash), std::move(identifier), timestamp));
}

namespace {
// A statement whose reply is not looked at.
RepoFuture<void> run_void(std::shared_ptr<PostgresShared> s, const Statement* st, Params p,
                          const char* metric, std::chrono::milliseconds limit = kLimit) {
  auto r = flat(co_await run_one(std::move(s), *st, std::move(p), metric, limit));
  if (!r) co_return Err(std::move(r).error());
  co_return Result<void, RepoError>();
}

// A statement whose first row, if any, is one text.
RepoFuture<std::optional<std::string>> run_text(std::shared_ptr<PostgresShared> s,
                                                const Statement* st, Params p, const char* metric,
                                                bool nullable = false) {
  // The returned optional is empty when there is no row. With nullable set, a row whose column is
  // NULL also gives an empty optional, so the caller cannot tell the two cases apart.
  auto r = flat(co_await run_one(std::move(s), *st, std::move(p), metric));
  if (!r) co_return Err(std::move(r).error());
  if (r->rows() == 0) co_return std::optional<std::string>();
  if (nullable) {
    auto t = r->row(0).optional_text(0);
    if (!t) co_return Err(decode_failure(t.error()));
    co_return std::move(*t);
  }
  auto t = r->row(0).text(0);
  if (!t) co_return Err(decode_failure(t.error()));
  co_return std::optional<std::string>(std::move(*t));
}

// The same shape as run_text for a timestamp column: no row gives an empty optional, and a column
// that cannot be read as a time gives an error.
RepoFuture<std::optional<DateTime>> run_time(std::shared_ptr<PostgresShared> s,
                                             const Statement* st, Params p, const char* metric) {
  auto r = flat(co_await run_one(std::move(s), *st, std::move(p), metric));
  if (!r) co_return Err(std::move(r).error());
  if (r->rows() == 0) co_return std::optional<DateTime>();
  auto t = r->row(0).timestamp(0);
  if (!t) co_return Err(decode_failure(t.error()));
  co_return std::optional<DateTime>(*t);
}
}  // namespace

RepoFuture<void> PostgresRepo::update_identifier(Hash hash, Identifier identifier) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "update_identifier", {"input_hash", hash.log_form()}, {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::update_identifier,
               params(text_param(identifier), text_param(hash_text(hash))),
               "vexilo.postgres.hashes.update-identifier"));
}

RepoFuture<std::optional<Identifier>> PostgresRepo::identifier(Hash hash) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "identifier", {"input_hash", hash.log_form()});
  co_return co_await trace::instrument(std::move(span),
      run_text(shared_, &stmt::identifier, params(text_param(hash_text(hash))),
               "vexilo.postgres.hashes.identifier"));
}

RepoFuture<void> PostgresRepo::relate_motion_identifier(Hash hash, Identifier identifier) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "relate_motion_identifier", {"input_hash", hash.log_form()}, {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::relate_motion_identifier,
               params(text_param(identifier), text_param(hash_text(hash))),
               "vexilo.postgres.hashes.relate-motion-identifier"));
}

RepoFuture<std::optional<Identifier>> PostgresRepo::motion_identifier(Hash hash) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "motion_identifier", {"input_hash", hash.log_form()});
  // The last argument allows NULL, since a hash may exist without a motion identifier. Both an
  // unknown hash and one without a motion file give an empty optional.
  co_return co_await trace::instrument(std::move(span),
      run_text(shared_, &stmt::motion_identifier, params(text_param(hash_text(hash))),
               "vexilo.postgres.hashes.motion-identifier", true));
}

RepoFuture<void> PostgresRepo::cleanup_hash(Hash hash) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Hash hash) -> RepoFuture<void> {
    const std::string h = hash_text(hash);
    // Variants first (their foreign key), then the hash.
    co_return co_await in_transaction<void>(*s, [&h](PooledConnection& conn) -> RepoFuture<void> {
      auto v = flat(co_await run_on(conn, stmt::cleanup_hash_variants, params(text_param(h)),
                                    "vexilo.postgres.variants.cleanup", kNoLimit));
      if (!v) co_return Err(std::move(v).error());
      auto d = flat(co_await run_on(conn, stmt::cleanup_hash, params(text_param(h)),
                                    "vexilo.postgres.hashes.cleanup", kNoLimit));
      if (!d) co_return Err(std::move(d).error());
      co_return Result<void, RepoError>();
    });
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "cleanup_hash", {"input_hash", hash.log_form()});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(hash)));
}

namespace {
// The steps of cleanup_unnamed_hash inside its transaction. The hash's row is locked before
// its aliases are read: an alias added before holds the lock until it commits and is then
// seen, one added after waits and then finds the hash gone.
RepoFuture<UnnamedHashCleanup> unnamed_hash_steps(PooledConnection& conn, const std::optional<Alias>& alias,
                                                  const std::string& h, const Identifier& id) {
  UnnamedHashCleanup out;
  // The alias goes first, so that it no longer counts among the hash's aliases when they are read
  // below. An alias that the column cannot hold is skipped, as its parameter would fail the
  // statement and with it the whole transaction.
  if (alias && storable_text(alias->to_string())) {
    auto gone = flat(co_await run_on(conn, stmt::cleanup_alias, params(text_param(alias->to_string())),
                                     "vexilo.postgres.aliases.cleanup", kNoLimit));
    if (!gone) co_return Err(std::move(gone).error());
  }
  auto row = flat(co_await run_on(conn, stmt::lock_hash, params(text_param(h)),
                                  "vexilo.postgres.hashes.cleanup", kNoLimit));
  if (!row) co_return Err(std::move(row).error());
  // The hash is already gone, so there is nothing more to remove. This is a success, and the
  // transaction still commits, which keeps the removal of the alias. The two early returns below
  // keep it in the same way.
  if (row->rows() == 0) co_return out;
  auto recorded = row->row(0).text(0);
  if (!recorded) co_return Err(decode_failure(recorded.error()));
  // Column 1 is the motion identifier and may be NULL. Both columns are read before anything is
  // deleted, because the row is gone after the delete and the identifiers are needed for the
  // result.
  auto motion = row->row(0).optional_text(1);
  if (!motion) co_return Err(decode_failure(motion.error()));
  // The hash now belongs to another identifier than the one the caller wants cleaned up. Deleting
  // it would take the record away from content that is not the caller's, so the hash stays and
  // removed is left empty.
  if (*recorded != id) co_return out;
  auto names = flat(co_await run_on(conn, stmt::aliases_for_hash, params(text_param(h)),
                                    "vexilo.postgres.aliases.for-hash", kNoLimit));
  if (!names) co_return Err(std::move(names).error());
  // Another alias still names the hash, so the hash, its variants and its identifiers stay. The
  // named flag lets the caller tell this case from the two above, where nothing was removed
  // either.
  if (names->rows() > 0) {
    out.named = true;
    co_return out;
  }
  // This form of the delete also returns the identifiers of the variants it removes, so the list
  // matches exactly the rows that were deleted. It comes before the hash because the variants
  // refer to it.
  auto variants = flat(co_await run_on(conn, stmt::cleanup_hash_variants_returning, params(text_param(h)),
                                       "vexilo.postgres.variants.cleanup", kNoLimit));
  if (!variants) co_return Err(std::move(variants).error());
  auto removed = flat(co_await run_on(conn, stmt::cleanup_hash, params(text_param(h)),
                                      "vexilo.postgres.hashes.cleanup", kNoLimit));
  if (!removed) co_return Err(std::move(removed).error());
  // A variant identifier that cannot be read is an error here, inside the transaction, and so
  // undoes the deletes. Otherwise the rows would be gone and the identifier would be known to
  // nobody.
  for (int i = 0; i < variants->rows(); ++i) {
    auto v = variants->row(i).text(0);
    if (!v) co_return Err(decode_failure(v.error()));
    out.removed.push_back(std::move(*v));
  }
  // After the variants come the original and then the motion file, if there is one: a hash with
  // two variants and a motion file gives four entries. The list only names what lost its record;
  // removing anything from a store is left to the caller.
  out.removed.push_back(std::move(*recorded));
  if (*motion) out.removed.push_back(std::move(**motion));
  co_return out;
}
}  // namespace

RepoFuture<UnnamedHashCleanup> PostgresRepo::cleanup_unnamed_hash(std::optional<Alias> alias, Hash hash,
                                                                  Identifier identifier) const {
  auto body = [](std::shared_ptr<PostgresShared> s, std::optional<Alias> alias, Hash hash,
                 Identifier id) -> RepoFuture<UnnamedHashCleanup> {
    const std::string h = hash_text(hash);
    // The steps capture by reference what this coroutine holds in its frame, which stays in place
    // because the transaction is awaited right here.
    co_return co_await in_transaction<UnnamedHashCleanup>(
        *s, [&](PooledConnection& conn) { return unnamed_hash_steps(conn, alias, h, id); });
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "cleanup_unnamed_hash", {"input_hash", hash.log_form()},
                       {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span),
                                       body(shared_, std::move(alias), std::move(hash), std::move(identifier)));
}

RepoFuture<bool> PostgresRepo::identifier_named(Identifier identifier) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Identifier identifier) -> RepoFuture<bool> {
    // Text that a column cannot hold was never stored, so nothing can name it. Answering here also
    // avoids a statement that would fail on its parameter.
    if (!storable_text(identifier)) co_return false;
    auto steps = [&identifier](PooledConnection& conn) -> RepoFuture<bool> {
      auto probe = flat(co_await run_on(conn, stmt::probe_identifier, params(text_param(identifier)),
                                        "vexilo.postgres.hashes.identifier-named", kNoLimit));
      if (!probe) co_return Err(std::move(probe).error());
      // No row from the probe already means that the identifier is in use. Only when the probe
      // returns a row are the variants asked as well, and their answer decides.
      if (probe->rows() == 0) co_return true;
      auto variant = flat(co_await run_on(conn, stmt::variant_names_identifier, params(text_param(identifier)),
                                          "vexilo.postgres.variants.identifier-named", kNoLimit));
      if (!variant) co_return Err(std::move(variant).error());
      auto b = variant->row(0).boolean(0);
      if (!b) co_return Err(decode_failure(b.error()));
      co_return *b;
    };
    // The false argument rolls the transaction back even on success, so whatever the probe did
    // leaves no trace. The answer is handed out only if that rollback worked.
    co_return co_await in_transaction<bool>(*s, steps, false);
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "identifier_named", {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(identifier)));
}

// ---------------------------------------------------------------------------------------
// Variants

RepoFuture<Created<VariantAlreadyExists>> PostgresRepo::relate_variant_identifier(
    Hash hash, VariantPath variant, Identifier identifier) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Hash hash, VariantPath variant,
                 Identifier identifier) -> RepoFuture<Created<VariantAlreadyExists>> {
    auto o = co_await run_one(s, stmt::relate_variant,
                              params(text_param(hash_text(hash)), text_param(variant), text_param(identifier)),
                              "vexilo.postgres.variants.relate-variant-identifier");
    if (!o) co_return Err(std::move(o).error());
    if (!*o) {
      // The relation is already there and is not overwritten: the caller keeps the existing
      // identifier and has to deal with the new one.
      if (o->error().is_unique_violation()) co_return Created<VariantAlreadyExists>(Err(VariantAlreadyExists{}));
      co_return Err(db(o->error()));
    }
    co_return Created<VariantAlreadyExists>();
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "relate_variant_identifier", {"input_hash", hash.log_form()}, {"input_variant", shown(variant)}, {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span),
      body(shared_, std::move(hash), std::move(variant), std::move(identifier)));
}

RepoFuture<std::optional<Identifier>> PostgresRepo::variant_identifier(Hash hash, VariantPath variant) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "variant_identifier", {"input_hash", hash.log_form()}, {"input_variant", shown(variant)});
  co_return co_await trace::instrument(std::move(span),
      run_text(shared_, &stmt::variant_identifier,
               params(text_param(hash_text(hash)), text_param(variant)),
               "vexilo.postgres.variants.identifier"));
}

RepoFuture<std::vector<std::pair<VariantPath, Identifier>>> PostgresRepo::variants(Hash hash) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Hash hash)
      -> RepoFuture<std::vector<std::pair<VariantPath, Identifier>>> {
    auto r = flat(co_await run_one(s, stmt::variants, params(text_param(hash_text(hash))),
                                   "vexilo.postgres.variants.for-hash"));
    if (!r) co_return Err(std::move(r).error());
    std::vector<std::pair<VariantPath, Identifier>> out;
    // Both columns of a row are read before either error is looked at, and one unreadable row
    // fails the list. A hash without variants gives an empty list, as does an unknown hash.
    for (int i = 0; i < r->rows(); ++i) {
      auto v = r->row(i).text(0);
      auto id = r->row(i).text(1);
      if (!v) co_return Err(decode_failure(v.error()));
      if (!id) co_return Err(decode_failure(id.error()));
      out.emplace_back(std::move(*v), std::move(*id));
    }
    co_return out;
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "variants", {"input_hash", hash.log_form()});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(hash)));
}

RepoFuture<void> PostgresRepo::remove_variant(Hash hash, VariantPath variant) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "remove_variant", {"input_hash", hash.log_form()}, {"input_variant", shown(variant)});
  // Drops an access time that is recorded but not yet written, before the row is deleted, so that
  // the batch does not later carry a time for the removed variant. The key must be built exactly
  // as set_accessed_variant builds it.
  shared_->variant_accesses.forget({hash_text(hash), variant});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::remove_variant,
               params(text_param(hash_text(hash)), text_param(variant)),
               "vexilo.postgres.variants.remove"));
}

// ---------------------------------------------------------------------------------------
// Aliases

RepoFuture<Created<AliasAlreadyExists>> PostgresRepo::create_alias(Alias alias, DeleteToken delete_token,
                                                                   Hash hash) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Alias alias, DeleteToken token,
                 Hash hash) -> RepoFuture<Created<AliasAlreadyExists>> {
    auto o = co_await run_one(s, stmt::create_alias,
                              params(text_param(alias.to_string()), text_param(hash_text(hash)),
                                     text_param(token.to_string())),
                              "vexilo.postgres.aliases.create");
    if (!o) co_return Err(std::move(o).error());
    if (!*o) {
      if (o->error().is_unique_violation()) co_return Created<AliasAlreadyExists>(Err(AliasAlreadyExists{}));
      co_return Err(db(o->error()));
    }
    co_return Created<AliasAlreadyExists>();
  };
  // The delete token is never recorded.
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "create_alias", {"input_alias", shown(alias.to_string())}, {"input_hash", hash.log_form()});
  co_return co_await trace::instrument(std::move(span),
                                       body(shared_, std::move(alias), std::move(delete_token), std::move(hash)));
}

RepoFuture<std::optional<DeleteToken>> PostgresRepo::delete_token(Alias alias) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Alias alias) -> RepoFuture<std::optional<DeleteToken>> {
    if (!storable_text(alias.to_string())) co_return std::optional<DeleteToken>();
    std::optional<std::string> t;
    VEX_CO_TRY_ASSIGN(t, co_await run_text(s, &stmt::delete_token, params(text_param(alias.to_string())),
                                           "vexilo.postgres.aliases.delete-token"));
    // No token means that the alias is unknown. An alias that cannot be stored gets the same
    // answer above without a query.
    if (!t) co_return std::optional<DeleteToken>();
    co_return std::optional<DeleteToken>(DeleteToken::from_existing(*t));
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "delete_token", {"input_alias", shown(alias.to_string())});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(alias)));
}

RepoFuture<std::optional<Hash>> PostgresRepo::hash(Alias alias) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Alias alias) -> RepoFuture<std::optional<Hash>> {
    if (!storable_text(alias.to_string())) co_return std::optional<Hash>();
    std::optional<std::string> t;
    VEX_CO_TRY_ASSIGN(t, co_await run_text(s, &stmt::alias_hash, params(text_param(alias.to_string())),
                                           "vexilo.postgres.aliases.hash"));
    // An unknown alias gives an empty optional, while a stored hash that does not decode is an
    // error: the alias then exists, but what it points to cannot be read.
    if (!t) co_return std::optional<Hash>();
    auto h = decode_hash(std::move(*t));
    if (!h) co_return Err(decode_failure(h.error()));
    co_return std::optional<Hash>(std::move(*h));
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "hash", {"input_alias", shown(alias.to_string())});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(alias)));
}

RepoFuture<VariantRecord> PostgresRepo::variant_record(Alias alias, VariantPath variant) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Alias alias, VariantPath variant) -> RepoFuture<VariantRecord> {
    // Answers in one query what would otherwise take a look-up each for the hash, the identifier
    // and the details. The record is filled from left to right and returned at the first part that
    // is absent or unreadable, so its fields show how far the read came.
    VariantRecord out;
    if (!storable_text(alias.to_string())) co_return out;
    auto r = flat(co_await run_one(s, stmt::variant_record, params(text_param(alias.to_string()), text_param(variant)),
                                   "vexilo.postgres.variants.record"));
    if (!r) co_return Err(std::move(r).error());
    if (r->rows() == 0) co_return out;
    Row row = r->row(0);
    auto h = decode_hash(row.text(0));
    // Only the hash is reported as an error from here. Everything after it depends on the hash, so
    // a record without one could not be continued by other look-ups.
    if (!h) co_return Err(decode_failure(h.error()));
    out.hash = std::move(*h);
    // What does not decode is read again alone, by the operation that reports its error.
    auto identifier = row.optional_text(1);
    if (!identifier) co_return out;
    // Set before the identifier is looked at: it says that the variant column was read, not that a
    // variant exists. With the flag set and no identifier, the caller knows that there is no such
    // variant; with the flag unset, it still has to ask.
    out.variant_read = true;
    out.identifier = std::move(*identifier);
    if (!out.identifier) co_return out;
    auto text = row.optional_jsonb(2);
    if (!text || !*text) co_return out;
    auto inner = DetailsInner::from_json_text(**text);
    // Details that do not parse are left out, so a record with an identifier and no details means
    // either that none are stored or that they could not be read.
    if (inner) out.details.emplace(std::move(*inner));
    co_return out;
  };
  // A variant the column cannot hold fails only its own look-up, after the hash's.
  if (!storable_text(variant)) co_return co_await FullRepo::variant_record(std::move(alias), std::move(variant));
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "variant_record", {"input_alias", shown(alias.to_string())}, {"input_variant", shown(variant)});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(alias), std::move(variant)));
}

RepoFuture<std::vector<Alias>> PostgresRepo::aliases_for_hash(Hash hash) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Hash hash) -> RepoFuture<std::vector<Alias>> {
    auto r = flat(co_await run_one(s, stmt::aliases_for_hash, params(text_param(hash_text(hash))),
                                   "vexilo.postgres.aliases.for-hash"));
    if (!r) co_return Err(std::move(r).error());
    std::vector<Alias> out;
    // A hash without aliases gives an empty list and not an error. The same statement is used
    // inside cleanup_unnamed_hash, where an empty reply is what permits the removal.
    for (int i = 0; i < r->rows(); ++i) {
      auto t = r->row(i).text(0);
      if (!t) co_return Err(decode_failure(t.error()));
      out.push_back(Alias::from_existing(*t));
    }
    co_return out;
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "aliases_for_hash", {"input_hash", hash.log_form()});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(hash)));
}

RepoFuture<void> PostgresRepo::cleanup_alias(Alias alias) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "cleanup_alias", {"input_alias", shown(alias.to_string())});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::cleanup_alias, params(text_param(alias.to_string())),
               "vexilo.postgres.aliases.cleanup"));
}

// ---------------------------------------------------------------------------------------
// Details

RepoFuture<void> PostgresRepo::relate_details(Identifier identifier, Details details) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Identifier identifier, Details details) -> RepoFuture<void> {
    auto json = details.inner.to_json_text();
    // The details are turned into JSON before a connection is taken, so details that cannot be
    // written fail without touching the database and with an error kind of their own.
    if (!json) co_return Err(pg(PostgresError(PostgresError::SerializeDetails{DynError(std::move(json).error())})));
    co_return co_await run_void(s, &stmt::relate_details, params(text_param(identifier), jsonb_param(*json)),
                                "vexilo.postgres.details.relate");
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "relate_details", {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span),
                                       body(shared_, std::move(identifier), std::move(details)));
}

RepoFuture<std::optional<Details>> PostgresRepo::details(Identifier identifier) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Identifier identifier) -> RepoFuture<std::optional<Details>> {
    auto r = flat(co_await run_one(s, stmt::details, params(text_param(identifier)),
                                   "vexilo.postgres.details.get"));
    if (!r) co_return Err(std::move(r).error());
    // Three outcomes are kept apart: no row is an empty optional, an unreadable column is a
    // Database error, and JSON that does not describe details is a DeserializeDetails error.
    if (r->rows() == 0) co_return std::optional<Details>();
    auto text = r->row(0).jsonb(0);
    if (!text) co_return Err(decode_failure(text.error()));
    auto inner = DetailsInner::from_json_text(*text);
    if (!inner) co_return Err(pg(PostgresError(PostgresError::DeserializeDetails{DynError(std::move(inner).error())})));
    co_return std::optional<Details>(Details(std::move(*inner)));
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "details", {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(identifier)));
}

RepoFuture<void> PostgresRepo::cleanup_details(Identifier identifier) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "cleanup_details", {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::cleanup_details, params(text_param(identifier)),
               "vexilo.postgres.details.cleanup"));
}

// ---------------------------------------------------------------------------------------
// Job queue

RepoFuture<JobId> PostgresRepo::push(std::string queue_name, JobPayload job) const {
  auto body = [](std::shared_ptr<PostgresShared> s, std::string queue, JobPayload job) -> RepoFuture<JobId> {
    // Measures the operation as a whole, beside the metric of the single statement. It counts as
    // completed only where complete is called, so each early return with an error leaves it
    // uncompleted.
    CallMetrics guard("vexilo.queue.push", nullptr, queue);
    auto r = flat(co_await run_one(s, stmt::push, params(text_param(queue), jsonb_param(job.dump())),
                                   "vexilo.postgres.queue.push"));
    if (!r) co_return Err(std::move(r).error());
    auto id = r->row(0).uuid(0);
    if (!id) co_return Err(decode_failure(id.error()));
    guard.complete();
    co_return JobId{*id};
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "push", {"input_queue_name", queue_name});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(queue_name), std::move(job)));
}

RepoFuture<std::pair<JobId, JobPayload>> PostgresRepo::pop(std::string queue_name, WorkerId worker_id) const {
  auto body = [](std::shared_ptr<PostgresShared> s, std::string queue,
                 WorkerId worker) -> RepoFuture<std::pair<JobId, JobPayload>> {
    // Covers the entire call, including the time spent waiting for a job to arrive, so its
    // duration is mostly idle time on a quiet queue.
    CallMetrics guard("vexilo.queue.pop", "vexilo.queue.pop.duration", queue);
    // Runs until a job is claimed or an error occurs; an empty queue does not end it. A caller
    // that wants to stop waiting has to abandon the operation.
    for (;;) {
      std::shared_ptr<sync::Notify> notifier = s->notifiers->queue(queue);
      using Claimed = Result<std::optional<std::pair<JobId, JobPayload>>, RepoError>;
      // One cycle's statements on the connection's own thread: LISTEN, requeue, claim.
      std::function<asio::awaitable<Claimed>(PooledConnection&)> cycle =
          [&queue, worker](PooledConnection& conn) -> asio::awaitable<Claimed> {
        // LISTEN comes before the claim on purpose: a job pushed after an empty claim is then
        // announced to a session that is already listening. Done the other way round, it could go
        // unnoticed until the wait runs out.
        auto listen = flat(co_await run_on(conn, stmt::listen_queue, params(), "vexilo.postgres.queue.listen"));
        if (!listen) co_return Err(std::move(listen).error());
        DateTime now = DateTime::now_utc();
        // A job whose worker has given no sign of life for two minutes counts as abandoned. If now
        // is 1000 s, the cut-off is 880 s. Workers have to call heartbeat well within that time,
        // or a job still being run is given to another.
        auto stale = timestamp_param(DateTime::from_unix(now.unix_seconds() - 120, now.nanosecond()));
        auto at = timestamp_param(now);
        if (!stale || !at) co_return Err(db(StatementError::serialization("Timestamp out of range")));
        Param null_time{oid::kTimestamp, false, std::nullopt};
        // Abandoned jobs are put back before the claim, so that this worker can take one of them
        // in the same cycle. It passes no queue, so it is not restricted to the queue that is
        // being popped.
        auto requeued = flat(co_await run_on(conn, stmt::requeue,
                                             params(null_time, job_status_param("new"), *stale),
                                             "vexilo.postgres.queue.requeue"));
        if (!requeued) co_return Err(std::move(requeued).error());
        if (auto n = requeued->affected(); n > 0) {
          VEX_EVENT(trace::Level::Info, kTarget, "Reset {} jobs", n);
        }
        // A lambda because the claim may have to be made a second time, and each attempt needs a
        // fresh set of parameters. The time and the worker are the same in both.
        auto claim = [&]() {
          return run_on(conn, stmt::claim,
                        params(*at, job_status_param("running"), uuid_param(worker), job_status_param("new"),
                               text_param(queue), int8_param(1), job_status_param("new")),
                        "vexilo.postgres.queue.claim");
        };
        Outcome outcome = co_await claim();
        // The outer layer is tested first, since a timed-out claim has no statement error to look
        // at. A unique violation here means that the worker's identifier already stands on a row,
        // as a worker may hold one job at a time.
        if (outcome && !*outcome && outcome->error().is_unique_violation()) {
          // A row still names this worker: a claim whose answer it never got (the session was
          // lost after the claim took effect), so the job never ran here. A worker completes
          // what it ran before it claims again, so that job goes back to the queue.
          Param no_time{oid::kTimestamp, false, std::nullopt}, no_worker{oid::kUuid, false, std::nullopt};
          auto released = flat(co_await run_on(
              conn, stmt::release_claim,
              params(no_time, job_status_param("new"), no_worker, uuid_param(worker)),
              "vexilo.postgres.queue.requeue"));
          if (!released) co_return Err(std::move(released).error());
          // Tried once more and not in a loop: a second violation goes through flat like any other
          // statement error and ends the operation.
          outcome = co_await claim();
        }
        auto claimed = flat(std::move(outcome));
        if (!claimed) co_return Err(std::move(claimed).error());
        // Nothing to claim. The empty optional is not returned to the caller of pop; it sends the
        // outer loop into its wait.
        if (claimed->rows() == 0) co_return std::optional<std::pair<JobId, JobPayload>>();
        auto id = claimed->row(0).uuid(0);
        if (!id) co_return Err(decode_failure(id.error()));
        auto text = claimed->row(0).jsonb(1);
        if (!text) co_return Err(decode_failure(text.error()));
        // Parsing with exceptions turned off gives a discarded value for bad input, which the next
        // line turns into an ordinary error.
        auto job = nlohmann::json::parse(*text, nullptr, false);
        if (job.is_discarded()) co_return Err(decode_failure(StatementError::deserialization("invalid JSON")));
        co_return std::optional<std::pair<JobId, JobPayload>>(std::pair<JobId, JobPayload>(JobId{*id}, std::move(job)));
      };
      auto ran = co_await s->pool->run<Claimed>(std::move(cycle));
      if (!ran) co_return Err(pg(PostgresError(PostgresError::Pool{std::move(ran).error()})));
      if (!*ran) co_return Err(std::move(*ran).error());
      // Three layers are peeled off in turn: the pool's error, the error of the cycle, and the
      // optional that is empty when no job was there. Only a job completes the metric and ends the
      // loop.
      if (**ran) {
        guard.complete();
        co_return std::move(***ran);
      }
      // The connection went back before the wait.
      auto woken = co_await with_timeout(notifier->notified(), kWaitLimit);
      if (woken) {
        VEX_EVENT(trace::Level::Debug, kTarget, "Notified");
      } else {
        VEX_EVENT(trace::Level::Debug, kTarget, "Timed out");
      }
    }
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "pop", {"input_queue_name", queue_name}, {"input_worker_id", worker_id.to_string()});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(queue_name), worker_id));
}

// Refreshes the time that the requeue step in pop compares with its two-minute cut-off. The reply
// is not looked at, so the caller does not learn whether a row was touched, for instance after the
// job had been given to another worker.
RepoFuture<void> PostgresRepo::heartbeat(std::string queue_name, WorkerId worker_id, JobId job_id) const {
  auto t = timestamp_param(DateTime::now_utc());
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "heartbeat", {"input_queue_name", queue_name}, {"input_worker_id", worker_id.to_string()}, {"input_job_id", job_id.log_form()});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::heartbeat,
               params(*t, uuid_param(job_id.id), text_param(queue_name), uuid_param(worker_id)),
               "vexilo.postgres.queue.heartbeat"));
}

// Like heartbeat it passes the queue and the worker beside the job identifier and ignores the
// reply, so completing a job that is no longer there is not reported.
RepoFuture<void> PostgresRepo::complete_job(std::string queue_name, WorkerId worker_id, JobId job_id) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "complete_job", {"input_queue_name", queue_name}, {"input_worker_id", worker_id.to_string()}, {"input_job_id", job_id.log_form()});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::complete_job,
               params(uuid_param(job_id.id), text_param(queue_name), uuid_param(worker_id)),
               "vexilo.postgres.queue.complete"));
}

// ---------------------------------------------------------------------------------------
// Uploads

RepoFuture<UploadId> PostgresRepo::create_upload() const {
  auto body = [](std::shared_ptr<PostgresShared> s) -> RepoFuture<UploadId> {
    auto r = flat(co_await run_one(s, stmt::create_upload, params(), "vexilo.postgres.uploads.create"));
    if (!r) co_return Err(std::move(r).error());
    // The identifier is chosen by the database and read from the returned row. wait, claim and
    // complete_upload all take it from there.
    auto id = r->row(0).uuid(0);
    if (!id) co_return Err(decode_failure(id.error()));
    co_return UploadId{*id};
  };
  auto span = VEX_PG_SPAN("create_upload");
  co_return co_await trace::instrument(std::move(span), body(shared_));
}

RepoFuture<UploadResult> PostgresRepo::wait(UploadId upload_id) const {
  auto body = [](std::shared_ptr<PostgresShared> s, UploadId id) -> RepoFuture<UploadResult> {
    CallMetrics guard("vexilo.upload.wait", "vexilo.upload.wait.duration");
    // Registers interest in this one upload for as long as the loop runs. It is declared outside
    // the loop, so the registration holds across all rounds and ends with the operation, whichever
    // return is taken.
    UploadInterest interest(s->notifiers, id);
    for (;;) {
      // Take the wake-up generation before reading: a completion between the read and the
      // wait then still ends the wait at once.
      auto wake = interest.notifier().notified();
      {
        // The inner braces end the connection's scope before the wait. An upload can take long,
        // and a waiter that kept its connection would soon leave the pool with none for the work
        // it is waiting for.
        auto conn = co_await checkout(*s);
        if (!conn) co_return Err(std::move(conn).error());
        // Repeated in each round because the connection may be a different one each time. It comes
        // before the read, so a completion that follows the read is announced to a session that is
        // listening.
        auto listen = flat(co_await run_on(*conn, stmt::listen_uploads, params(),
                                           "vexilo.postgres.uploads.listen"));
        if (!listen) co_return Err(std::move(listen).error());
        auto r = flat(co_await run_on(*conn, stmt::upload_result, params(uuid_param(id.id)),
                                      "vexilo.postgres.uploads.wait"));
        if (!r) co_return Err(std::move(r).error());
        // The row exists from create_upload on, so its absence means that the result was already
        // collected. This ends the wait at once, as no later notification could bring the row
        // back.
        if (r->rows() == 0) co_return Err(RepoError(RepoError::AlreadyClaimed{}));
        auto text = r->row(0).optional_jsonb(0);
        if (!text) co_return Err(decode_failure(text.error()));
        // NULL means that the upload is still under way, and the code falls through to the wait. A
        // value ends the operation, either with the result or with an error if its JSON cannot be
        // read.
        if (*text) {
          auto inner = InnerUploadResult::from_json_text(**text);
          if (!inner) {
            co_return Err(pg(PostgresError(
                PostgresError::DeserializeUploadResult{DynError(std::move(inner).error())})));
          }
          guard.complete();
          // The result may itself describe a failed upload. That still completes the metric,
          // because the wait did its work.
          co_return UploadResult::from_inner(*inner);
        }
      }
      auto woken = co_await with_timeout(std::move(wake), kWaitLimit);
      if (woken) {
        VEX_EVENT(trace::Level::Debug, kTarget, "Notified");
      } else {
        VEX_EVENT(trace::Level::Debug, kTarget, "Timed out");
      }
    }
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "wait", {"input_upload_id", upload_id.log_form()});
  co_return co_await trace::instrument(std::move(span), body(shared_, upload_id));
}

// Once claimed, an upload is reported as AlreadyClaimed by wait, so the result has to be fetched
// first.
RepoFuture<void> PostgresRepo::claim(UploadId upload_id) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "claim", {"input_upload_id", upload_id.log_form()});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::claim_upload, params(uuid_param(upload_id.id)),
               "vexilo.postgres.uploads.claim"));
}

RepoFuture<void> PostgresRepo::complete_upload(UploadId upload_id, UploadResult upload_result) const {
  auto body = [](std::shared_ptr<PostgresShared> s, UploadId upload_id, UploadResult upload_result) -> RepoFuture<void> {
    std::string json;
    try {
      // The JSON library throws when a string is not valid UTF-8. The exception is caught here and
      // becomes an ordinary error before any connection is taken, and the stored row stays as it
      // was.
      json = upload_result.to_inner().to_json().dump();
    } catch (const nlohmann::json::exception& e) {
      // A message that is not UTF-8 has no JSON text.
      co_return Err(pg(PostgresError(PostgresError::SerializeUploadResult{DynError::msg(e.what())})));
    }
    co_return co_await run_void(s, &stmt::complete_upload, params(jsonb_param(json), uuid_param(upload_id.id)),
                                "vexilo.postgres.uploads.complete");
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "complete_upload", {"input_upload_id", upload_id.log_form()}, {"input_upload_result", upload_result.log_form()});
  co_return co_await trace::instrument(std::move(span),
                                       body(shared_, std::move(upload_id), std::move(upload_result)));
}

// ---------------------------------------------------------------------------------------
// Store migrations

RepoFuture<bool> PostgresRepo::is_continuing_migration() const {
  auto body = [](std::shared_ptr<PostgresShared> s) -> RepoFuture<bool> {
    auto r = flat(co_await run_one(s, stmt::count_migrations, params(), "vexilo.postgres.store-migration.count"));
    if (!r) co_return Err(std::move(r).error());
    auto n = r->row(0).int8(0);
    if (!n) co_return Err(decode_failure(n.error()));
    // Any recorded identifier means that an earlier migration was started and not cleared. clear
    // removes these records, after which this answers false again.
    co_return *n > 0;
  };
  auto span = VEX_PG_SPAN("is_continuing_migration");
  co_return co_await trace::instrument(std::move(span), body(shared_));
}

RepoFuture<void> PostgresRepo::mark_migrated(Identifier old_identifier, Identifier new_identifier) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "mark_migrated", {"input_old_identifier", shown(old_identifier)}, {"input_new_identifier", shown(new_identifier)});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::mark_migrated, params(text_param(old_identifier), text_param(new_identifier)),
               "vexilo.postgres.store-migration.mark-migrated"));
}

RepoFuture<bool> PostgresRepo::is_migrated(Identifier identifier) const {
  auto body = [](std::shared_ptr<PostgresShared> s, Identifier identifier) -> RepoFuture<bool> {
    auto r = flat(co_await run_one(s, stmt::is_migrated, params(text_param(identifier)),
                                   "vexilo.postgres.store-migration.is-migrated"));
    if (!r) co_return Err(std::move(r).error());
    auto b = r->row(0).boolean(0);
    if (!b) co_return Err(decode_failure(b.error()));
    co_return *b;
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "is_migrated", {"input_identifier", shown(identifier)});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(identifier)));
}

// The one operation here with the longer limit, as it works on the whole table of migrated
// identifiers and not on single rows.
RepoFuture<void> PostgresRepo::clear() const {
  auto span = VEX_PG_SPAN("clear");
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::clear_migrations, params(), "vexilo.postgres.store-migration.clear",
               kClearLimit));
}

// ---------------------------------------------------------------------------------------
// Proxies and access times

RepoFuture<void> PostgresRepo::relate_url(std::string url, Alias alias) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "relate_url", {"input_url", shown(url)}, {"input_alias", shown(alias.to_string())});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::relate_url, params(text_param(url), text_param(alias.to_string())),
               "vexilo.postgres.proxy.relate-url"));
}

RepoFuture<std::optional<Alias>> PostgresRepo::related(std::string url) const {
  auto body = [](std::shared_ptr<PostgresShared> s, std::string url) -> RepoFuture<std::optional<Alias>> {
    std::optional<std::string> t;
    VEX_CO_TRY_ASSIGN(t, co_await run_text(s, &stmt::related, params(text_param(url)), "vexilo.postgres.proxy.related"));
    // No row means that the URL has not been proxied yet. The alias comes from the table, so it is
    // rebuilt with from_existing and not checked again.
    if (!t) co_return std::optional<Alias>();
    co_return std::optional<Alias>(Alias::from_existing(*t));
  };
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "related", {"input_url", shown(url)});
  co_return co_await trace::instrument(std::move(span), body(shared_, std::move(url)));
}

RepoFuture<void> PostgresRepo::remove_relation(Alias alias) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "remove_relation", {"input_alias", shown(alias.to_string())});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::remove_relation, params(text_param(alias.to_string())),
               "vexilo.postgres.proxy.remove-relation"));
}

// Written at once, unlike the access time of a variant, which is batched. A time outside
// PostgreSQL's range is clamped and does not fail.
RepoFuture<void> PostgresRepo::set_accessed_alias(Alias alias, DateTime accessed) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "set_accessed_alias", {"input_alias", shown(alias.to_string())}, {"input_accessed", accessed.log_form()});
  co_return co_await trace::instrument(std::move(span),
      run_void(shared_, &stmt::set_alias_accessed, params(clamped_time(accessed), text_param(alias.to_string())),
               "vexilo.postgres.alias-access.set-accessed"));
}

RepoFuture<std::optional<DateTime>> PostgresRepo::alias_accessed_at(Alias alias) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "alias_accessed_at", {"input_alias", shown(alias.to_string())});
  co_return co_await trace::instrument(std::move(span),
      run_time(shared_, &stmt::alias_accessed_at, params(text_param(alias.to_string())),
               "vexilo.postgres.alias-access.accessed-at"));
}

RepoFuture<void> PostgresRepo::remove_alias_access(Alias) const {
  co_return Result<void, RepoError>();  // the access time goes with the proxy row
}

RepoFuture<void> PostgresRepo::set_accessed_variant(Hash hash, VariantPath variant, DateTime accessed) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "set_accessed_variant", {"input_hash", hash.log_form()}, {"input_variant", shown(variant)}, {"input_accessed", accessed.log_form()});
  // Nothing is awaited here, so the span is simply entered for the rest of the function instead of
  // being attached to a coroutine. An entered span must not be held across a suspension, so an
  // await added here would call for instrument.
  auto entered = span.enter();
  // Recorded, not written: the batch writes it within an interval, off the request.
  shared_->variant_accesses.record({hash_text(hash), std::move(variant)}, as_stored(accessed));
  co_return Result<void, RepoError>();
}

RepoFuture<std::optional<DateTime>> PostgresRepo::variant_accessed_at(Hash hash, VariantPath variant) const {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "variant_accessed_at", {"input_hash", hash.log_form()}, {"input_variant", shown(variant)});
  // The text is needed twice, for the query and for the key of the batch, so it is computed once,
  // and it is moved only at its last use, after the query has finished.
  std::string h = hash_text(hash);
  auto stored = co_await trace::instrument(std::move(span),
      run_time(shared_, &stmt::variant_accessed_at, params(text_param(h), text_param(variant)),
               "vexilo.postgres.variant-access.accessed-at"));
  // A time recorded and not yet written is the latest, but only a related variant has one.
  if (stored && *stored) {
    if (auto recorded = shared_->variant_accesses.pending({std::move(h), std::move(variant)}))
      co_return std::optional<DateTime>(*recorded);
  }
  co_return stored;
}

RepoFuture<void> PostgresRepo::remove_variant_access(Hash, VariantPath) const {
  co_return Result<void, RepoError>();  // the access time goes with the variant row
}

namespace {

// The rows older than a cut-off, in pages of 100 from the newest down; each page's oldest
// time is the next cut-off.
template <class T>
class OlderStream final : public rivlet::Stream<Result<T, RepoError>> {
 public:
  using Decode = Result<std::pair<DateTime, T>, StatementError> (*)(const Row&);
  // Nothing is queried yet. The statement and the metric name are kept as plain pointers and must
  // outlive the stream, which holds for namespace-scope statements and string literals. The shared
  // state is held by shared_ptr, so the stream may outlive the repository.
  OlderStream(std::shared_ptr<PostgresShared> s, const Statement* st, const char* metric,
              DateTime cutoff, Decode decode)
      : s_(std::move(s)), st_(st), metric_(metric), cutoff_(cutoff), decode_(decode) {}

  // Gives one row per call and queries only when the buffer is empty, so no connection is held
  // between calls. It must not be called again before the previous call has finished, as both
  // would change the same buffer and cut-off.
  asio::awaitable<std::optional<Result<T, RepoError>>> next() override {
    if (buffer_.empty() && !done_) {
      auto r = flat(co_await run_one(s_, *st_, params(clamped_time(cutoff_), int8_param(kAccessPage)), metric_));
      if (!r) {
        // An error is given out once and ends the stream: the next call finds the buffer empty and
        // done_ set, and returns nullopt. A consumer that skips over the error sees a normal end.
        done_ = true;
        co_return std::optional<Result<T, RepoError>>(Err(std::move(r).error()));
      }
      for (int i = 0; i < r->rows(); ++i) {
        auto item = decode_(r->row(i));
        if (!item) {
          done_ = true;
          // Rows of this page that were already decoded are dropped together with the bad one, so
          // the error arrives at once and not after them. Rows from earlier pages have been given
          // out by then.
          buffer_.clear();
          co_return std::optional<Result<T, RepoError>>(Err(decode_failure(item.error())));
        }
        // Overwritten by each row, so after the loop it holds the time of the last one, which is
        // where the next query starts. This depends on the statement returning the newest rows
        // first.
        cutoff_ = item->first;
        buffer_.push_back(std::move(item->second));
      }
      // A short page is the last. With 250 matching rows at different times the queries return
      // 100, 100 and 50, and the third ends the reading. With 200, a third query is needed, which
      // returns nothing.
      if (static_cast<std::size_t>(r->rows()) < kAccessPage) done_ = true;
    }
    if (buffer_.empty()) co_return std::nullopt;
    T item = std::move(buffer_.front());
    buffer_.pop_front();
    co_return std::optional<Result<T, RepoError>>(std::move(item));
  }

 private:
  std::shared_ptr<PostgresShared> s_;
  const Statement* st_;
  const char* metric_;
  DateTime cutoff_;
  Decode decode_;
  std::deque<T> buffer_;
  bool done_ = false;
};

// The decoders give the row's time beside its item. The stream uses the time for its paging and
// passes only the item on. Column 0 must therefore be the access time that the statement orders
// by.
Result<std::pair<DateTime, Alias>, StatementError> decode_alias_row(const Row& row) {
  auto t = row.timestamp(0);
  if (!t) return Err(std::move(t).error());
  auto a = row.text(1);
  if (!a) return Err(std::move(a).error());
  return std::pair<DateTime, Alias>(*t, Alias::from_existing(*a));
}

Result<std::pair<DateTime, std::pair<Hash, VariantPath>>, StatementError> decode_variant_row(const Row& row) {
  auto t = row.timestamp(0);
  if (!t) return Err(std::move(t).error());
  auto h = decode_hash(row.text(1));
  if (!h) return Err(std::move(h).error());
  auto v = row.text(2);
  if (!v) return Err(std::move(v).error());
  // The time comes first for the stream, and the hash and variant together are the item. The first
  // column that cannot be read decides the error of the whole row.
  return std::pair<DateTime, std::pair<Hash, VariantPath>>(*t, {std::move(*h), std::move(*v)});
}

}  // namespace

RepoFuture<RepoStream<Alias>> PostgresRepo::older_aliases(DateTime timestamp) const {
  // Succeeds without touching the database: the first query runs when the stream is first read, so
  // a server that cannot be reached shows up as an item of the stream and not as an error here.
  co_return RepoStream<Alias>(std::make_unique<OlderStream<Alias>>(
      shared_, &stmt::older_aliases, "vexilo.postgres.alias-access.older-aliases", timestamp,
      &decode_alias_row));
}

RepoFuture<RepoStream<std::pair<Hash, VariantPath>>> PostgresRepo::older_variants(DateTime timestamp) const {
  // The pages read the stored times: the recorded ones go in first.
  co_await write_accesses_now(shared_);
  // The recorded times are written once, before the stream is made. Variants accessed while the
  // stream is being read are seen with their new time only if the batch has written them before
  // the page in question is fetched.
  co_return RepoStream<std::pair<Hash, VariantPath>>(
      std::make_unique<OlderStream<std::pair<Hash, VariantPath>>>(
          shared_, &stmt::older_variants, "vexilo.postgres.variant-access.older-variants",
          timestamp, &decode_variant_row));
}

}  // namespace vex::repo::postgres
