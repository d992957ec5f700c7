/*
 * Keeps a media repository in an embedded key-value engine: each kind of record is a tree of byte
 * strings, and relations are kept as pairs of trees, one for each direction. A method usually
 * copies the shared state into a coroutine, packs the engine call into a job for the blocking pool
 * and wraps the whole in a trace span; single-key reads try the calling thread first. Records that
 * must agree across trees change in one transaction, and hash_links keeps the removal of a hash
 * apart from additions that name it. Variant access times wait in a memory batch, so code that
 * walks, flushes or copies the stored trees drains it first.
 */
#include "repo/glisk/glisk_repo.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/json_read.h"
#include "core/utf8.h"
#include "metrics/metrics.h"
#include "repo/call_metrics.h"
#include "repo/glisk/keys.h"
#include "repo/glisk/walk.h"
#include "stream/stream.h"
#include "sync/sync.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::glisk {
namespace {

using trace::Level;
using Tree = kv::KvTree;
using Tx = kv::KvTxTree;

// How long variant access times wait in memory before they are written together.
constexpr std::chrono::milliseconds kAccessWriteInterval{500};

// ---- errors

RepoError engine_error(const kv::KvError& e) {
  return RepoError(::vex::GliskError(::vex::GliskError::Glisk{DynError(EngineError(e))}));
}
RepoError panicked() { return RepoError(::vex::GliskError(::vex::GliskError::Panic{})); }
RepoError canceled() { return RepoError(RepoError::Canceled{}); }
RepoError utf8_error(std::span<const std::uint8_t> bytes) {
  // Call this only with bytes that fail validation: the validator's answer is dereferenced as the
  // error to report.
  auto bad = utf8::validate(bytes);
  return RepoError(::vex::GliskError(::vex::GliskError::Utf8{DynError(*bad)}));
}
// What a foreign key refuses in PostgreSQL, as the engine's error: "Error in database" to its
// callers, the reason below it.
RepoError link_refused(std::string reason) {
  // The reason is used twice: as it stands, and wrapped as the engine would name the failure. "An
  // alias names the hash" also becomes ForeignKeyViolation("An alias names the hash").
  return engine_error(kv::KvError{reason, "ForeignKeyViolation(\"" + reason + "\")"});
}
// The flag only picks the wrapper of the JSON error: true for the stored details of an identifier,
// false for an upload result.
template <class E>
RepoError json_error(E e, bool details) {
  if (details) return RepoError(::vex::GliskError(::vex::GliskError::Details{DynError(std::move(e))}));
  return RepoError(::vex::GliskError(::vex::GliskError::UploadResult{DynError(std::move(e))}));
}

// ---- the blocking bridge

// How a lost blocking job is reported, and which way it reaches the pool.
enum class Path {
  Spawn,          // "glisk-io" in the caller's span; lost: "Operation panicked"
  SpawnCanceled,  // "glisk-io" in the caller's span; lost: "Panic in blocking operation"
  Framework,      // a plain pool job; lost: "Panic in blocking operation"
};

// Runs `fn` (returning RepoResult<T>) on the blocking pool. Name the lambda before the call
// (see sync/sync.h on g++ 12).
template <class T, class F>
RepoFuture<T> on_pool(Path path, F fn) {
  // The path alone decides what a caller sees when a job is lost, whether the pool refused it or
  // it ended without a result: Spawn gives the panic error, the other two the canceled one.
  auto lost = [path] { return path == Path::Spawn ? panicked() : canceled(); };
  auto once = releasing(std::move(fn));
  // Declared outside the try block so that the join happens after it: the catch is there for a job
  // that could not be started, not for what the job itself returns.
  std::optional<sync::JoinHandle<RepoResult<T>>> job;
  try {
    if (path == Path::Framework) {
      job.emplace(sync::unblock(std::move(once)));
    } else {
      job.emplace(sync::spawn_blocking("glisk-io", std::move(once)));
    }
  } catch (const sync::SpawnError&) {
    co_return Err(lost());
  }
  auto joined = co_await job->join();
  // An empty join means the job left no result. A job that ran to its end, even with an error,
  // carries its own RepoResult, which is passed on unchanged below.
  if (!joined) co_return Err(lost());
  co_return std::move(*joined);
}

template <class T>
RepoFuture<T> traced(trace::Span span, RepoFuture<T> op) {
  return trace::instrument(std::move(span), std::move(op));
}

// Three ways to turn an engine answer into a repository result: unit_or keeps the value, done
// takes the optional error that a transaction returns, and done_of drops the value and keeps only
// success or failure.
template <class T>
RepoResult<T> unit_or(kv::KvResult<T> r) {
  if (!r.ok()) return Err(engine_error(r.error()));
  return RepoResult<T>(std::move(r.value()));
}

RepoResult<void> done(const std::optional<kv::KvError>& e) {
  if (e) return Err(engine_error(*e));
  return {};
}

template <class T>
RepoResult<void> done_of(const kv::KvResult<T>& r) {
  if (!r.ok()) return Err(engine_error(r.error()));
  return {};
}

// A plain function, so that read_key can take its address as the continuation for reads that need
// the stored bytes as they are.
RepoResult<std::optional<std::string>> got(kv::KvResult<std::optional<std::string>> r) {
  if (!r.ok()) return Err(engine_error(r.error()));
  return std::move(r.value());
}

// Reads one key and hands the engine's answer to `then`. The engine answers most reads from
// memory in well under a microsecond, far less than a hand-off to the pool costs, so the read
// runs on the calling thread unless it would have to wait (for the disk or a transaction);
// only then does it go to the pool on the spawn path.
template <class T, class F>
RepoFuture<T> read_key(Tree t, std::string key, F then) {
  try {
    // An empty answer here means only that the read would have to wait. A key that is not in the
    // tree is an answer like any other: an engine result that holds no value, which goes to `then`
    // at once.
    if (auto now = t.try_get(key)) co_return then(std::move(*now));
  } catch (...) {
    co_return Err(panicked());  // as a job lost on the pool
  }
  // The tree, the key and the continuation are moved only here, after the inline attempt has given
  // up, since that attempt still needed all three.
  auto job = [t = std::move(t), key = std::move(key), then = std::move(then)] { return then(t.get(key)); };
  co_return co_await on_pool<T>(Path::Spawn, std::move(job));
}

// Reads one key; a present value is decoded (none when it does not decode).
template <class T>
RepoFuture<std::optional<T>> read_as(Tree t, std::string key, std::optional<T> (*decode)(std::string_view)) {
  VEX_CO_TRY_ASSIGN(std::optional<std::string> v,
                    co_await read_key<std::optional<std::string>>(std::move(t), std::move(key), &got));
  if (!v) co_return std::optional<T>();
  co_return decode(*v);
}

// These four give the parsers the one signature that read_as accepts as a function pointer: a
// string_view in, an optional out. An empty result makes the stored value look absent to the
// caller.
std::optional<DeleteToken> token_of(std::string_view v) { return parse_token_value(v); }
std::optional<Hash> hash_of(std::string_view v) { return Hash::from_ivec(as_span(v)); }
std::optional<Alias> alias_of(std::string_view v) { return parse_alias_value(v); }
std::optional<OrderedHash> ordered_of(std::string_view v) { return parse_ordered_hash_key(v); }

// Stored text, or "Invalid string data in db".
RepoResult<std::optional<std::string>> stored_text(kv::KvResult<std::optional<std::string>> r) {
  // Used for identifiers, which callers treat as text. An absent value passes through as none; a
  // present one that is not UTF-8 fails the read instead of being handed on.
  if (!r.ok()) return Err(engine_error(r.error()));
  std::optional<std::string>& v = r.value();
  if (v && !utf8::is_valid(*v)) return Err(utf8_error(as_span(*v)));
  return std::move(v);
}

// Fixes the error type and its conversion for walk, so that callers can pass the outcome straight
// to VEX_TRY and write only the visitor.
template <class F>
RepoResult<void> scan(kv::KvIter it, F&& f) {
  return walk<RepoError>(std::move(it), engine_error, std::forward<F>(f));
}

// The current value of a transactional step, or the failure that ends the body.
#define VEX_TX(decl, expr)                     \
  auto VEX_CONCAT(tx_, __LINE__) = (expr);     \
  if (!VEX_CONCAT(tx_, __LINE__).ok())         \
    return VEX_CONCAT(tx_, __LINE__).error();  \
  decl = std::move(VEX_CONCAT(tx_, __LINE__).value())

using repo::CallMetrics;

std::string field_of(const Hash& h) { return h.log_form(); }
std::string field_of(const Alias& a) { return a.log_form(); }

std::int64_t unix_now_seconds(const GliskRepo::State& st) {
  // The clock can be replaced through set_queue_clock while pool jobs read it, so both sides take
  // clock_mu. With no clock set, the system time is used.
  std::lock_guard lock(st.clock_mu);
  return st.queue_clock ? st.queue_clock().unix_seconds() : DateTime::now_utc().unix_seconds();
}

std::shared_ptr<sync::Notify> notifier(GliskRepo::State& st, const std::string& queue) {
  {
    // The usual case is a queue that already has its notifier, and a shared lock lets pushes and
    // pops of all queues look theirs up side by side.
    std::shared_lock lock(st.notifier_mu);
    if (auto it = st.queue_notifier.find(queue); it != st.queue_notifier.end()) return it->second;
  }
  std::unique_lock lock(st.notifier_mu);
  // Another caller may have added the queue between the two locks, so the insertion looks again
  // and creates a Notify only when it really added the entry. Replacing that one would strand
  // workers already waiting on it. The null placeholder is filled before the lock is released, so
  // no one sees it.
  auto [it, inserted] = st.queue_notifier.try_emplace(queue, nullptr);
  if (inserted) it->second = std::make_shared<sync::Notify>();
  return it->second;
}

// ---- hash pages

// The keys of a walk, parsed; unparsable keys are passed over.
struct PageWalk {
  kv::KvIter it;
  // True to take pairs from the far end of the range with next_back(), which walks the keys in
  // descending order.
  bool backward;
};

// Builds a page from two walks that start at the same place and go opposite ways. page_walk
// collects up to n hashes, where the nth is not shown but names the start of the next page;
// prev_walk goes up to n keys the other way, and the last one reached starts the previous page. If
// n were 3 and page_walk gave D, C, B, the page would hold D and C, with B as next.
RepoResult<HashPage> page_of(std::optional<PageWalk> prev_walk, PageWalk page_walk,
                               std::optional<OrderedHash> bound, std::size_t limit) {
  const std::uint64_t n = page_reads(limit);
  HashPage page;
  page.limit = limit;
  if (prev_walk) {
    std::size_t counted = 0;
    std::optional<kv::KvResult<kv::Pair>> last;
    while (counted < n) {
      auto item = prev_walk->backward ? prev_walk->it.next_back() : prev_walk->it.next();
      if (!item) break;
      if (item->ok() && !parse_ordered_hash_key(item->value().first)) continue;
      // An error takes a place in the count like a key does, so a walk that keeps failing still
      // ends after n items. It fails the page only if it is the last item kept; a good key after
      // it replaces it.
      ++counted;
      last = std::move(item);
    }
    if (last) {
      if (!last->ok()) return Err(engine_error(last->error()));
      OrderedHash oh = *parse_ordered_hash_key(last->value().first);
      // The walk towards newer entries includes the bound itself. If that is the last key reached,
      // nothing newer exists and prev stays empty.
      if (!bound || !(oh == *bound)) page.prev = oh.hash;
    }
  }
  std::vector<Hash> found;
  while (found.size() < n) {
    auto item = page_walk.backward ? page_walk.it.next_back() : page_walk.it.next();
    if (!item) break;
    if (!item->ok()) return Err(engine_error(item->error()));
    if (auto oh = parse_ordered_hash_key(item->value().first)) found.push_back(oh->hash);
  }
  // Reaching n proves that at least one more entry follows the page. Fewer means the walk ran out,
  // so every hash found is shown and next stays empty.
  if (found.size() == n) {
    page.next = found.back();
    found.pop_back();
  }
  page.hashes = std::move(found);
  return page;
}

// ---- access-time listings

template <class T>
class OlderWalk {
 public:
  using Decode = std::function<std::optional<RepoResult<T>>(const std::string& value)>;
  // The decoder decides what becomes of each entry from its value alone: no result passes over the
  // entry, while a value or an error is handed to the reader of the listing.
  OlderWalk(kv::KvIter it, Decode decode) : it_(std::move(it)), decode_(std::move(decode)) {}

  // Returns the next decoded entry, an error, or nothing at the end. An error does not end the
  // listing by itself: the reader may call again, until kScanErrorLimit errors have come in a row;
  // that last error is still returned, and the call after it reports the end.
  std::optional<RepoResult<T>> next() {
    while (!done_) {
      auto item = it_.next();
      if (!item) return std::nullopt;
      if (!item->ok()) {
        // The walk retries the failed position; past the limit it ends after the error.
        if (++errors_ >= kScanErrorLimit) done_ = true;
        return RepoResult<T>(Err(engine_error(item->error())));
      }
      // A good read clears the count, so the limit applies to consecutive errors and not to errors
      // spread over a long walk.
      errors_ = 0;
      if (auto out = decode_(item->value().second)) return out;
    }
    return std::nullopt;
  }

 private:
  kv::KvIter it_;
  Decode decode_;
  int errors_ = 0;
  bool done_ = false;
};

// Replaces the access time of one key: `value` in the forward tree `t[0]`, and in the inverse
// `t[1]` under `value` what a listing reads back (`named`).
std::optional<kv::KvError> put_access(std::vector<Tx>& t, const std::string& key, const std::string& value,
                                      const std::string& named) {
  // VEX_TX returns the engine error from the enclosing body and otherwise declares the value in
  // the current scope. It expands to several statements and names its temporary by line number, so
  // it needs braces under an if and a line of its own.
  VEX_TX(std::optional<std::string> old, t[0].insert(key, value));
  // The old access value is the key of the old inverse entry. Leaving that entry in place would
  // list the same item twice, once under each time. For a move from T1 to T2, the T1 entry goes
  // and the T2 entry is added below.
  if (old) {
    VEX_TX(auto removed, t[1].remove(*old));
    (void)removed;
  }
  // This must come after the removal: when the same access value is recorded twice, the old and
  // new inverse keys are equal, and the opposite order would delete the entry just written.
  VEX_TX(auto replaced, t[1].insert(value, named));
  (void)replaced;
  return std::nullopt;
}

// Replaces the access times of the keys in a forward tree and its inverse, in one
// transaction; the inverse names each key itself.
RepoResult<void> set_access(const Tree& forward, const Tree& inverse, const AccessBatch::Batch& times) {
  // The whole batch is one transaction, so a failure part way leaves none of its times stored and
  // the same batch can be written again. The body's trees are indexed in the order of the list
  // given to kv::transaction, here t[0] forward and t[1] inverse; the other transactions below
  // follow the same rule.
  auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
    for (const auto& [key, value] : times) {
      if (auto e = put_access(t, key, value, key)) return e;
    }
    return std::nullopt;
  };
  return done(kv::transaction({forward, inverse}, body));
}

// The batch writer of variant access times. The requests that recorded them have long been
// answered, so a failure is logged and the batch tried again later.
bool write_variant_accesses(const GliskRepo::State& st, const AccessBatch::Batch& times) {
  // Nothing may escape from here: the batch calls this on its own thread, where an uncaught
  // exception would end the process. Each failure becomes a log line and a false, which tells the
  // batch that its values are not stored.
  try {
    RepoResult<void> written = set_access(st.variant_access, st.inverse_variant_access, times);
    if (written.has_value()) return true;
    VEX_EVENT(Level::Warn, kTarget, "Failed to write variant access times: {}", written.error().message());
  } catch (const std::exception& e) {
    VEX_EVENT(Level::Warn, kTarget, "Failed to write variant access times: {}", e.what());
  } catch (...) {
    VEX_EVENT(Level::Warn, kTarget, "Failed to write variant access times");
  }
  return false;
}

RepoResult<void> remove_access(const Tree& forward, const Tree& inverse, std::string key) {
  auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
    VEX_TX(std::optional<std::string> old, t[0].remove(key));
    // The forward value is the only way to the inverse entry, so it is removed first and its old
    // value used as the key. An item without an access time is no error and changes nothing.
    if (old) {
      VEX_TX(auto removed, t[1].remove(*old));
      (void)removed;
    }
    return std::nullopt;
  };
  return done(kv::transaction({forward, inverse}, body));
}

std::optional<DateTime> access_time_of(const std::string& value) {
  std::optional<DateTime> t = parse_timestamp(value);
  // The writers always store a timestamp in range: anything else is damaged data.
  if (!t) throw std::runtime_error("access time out of range");
  return t;
}

RepoResult<std::optional<DateTime>> accessed_at(const Tree& forward, const std::string& key) {
  auto r = forward.get(key);
  if (!r.ok()) return Err(engine_error(r.error()));
  if (!r.value()) return std::optional<DateTime>();
  // Damaged data throws here. The callers run this as a pool job, so they see the error of a lost
  // job instead of a wrong time.
  return access_time_of(*r.value());
}

}  // namespace

// ---- open

Result<kv::KvDb, ::vex::GliskError> open_database(const std::filesystem::path& path,
                                                  std::uint64_t cache_capacity) {
  // The database lives in a version directory below the given path: both "/data" and "/data/" open
  // "/data/v0.5.0". The export opens its target through the same function, so a copy has the same
  // layout as a live database.
  std::string dir = path.string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += "v0.5.0";
  auto db = kv::KvDb::open(dir, cache_capacity);
  if (!db.ok()) return Err(::vex::GliskError(::vex::GliskError::Glisk{DynError(EngineError(db.error()))}));
  return std::move(db.value());
}

Result<std::shared_ptr<GliskRepo>, DynError> GliskRepo::build(const std::filesystem::path& path,
                                                              std::uint64_t cache_capacity,
                                                              const std::filesystem::path& export_path) {
  auto span = VEX_SPAN(Level::Info, kTarget, "build", {"path", path.string()},
                       {"cache_capacity", cache_capacity}, {"export_path", export_path.string()});
  auto entered = span.enter();
  // The engine stops the process below this, before anything is created.
  constexpr std::uint64_t kLeastCacheCapacity = 256;
  if (cache_capacity < kLeastCacheCapacity)
    return Err(DynError::msg(fmt::format("invalid value: {}, expected at least {} bytes for key `repo.cache_capacity`",
                                         cache_capacity, kLeastCacheCapacity)));
  auto db = open_database(path, cache_capacity);
  if (!db) return Err(DynError(RepoError(std::move(db.error()))));
  auto st = std::make_shared<State>(std::move(*db));
  // Pairs each tree member with its stored name. The names are part of the data on disk: a changed
  // name opens another tree and leaves the old records unseen. A new tree member needs an entry
  // here, or it is never opened.
  const std::pair<kv::KvTree State::*, const char*> trees[] = {
      {&State::healthz, "vexilo-healthz-tree"},
      {&State::settings, "vexilo-settings-tree"},
      {&State::identifier_details, "vexilo-identifier-details-tree"},
      {&State::hashes, "vexilo-hashes-tree"},
      {&State::hashes_inverse, "vexilo-hashes-inverse-tree"},
      {&State::hash_aliases, "vexilo-hash-aliases-tree"},
      {&State::hash_identifiers, "vexilo-hash-identifiers-tree"},
      {&State::hash_variant_identifiers, "vexilo-hash-variant-identifiers-tree"},
      {&State::hash_motion_identifiers, "vexilo-hash-motion-identifiers-tree"},
      {&State::aliases, "vexilo-aliases-tree"},
      {&State::alias_hashes, "vexilo-alias-hashes-tree"},
      {&State::alias_delete_tokens, "vexilo-alias-delete-tokens-tree"},
      {&State::queue, "vexilo-queue-tree"},
      {&State::job_state, "vexilo-job-state-tree"},
      {&State::alias_access, "vexilo-alias-access-tree"},
      {&State::inverse_alias_access, "vexilo-inverse-alias-access-tree"},
      {&State::variant_access, "vexilo-variant-access-tree"},
      {&State::inverse_variant_access, "vexilo-inverse-variant-access-tree"},
      {&State::proxy, "vexilo-proxy-tree"},
      {&State::inverse_proxy, "vexilo-inverse-proxy-tree"},
      {&State::uploads, "vexilo-uploads-tree"},
      {&State::migration_identifiers, "vexilo-migration-identifiers-tree"},
  };
  // The first tree that cannot be opened ends the build. The state is still held only by st, so
  // the database goes with it.
  for (const auto& [member, name] : trees) {
    auto t = st->db.open_tree(name);
    if (!t.ok()) return Err(DynError(EngineError(t.error())));
    (*st).*member = std::move(t.value());
  }
  st->cache_capacity = cache_capacity;
  st->export_path = export_path;
  // Made last, because its thread may call the writer, which uses the access trees. The writer
  // holds a plain pointer: the state owns the batch, so a shared pointer back to the state would
  // form a cycle and neither would be freed. The batch's destructor writes what is left through
  // the same pointer, so the trees must outlive the batch.
  st->variant_accesses = std::make_unique<AccessBatch>(
      [raw = st.get()](const AccessBatch::Batch& times) { return write_variant_accesses(*raw, times); }, kAccessWriteInterval);
  return std::make_shared<GliskRepo>(std::move(st));
}

// Sets the time source for claims, heartbeats and the check for stale claims; an empty clock
// brings back the system time. The ids made by push take the system time in either case.
void GliskRepo::set_queue_clock(Clock clock) const {
  std::lock_guard lock(st_->clock_mu);
  st_->queue_clock = std::move(clock);
}

RepoFuture<void> GliskRepo::health_check() const {
  auto st = st_;
  // Gives each check a different value to write, so that a check is a real change to the tree and
  // not the same bytes again.
  std::uint64_t n = st->healthz_count.fetch_add(1);
  std::string value;
  // Stores the counter as eight bytes, highest first: 258 becomes six zero bytes, then 1, then 2.
  for (int i = 7; i >= 0; --i) value.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  auto write = [t = st->healthz, value] { return done_of(t.insert("healthz", value)); };
  VEX_CO_TRY(co_await on_pool<void>(Path::Spawn, std::move(write)));
  auto flush = [t = st->healthz] { return done_of(t.flush()); };
  VEX_CO_TRY(co_await on_pool<void>(Path::Spawn, std::move(flush)));
  // Tests that the read succeeds, not what it returns: done_of drops the value, which another
  // check running at the same time may have replaced. Each of the three steps runs only if the one
  // before it succeeded.
  auto read = [t = st->healthz] { return done_of(t.get("healthz")); };
  co_return co_await on_pool<void>(Path::Spawn, std::move(read));
}

RepoFuture<void> GliskRepo::flush() const {
  auto st = st_;
  auto flush = [st] {
    // Access times still in memory are written before the flush starts, so that it does not run
    // ahead of them. The drain may block on a write, which is why it is part of the pool job.
    if (st->variant_accesses) st->variant_accesses->drain();
    return done_of(st->healthz.flush());
  };
  co_return co_await on_pool<void>(Path::Spawn, std::move(flush));
}

// ---- uploads

RepoFuture<UploadId> GliskRepo::create_upload() const {
  // The coroutine takes what it needs as parameters, and its lambda captures nothing. Parameters
  // are moved or copied into the coroutine frame, while captures live in the lambda object, which
  // is gone once the enclosing method returns. The same form is used throughout, and a capture
  // added to an op would dangle.
  auto op = [](std::shared_ptr<State> st) -> RepoFuture<UploadId> {
    UploadId id = UploadId::generate();
    // "1" marks an upload that has no outcome yet. wait() keeps waiting while it reads that value,
    // complete_upload() replaces it with JSON, and claim() removes the key.
    auto job = [t = st->uploads, k = uuid_bytes(id.id)] { return done_of(t.insert(k, "1")); };
    VEX_CO_TRY(co_await on_pool<void>(Path::Spawn, std::move(job)));
    co_return id;
  };
  return traced(VEX_SPAN(Level::Trace, kTarget, "create_upload"), op(st_));
}

namespace {
RepoResult<UploadResult> decode_upload(const std::string& value) {
  auto inner = InnerUploadResult::from_json_text(value);
  if (!inner) return Err(json_error(std::move(inner.error()), false));
  return UploadResult::from_inner(*inner);
}

// Waits for the watch's next event without holding a thread.
boost::asio::awaitable<kv::KvWatch::Poll> next_event(kv::KvWatch& watch) {
  // The callback shares ownership of the Notify, so a wake-up that arrives after the waiting
  // coroutine was dropped still finds it alive.
  auto wake = std::make_shared<sync::Notify>();
  for (;;) {
    // Polling hands over the callback as well as asking for an event. A wake-up only says that it
    // is worth asking again, so the loop polls once more instead of assuming that an event is
    // there.
    kv::KvWatch::Poll p = watch.poll([wake] { wake->notify_one(); });
    if (p.ready) co_return p;
    co_await wake->notified();
  }
}
}  // namespace

RepoFuture<UploadResult> GliskRepo::wait(UploadId upload_id) const {
  auto op = [](std::shared_ptr<State> st, UploadId id) -> RepoFuture<UploadResult> {
    // Records "false" for the wait however it ends, also when the coroutine is dropped, unless
    // complete() is reached below.
    CallMetrics guard("vexilo.upload.wait", "vexilo.upload.wait.duration");
    const std::string key = uuid_bytes(id.id);
    // The watch comes first, so an outcome written after the read still arrives.
    kv::KvWatch watch = st->uploads.watch_prefix(key);
    auto read = [t = st->uploads, key] { return got(t.get(key)); };
    VEX_CO_TRY_ASSIGN(std::optional<std::string> value, co_await on_pool<std::optional<std::string>>(Path::Spawn, std::move(read)));
    // No key means that the upload was claimed before, or that the id was never created; the two
    // cannot be told apart here.
    if (!value) co_return Err(RepoError(RepoError::AlreadyClaimed{}));
    // Follows the key until it holds something other than the pending mark. If the first read
    // gives "1", an insert event with JSON ends the loop and is decoded, a removal ends the wait
    // as already claimed, and another "1" just waits on.
    while (*value == "1") {
      kv::KvWatch::Poll p = co_await next_event(watch);
      // Ready without an event means that the watch will deliver nothing more, so waiting on would
      // never end.
      if (!p.event) co_return Err(canceled());
      if (!p.event->insert) co_return Err(RepoError(RepoError::AlreadyClaimed{}));
      *value = std::move(p.event->value);
    }
    auto decoded = decode_upload(*value);
    // Only an outcome that could be read counts as completed. A stored value that does not decode
    // is returned as an error and measured as a failed wait.
    if (decoded) guard.complete();
    co_return decoded;
  };
  return traced(VEX_SPAN(Level::Info, kTarget, "wait", {"upload_id", upload_id.to_string()}), op(st_, upload_id));
}

RepoFuture<void> GliskRepo::claim(UploadId upload_id) const {
  auto op = [](std::shared_ptr<State> st, UploadId id) -> RepoFuture<void> {
    // Removing the key is the whole claim. It is also what a wait() still watching the key sees as
    // its removal event. The old value is dropped, so the caller is not told whether there was
    // one.
    auto job = [t = st->uploads, k = uuid_bytes(id.id)] { return done_of(t.remove(k)); };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  return traced(VEX_SPAN(Level::Trace, kTarget, "claim", {"upload_id", upload_id.to_string()}), op(st_, upload_id));
}

RepoFuture<void> GliskRepo::complete_upload(UploadId upload_id, UploadResult upload_result) const {
  auto op = [](std::shared_ptr<State> st, UploadId id, UploadResult result) -> RepoFuture<void> {
    // The JSON takes the place of the pending mark under the same key, and this one insert is the
    // event that wakes wait().
    std::string text = result.to_inner().to_json().dump();
    auto job = [t = st->uploads, k = uuid_bytes(id.id), text = std::move(text)] { return done_of(t.insert(k, text)); };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  return traced(VEX_SPAN(Level::Trace, kTarget, "complete_upload", {"upload_id", upload_id.to_string()}),
                op(st_, upload_id, std::move(upload_result)));
}

// ---- settings

RepoFuture<void> GliskRepo::set(std::string key, SettingValue value) const {
  auto op = [](std::shared_ptr<State> st, std::string key, SettingValue value) -> RepoFuture<void> {
    auto job = [t = st->settings, key, v = value.to_string()] { return done_of(t.insert(key, v)); };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "set", {"self", "GliskRepo"}, {"key", key});
  return traced(std::move(span), op(st_, std::move(key), std::move(value)));
}

RepoFuture<std::optional<SettingValue>> GliskRepo::get(std::string key) const {
  auto op = [](std::shared_ptr<State> st, std::string key) -> RepoFuture<std::optional<SettingValue>> {
    VEX_CO_TRY_ASSIGN(std::optional<std::string> v,
                      co_await read_key<std::optional<std::string>>(st->settings, std::move(key), &got));
    if (!v) co_return std::optional<SettingValue>();
    // A setting is handed back as the bytes that were stored, with no check that they are text,
    // unlike identifiers, which go through stored_text.
    co_return std::optional<SettingValue>(Bytes::from_string(std::move(*v)));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "get", {"key", key});
  return traced(std::move(span), op(st_, std::move(key)));
}

RepoFuture<void> GliskRepo::remove(std::string key) const {
  auto op = [](std::shared_ptr<State> st, std::string key) -> RepoFuture<void> {
    auto job = [t = st->settings, key] { return done_of(t.remove(key)); };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "remove", {"key", key});
  return traced(std::move(span), op(st_, std::move(key)));
}

// ---- details

RepoFuture<void> GliskRepo::relate_details(Identifier identifier, Details details) const {
  auto op = [](std::shared_ptr<State> st, Identifier id, Details details) -> RepoFuture<void> {
    auto text = details.inner.to_json_text();
    // Encoding comes before the job is made, so details that cannot be encoded fail the call
    // without touching the stored ones.
    if (!text) co_return Err(json_error(std::move(text.error()), true));
    auto job = [t = st->identifier_details, id, v = std::move(*text)] { return done_of(t.insert(id, v)); };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "relate_details", {"identifier", identifier});
  return traced(std::move(span), op(st_, std::move(identifier), std::move(details)));
}

RepoFuture<std::optional<Details>> GliskRepo::details(Identifier identifier) const {
  auto op = [](std::shared_ptr<State> st, Identifier id) -> RepoFuture<std::optional<Details>> {
    VEX_CO_TRY_ASSIGN(std::optional<std::string> v,
                      co_await read_key<std::optional<std::string>>(st->identifier_details, std::move(id), &got));
    if (!v) co_return std::optional<Details>();
    auto inner = DetailsInner::from_json_text(*v);
    // Details that are present but do not decode are an error here, while read_as would report
    // them as absent. An empty result therefore means that no details are stored.
    if (!inner) co_return Err(json_error(std::move(inner.error()), true));
    co_return std::optional<Details>(Details(std::move(*inner)));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "details", {"identifier", identifier});
  return traced(std::move(span), op(st_, std::move(identifier)));
}

RepoFuture<void> GliskRepo::cleanup_details(Identifier identifier) const {
  auto op = [](std::shared_ptr<State> st, Identifier id) -> RepoFuture<void> {
    auto job = [t = st->identifier_details, id] { return done_of(t.remove(id)); };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "cleanup_details", {"identifier", identifier});
  return traced(std::move(span), op(st_, std::move(identifier)));
}

// ---- records that name a hash

namespace {

// Adds what `insert` writes, in one transaction over `trees` (the tree of `key` first) and the
// hash records, when `key` is free and the hash is recorded: no alias or variant ever names a
// hash without a record. Holding hash_links shared keeps a removal of the hash, which looks at
// the hash's names first, off until this has landed.
template <class AlreadyExists>
RepoResult<Created<AlreadyExists>> link_to_recorded_hash(
    const GliskRepo::State& st, std::vector<kv::KvTree> trees, const std::string& key, const std::string& hash,
    const std::function<std::optional<kv::KvError>(std::vector<Tx>&)>& insert) {
  bool exists = false, unrecorded = false;
  // The hash tree is appended after the caller's trees, so its index is the number of trees passed
  // in: 4 for an alias, 1 for a variant. The caller's own indexes stay as they were.
  const std::size_t hashes = trees.size();
  trees.push_back(st.hashes);
  auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
    VEX_TX(std::optional<std::string> present, t[0].get(key));
    // The flags are assigned afresh whenever the body runs, so they describe its latest run.
    // Ending without an error but with a flag set means that nothing was written, and the flags
    // are turned into results after the transaction.
    exists = present.has_value();
    if (exists) return std::nullopt;
    VEX_TX(std::optional<std::string> recorded, t[hashes].get(hash));
    unrecorded = !recorded.has_value();
    if (unrecorded) return std::nullopt;
    return insert(t);
  };
  {
    // Additions share the lock and do not hold each other up; only a removal of a hash takes it
    // exclusively. It is released before the results are made.
    std::shared_lock adding(st.hash_links);
    VEX_TRY(done(kv::transaction(trees, body)));
  }
  // The two refusals come back at different levels. A taken key is a normal answer, so it is a
  // successful repository result with AlreadyExists inside; a hash without a record is a
  // repository error.
  if (exists) return Created<AlreadyExists>(Err(AlreadyExists{}));
  if (unrecorded) return Err(link_refused("The hash has no record"));
  return Created<AlreadyExists>();
}

}  // namespace

// ---- aliases

RepoFuture<Created<AliasAlreadyExists>> GliskRepo::create_alias(Alias alias, DeleteToken delete_token,
                                                                Hash hash) const {
  auto op = [](std::shared_ptr<State> st, Alias alias, DeleteToken token,
               Hash hash) -> RepoFuture<Created<AliasAlreadyExists>> {
    // Keyed by the alias bytes, valued by the alias value (see keys.h).
    std::string a = alias_bytes(alias), av = alias_value(alias), h = hash_bytes(hash), ha = h + a;
    std::string tok = token_value(token);
    auto job = [st, a, av, h, ha, tok]() -> RepoResult<Created<AliasAlreadyExists>> {
      auto insert = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
        VEX_TX(auto r0, t[0].insert(a, av));
        VEX_TX(auto r1, t[1].insert(a, h));
        // The key is the hash followed by the alias, so the aliases of one hash lie together and a
        // scan by the hash's bytes finds them.
        VEX_TX(auto r2, t[2].insert(ha, av));
        VEX_TX(auto r3, t[3].insert(a, tok));
        (void)r0, (void)r1, (void)r2, (void)r3;
        return std::nullopt;
      };
      // The order of this list gives t[0] to t[3] in the body above. The tree of the alias itself
      // comes first, since its key is the one tested for being free.
      return link_to_recorded_hash<AliasAlreadyExists>(
          *st, {st->aliases, st->alias_hashes, st->hash_aliases, st->alias_delete_tokens}, a, h, insert);
    };
    co_return co_await on_pool<Created<AliasAlreadyExists>>(Path::Framework, std::move(job));
  };
  // The delete token is a secret: it is not recorded.
  auto span = VEX_SPAN(Level::Trace, kTarget, "create_alias", {"alias", field_of(alias)}, {"hash", field_of(hash)});
  return traced(std::move(span), op(st_, std::move(alias), std::move(delete_token), std::move(hash)));
}

RepoFuture<std::optional<DeleteToken>> GliskRepo::delete_token(Alias alias) const {
  auto span = VEX_SPAN(Level::Trace, kTarget, "delete_token", {"alias", field_of(alias)});
  return traced(std::move(span), read_as<DeleteToken>(st_->alias_delete_tokens, alias_bytes(alias), &token_of));
}

RepoFuture<std::optional<Hash>> GliskRepo::hash(Alias alias) const {
  auto span = VEX_SPAN(Level::Trace, kTarget, "hash", {"alias", field_of(alias)});
  return traced(std::move(span), read_as<Hash>(st_->alias_hashes, alias_bytes(alias), &hash_of));
}

RepoFuture<std::vector<Alias>> GliskRepo::aliases_for_hash(Hash hash) const {
  auto op = [](std::shared_ptr<State> st, Hash hash) -> RepoFuture<std::vector<Alias>> {
    auto job = [t = st->hash_aliases, h = hash_bytes(hash)]() -> RepoResult<std::vector<Alias>> {
      std::vector<Alias> out;
      VEX_TRY(scan(t.scan_prefix(h), [&](const kv::Pair& p) {
        // An entry whose value does not parse as an alias is left out without failing the list.
        if (auto a = alias_of(p.second)) out.push_back(std::move(*a));
      }));
      return out;
    };
    co_return co_await on_pool<std::vector<Alias>>(Path::Spawn, std::move(job));
  };
  return traced(VEX_SPAN(Level::Info, kTarget, "aliases_for_hash"), op(st_, std::move(hash)));
}

namespace {
// Removes the alias's records from the transaction's trees `t[first]` on: aliases,
// alias_hashes, hash_aliases, alias_delete_tokens.
std::optional<kv::KvError> remove_alias_records(std::vector<Tx>& t, std::size_t first, const std::string& a) {
  VEX_TX(auto r0, t[first].remove(a));
  // This removal yields the hash that the alias named, which is needed to build the key in
  // hash_aliases, where the hash comes first. An alias without a hash record has no such entry to
  // look for, and its other records are removed all the same.
  VEX_TX(std::optional<std::string> old_hash, t[first + 1].remove(a));
  if (old_hash) {
    VEX_TX(auto r2, t[first + 2].remove(*old_hash + a));
    (void)r2;
  }
  VEX_TX(auto r3, t[first + 3].remove(a));
  (void)r0, (void)r3;
  return std::nullopt;
}
}  // namespace

RepoFuture<void> GliskRepo::cleanup_alias(Alias alias) const {
  auto op = [](std::shared_ptr<State> st, Alias alias) -> RepoFuture<void> {
    auto job = [st, a = alias_bytes(alias)]() -> RepoResult<void> {
      // Here the four alias trees are the whole list, so they start at index 0;
      // cleanup_unnamed_hash has them after five others.
      auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> { return remove_alias_records(t, 0, a); };
      return done(kv::transaction({st->aliases, st->alias_hashes, st->hash_aliases, st->alias_delete_tokens}, body));
    };
    co_return co_await on_pool<void>(Path::Framework, std::move(job));
  };
  auto span = VEX_SPAN(Level::Info, kTarget, "cleanup_alias", {"alias", field_of(alias)});
  return traced(std::move(span), op(st_, std::move(alias)));
}

// ---- job queue

JobPayload redact_tokens(JobPayload job) {
  // Works on a copy and descends through objects and arrays at any depth.
  // {"token":"x","list":[{"token":1}]} becomes
  // {"token":"[redacted]","list":[{"token":"[redacted]"}]}: the value's type does not matter, only
  // the exact key "token".
  if (job.is_object()) {
    for (auto it = job.begin(); it != job.end(); ++it) {
      if (it.key() == "token") {
        it.value() = "[redacted]";
      } else {
        it.value() = redact_tokens(std::move(it.value()));
      }
    }
  } else if (job.is_array()) {
    for (auto& v : job) v = redact_tokens(std::move(v));
  }
  return job;
}

RepoFuture<JobId> GliskRepo::push(std::string queue_name, JobPayload job) const {
  auto op = [](std::shared_ptr<State> st, std::string queue, JobPayload job) -> RepoFuture<JobId> {
    // No histogram is given, so a push is counted but not timed.
    CallMetrics guard("vexilo.queue.push", nullptr, queue);
    // The id is made from the time in milliseconds: 1700000000 seconds and 250000000 nanoseconds
    // give 1700000000250. A version 7 UUID starts with that time, so the keys of one queue sort by
    // the time of their push and pop meets the oldest job first.
    JobId id{new_v7(DateTime::now_utc().unix_seconds() * 1000 +
                    DateTime::now_utc().nanosecond() / 1'000'000)};
    std::string text;
    try {
      text = job.dump();
    } catch (const nlohmann::json::exception& e) {
      co_return Err(RepoError(::vex::GliskError(::vex::GliskError::Job{DynError::msg(e.what())})));
    }
    auto work = [st, k = job_key(queue, id.id), text = std::move(text)]() -> RepoResult<void> {
      // Payload and state are written together, because pop claims by the state and then reads the
      // payload under the same key. A state visible on its own could be claimed with nothing to
      // run.
      auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
        VEX_TX(auto r0, t[0].insert(k, text));
        VEX_TX(auto r1, t[1].insert(k, std::string(kPendingJob)));
        (void)r0, (void)r1;
        return std::nullopt;
      };
      return done(kv::transaction({st->queue, st->job_state}, body));
    };
    VEX_CO_TRY(co_await on_pool<void>(Path::SpawnCanceled, std::move(work)));
    // Sent only after the transaction has landed: a worker woken earlier could look, find nothing
    // and wait again. One notification is enough, since one job was added.
    notifier(*st, queue)->notify_one();
    guard.complete();
    co_return id;
  };
  // The span gets a redacted copy of the payload; the job that is stored keeps its tokens.
  auto span = VEX_SPAN(Level::Info, kTarget, "push", {"queue_name", queue_name}, {"job", redact_tokens(job).dump()});
  return traced(std::move(span), op(st_, std::move(queue_name), std::move(job)));
}

namespace {
// What one pass over a queue found: the job it claimed, or whether a job stays claimed by a
// holder that may be gone (a process killed while it ran the job), whose claim goes stale
// with no push to say so.
struct PopPass {
  std::optional<std::pair<JobId, JobPayload>> found;
  // When the earliest claim held by another goes stale (unix seconds), if one is held.
  std::optional<std::int64_t> next_stale;
};

// One pass over a queue's job states: claims the oldest claimable job for the worker.
RepoResult<PopPass> pop_pass(std::shared_ptr<GliskRepo::State> st, const std::string& queue, const Uuid& worker,
                             std::int64_t reference) {
  using Out = PopPass;
  // Keeps the earliest moment at which a claim passed over in this pass may be taken over. pop
  // uses it to decide how long to sleep.
  std::optional<std::int64_t> next_stale;
  kv::KvIter it = st->job_state.scan_prefix(queue);
  int errors = 0;
  while (auto item = it.next()) {
    if (!item->ok()) {
      // A failed read is tried again by going on with the walk; only kScanErrorLimit failures in a
      // row end the pass with the error.
      if (++errors >= kScanErrorLimit) return Err(engine_error(item->error()));
      continue;
    }
    errors = 0;
    const auto& [key, state] = item->value();
    // A state without a claim time is a job that no one holds, and it goes straight on to the
    // claim below.
    if (auto claimed_at = job_claim_seconds(state)) {
      // The writers always store a time in range: anything else is damaged data.
      if (!representable_unix_seconds(*claimed_at)) throw std::runtime_error("claim time out of range");
      // The claim holds as long as this sum lies after the pass's start. A claim made
      // kStaleClaimSeconds before the reference gives a sum equal to it and is already open to a
      // takeover.
      if (*claimed_at + kStaleClaimSeconds > reference) {  // the holder is alive, or was lately
        next_stale = std::min(next_stale.value_or(INT64_MAX), *claimed_at + kStaleClaimSeconds);
        continue;
      }
    }
    // The claim is stamped with the present time and not with the pass's reference, so that a slow
    // walk does not shorten the time the worker has before its first heartbeat.
    std::string running = running_job_state(unix_now_seconds(*st), worker);
    // Writes only if the state is still the one this pass read. Of two workers that saw the same
    // job as free, one swap succeeds and the other worker goes on to the next job, so neither
    // needs a lock around the pass.
    auto swapped = st->job_state.compare_and_swap(key, state, running);
    if (!swapped.ok()) return Err(engine_error(swapped.error()));
    if (!swapped.value()) {
      VEX_EVENT(Level::Debug, kTarget, "Contested");
      continue;
    }
    // A job key is the queue's name followed by the 16 bytes of the id. For a name of seven bytes
    // the key has 23, and the id starts at offset 7.
    if (key.size() != queue.size() + 16) throw std::runtime_error("job key of the wrong length");
    Uuid::Bytes id_bytes{};
    std::copy(key.begin() + static_cast<std::ptrdiff_t>(queue.size()), key.end(), id_bytes.begin());
    JobId id{Uuid(id_bytes)};
    // The claim has landed by now and is not undone: an error from here on leaves the job held in
    // this worker's name until the claim goes stale.
    auto job = st->queue.get(key);
    if (!job.ok()) return Err(engine_error(job.error()));
    if (!job.value()) return Out{std::nullopt, next_stale};
    auto parsed = json_read::parse(*job.value());
    if (!parsed) return Err(RepoError(::vex::GliskError(::vex::GliskError::Job{DynError(std::move(parsed.error()))})));
    return Out{std::make_pair(id, JobPayload(std::move(*parsed))), next_stale};
  }
  return Out{std::nullopt, next_stale};
}
}  // namespace

RepoFuture<std::pair<JobId, JobPayload>> GliskRepo::pop(std::string queue_name, WorkerId worker_id) const {
  auto op = [](std::shared_ptr<State> st, std::string queue, WorkerId worker) -> RepoFuture<std::pair<JobId, JobPayload>> {
    CallMetrics guard("vexilo.queue.pop", "vexilo.queue.pop.duration", queue);
    for (;;) {
      // Each pass measures the claims against the time it starts: one that was alive at the
      // last pass may be stale now.
      const std::int64_t reference = unix_now_seconds(*st);
      // Everything is captured by copy, because the pass runs on a pool thread and the loop may
      // need the same values for another pass.
      auto pass = [st, queue, worker, reference] { return pop_pass(st, queue, worker, reference); };
      VEX_CO_TRY_ASSIGN(PopPass p, co_await on_pool<PopPass>(Path::SpawnCanceled, std::move(pass)));
      if (p.found) {
        // The span starts with an empty job_id, since the job is not known until a pass has
        // claimed one.
        trace::Span::current().record("job_id", p.found->first.to_string());
        guard.complete();
        co_return std::move(*p.found);
      }
      auto n = notifier(*st, queue);
      // With no claim held by another worker, only a push can bring work, so no timer is needed.
      if (!p.next_stale) {
        co_await n->notified();
        continue;
      }
      // A claimed job is taken over once its claim is stale, and nothing pushes then: the pass
      // is made again when the earliest held claim may have gone stale (a heartbeat may have
      // renewed it), or at once on a push.
      using namespace boost::asio::experimental::awaitable_operators;
      // With a reference of 1000 and the earliest claim going stale at 1012, the timer runs for 12
      // seconds. The floor of one second keeps the loop from spinning.
      boost::asio::steady_timer recheck(co_await boost::asio::this_coro::executor,
                                        std::chrono::seconds(std::max<std::int64_t>(1, *p.next_stale - reference)));
      // The first of the two to finish ends the wait and cancels the other. Which one it was does
      // not matter, as both lead to a new pass with a fresh reference time.
      co_await (n->notified() || recheck.async_wait(boost::asio::use_awaitable));
    }
  };
  auto span = VEX_SPAN(Level::Info, kTarget, "pop", {"queue_name", queue_name}, {"job_id", ""});
  return traced(std::move(span), op(st_, std::move(queue_name), worker_id));
}

RepoFuture<void> GliskRepo::heartbeat(std::string queue_name, WorkerId worker_id, JobId job_id) const {
  auto op = [](std::shared_ptr<State> st, std::string queue, WorkerId worker, JobId id) -> RepoFuture<void> {
    auto job = [st, k = job_key(queue, id.id), worker]() -> RepoResult<void> {
      auto cur = st->job_state.get(k);
      if (!cur.ok()) return Err(engine_error(cur.error()));
      // A missing state means that the job was completed. Success without a write lets a late
      // heartbeat pass and does not bring the finished job back.
      if (!cur.value()) return {};
      // Renews the claim only over the state just read. If the job was completed or its state
      // changed in between, the swap fails and the caller gets a conflict instead of overwriting
      // the newer state.
      auto swapped = st->job_state.compare_and_swap(k, cur.value(), running_job_state(unix_now_seconds(*st), worker));
      if (!swapped.ok()) return Err(engine_error(swapped.error()));
      if (!swapped.value()) return Err(RepoError(::vex::GliskError(::vex::GliskError::Conflict{})));
      return {};
    };
    co_return co_await on_pool<void>(Path::SpawnCanceled, std::move(job));
  };
  auto span = VEX_SPAN(Level::Info, kTarget, "heartbeat", {"queue_name", queue_name}, {"job_id", job_id.to_string()});
  return traced(std::move(span), op(st_, std::move(queue_name), worker_id, job_id));
}

RepoFuture<void> GliskRepo::complete_job(std::string queue_name, WorkerId, JobId job_id) const {
  auto op = [](std::shared_ptr<State> st, std::string queue, JobId id) -> RepoFuture<void> {
    auto job = [st, k = job_key(queue, id.id)]() -> RepoResult<void> {
      // Both records go in one transaction, so a pass never finds a claimable state whose payload
      // has already been removed by a completion.
      auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
        VEX_TX(auto r0, t[0].remove(k));
        VEX_TX(auto r1, t[1].remove(k));
        (void)r0, (void)r1;
        return std::nullopt;
      };
      return done(kv::transaction({st->queue, st->job_state}, body));
    };
    co_return co_await on_pool<void>(Path::SpawnCanceled, std::move(job));
  };
  auto span = VEX_SPAN(Level::Info, kTarget, "complete_job", {"queue_name", queue_name}, {"job_id", job_id.to_string()});
  return traced(std::move(span), op(st_, std::move(queue_name), job_id));
}

// ---- hashes

RepoFuture<std::uint64_t> GliskRepo::size() const {
  auto op = [](std::shared_ptr<State> st) -> RepoFuture<std::uint64_t> {
    auto job = [t = st->hashes] { return unit_or(t.len()); };
    co_return co_await on_pool<std::uint64_t>(Path::Spawn, std::move(job));
  };
  return op(st_);
}

RepoFuture<Created<HashAlreadyExists>> GliskRepo::create_hash_with_timestamp(Hash hash, Identifier identifier,
                                                                             DateTime timestamp) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, Identifier identifier,
               DateTime timestamp) -> RepoFuture<Created<HashAlreadyExists>> {
    auto job = [st, h = hash_bytes(hash), k = ordered_hash_key(timestamp, hash),
                i = std::move(identifier)]() -> RepoResult<Created<HashAlreadyExists>> {
      bool exists = false;
      auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
        VEX_TX(std::optional<std::string> present, t[0].get(h));
        exists = present.has_value();
        if (exists) return std::nullopt;
        // `hashes` leads from a hash to its ordered key, made of the timestamp and the hash, and
        // `hashes_inverse` leads from that key back. The first lets bound() and the removals find
        // an entry's place, the second lets pages walk in time order. The identifier lands in the
        // same transaction, so a new hash never appears without its file.
        VEX_TX(auto r0, t[0].insert(h, k));
        VEX_TX(auto r1, t[1].insert(k, h));
        VEX_TX(auto r2, t[2].insert(h, i));
        (void)r0, (void)r1, (void)r2;
        return std::nullopt;
      };
      VEX_TRY(done(kv::transaction({st->hashes, st->hashes_inverse, st->hash_identifiers}, body)));
      // As with aliases, a hash that is already there is a successful call with the refusal
      // inside, and its timestamp and identifier are left as they were.
      if (exists) return Created<HashAlreadyExists>(Err(HashAlreadyExists{}));
      return Created<HashAlreadyExists>();
    };
    co_return co_await on_pool<Created<HashAlreadyExists>>(Path::Framework, std::move(job));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "create_hash_with_timestamp", {"hash", field_of(hash)},
                       {"identifier", identifier}, {"timestamp", timestamp.to_rfc3339().value_or("")});
  return traced(std::move(span), op(st_, std::move(hash), std::move(identifier), timestamp));
}

RepoFuture<void> GliskRepo::update_identifier(Hash hash, Identifier identifier) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, Identifier identifier) -> RepoFuture<void> {
    auto job = [t = st->hash_identifiers, h = hash_bytes(hash), identifier] { return done_of(t.insert(h, identifier)); };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  return op(st_, std::move(hash), std::move(identifier));
}

RepoFuture<std::optional<Identifier>> GliskRepo::identifier(Hash hash) const {
  auto op = [](std::shared_ptr<State> st, Hash hash) -> RepoFuture<std::optional<Identifier>> {
    co_return co_await read_key<std::optional<Identifier>>(st->hash_identifiers, hash_bytes(hash), &stored_text);
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "identifier", {"hash", field_of(hash)});
  return traced(std::move(span), op(st_, std::move(hash)));
}

RepoFuture<std::optional<OrderedHash>> GliskRepo::bound(Hash hash) const {
  // The value stored for a hash is its ordered key, so decoding it gives the very position that
  // hashes_ordered takes as its bound.
  return read_as<OrderedHash>(st_->hashes, hash_bytes(hash), &ordered_of);
}

RepoFuture<HashPage> GliskRepo::hashes_ordered(std::optional<OrderedHash> bound, std::size_t limit) const {
  auto op = [](std::shared_ptr<State> st, std::optional<OrderedHash> bound, std::size_t limit) -> RepoFuture<HashPage> {
    auto job = [t = st->hashes_inverse, bound, limit]() -> RepoResult<HashPage> {
      // Without a bound the page starts at the newest entry and walks back in time; nothing can
      // come before it, so no walk for a previous page is made.
      if (!bound) {
        return page_of(std::nullopt, PageWalk{t.range(kv::KvBound::unbounded(), kv::KvBound::unbounded()), true},
                         std::nullopt, limit);
      }
      std::string k = ordered_hash_key(bound->timestamp, bound->hash);
      // Both ranges include the bound, so it is the first entry of its own page. For A, B, C, D
      // from old to new, with C as the bound and n of 2, the page holds C, next is B and prev is
      // D.
      return page_of(PageWalk{t.range(kv::KvBound::included(k), kv::KvBound::unbounded()), false},
                       PageWalk{t.range(kv::KvBound::unbounded(), kv::KvBound::included(k)), true}, bound, limit);
    };
    co_return co_await on_pool<HashPage>(Path::SpawnCanceled, std::move(job));
  };
  return op(st_, std::move(bound), limit);
}

RepoFuture<HashPage> GliskRepo::hash_page_by_date(DateTime date, std::size_t limit) const {
  auto op = [](std::shared_ptr<State> st, DateTime date, std::size_t limit) -> RepoFuture<HashPage> {
    auto job = [t = st->hashes_inverse, d = timestamp_bytes(date), limit]() -> RepoResult<HashPage> {
      // The date's bytes split the tree in two, and the page holds what lies before them, newest
      // first. A date is not an entry, so there is no bound to leave out, and whatever the other
      // walk reaches last becomes prev.
      return page_of(PageWalk{t.range(kv::KvBound::included(d), kv::KvBound::unbounded()), false},
                       PageWalk{t.range(kv::KvBound::unbounded(), kv::KvBound::included(d)), true}, std::nullopt,
                       limit);
    };
    co_return co_await on_pool<HashPage>(Path::SpawnCanceled, std::move(job));
  };
  return op(st_, date, limit);
}

// ---- variants and motion files

RepoFuture<Created<VariantAlreadyExists>> GliskRepo::relate_variant_identifier(Hash hash, VariantPath variant,
                                                                               Identifier identifier) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, VariantPath variant,
               Identifier identifier) -> RepoFuture<Created<VariantAlreadyExists>> {
    auto job = [st, k = variant_key(hash, variant), h = hash_bytes(hash),
                identifier]() -> RepoResult<Created<VariantAlreadyExists>> {
      auto insert = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
        VEX_TX(auto r0, t[0].insert(k, identifier));
        (void)r0;
        return std::nullopt;
      };
      return link_to_recorded_hash<VariantAlreadyExists>(*st, {st->hash_variant_identifiers}, k, h, insert);
    };
    co_return co_await on_pool<Created<VariantAlreadyExists>>(Path::SpawnCanceled, std::move(job));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "relate_variant_identifier", {"hash", field_of(hash)},
                       {"variant", variant}, {"identifier", identifier});
  return traced(std::move(span), op(st_, std::move(hash), std::move(variant), std::move(identifier)));
}

RepoFuture<std::optional<Identifier>> GliskRepo::variant_identifier(Hash hash, VariantPath variant) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, VariantPath variant) -> RepoFuture<std::optional<Identifier>> {
    co_return co_await read_key<std::optional<Identifier>>(st->hash_variant_identifiers, variant_key(hash, variant),
                                                           &stored_text);
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "variant_identifier", {"hash", field_of(hash)}, {"variant", variant});
  return traced(std::move(span), op(st_, std::move(hash), std::move(variant)));
}

RepoFuture<std::vector<std::pair<VariantPath, Identifier>>> GliskRepo::variants(Hash hash) const {
  using List = std::vector<std::pair<VariantPath, Identifier>>;
  auto op = [](std::shared_ptr<State> st, Hash hash) -> RepoFuture<List> {
    auto job = [t = st->hash_variant_identifiers, h = hash_bytes(hash)]() -> RepoResult<List> {
      List out;
      VEX_TRY(scan(t.scan_prefix(h), [&](const kv::Pair& p) {
        const bool value_ok = utf8::is_valid(p.second);
        // The key is the hash, one separating byte and then the variant's path: after a hash of 40
        // bytes the path starts at offset 41. The length test comes first, because substr throws
        // when the start lies past the end. A key that fails is logged and passed over, and the
        // rest of the list is still returned.
        if (p.first.size() < h.size() + 1 || !utf8::is_valid(std::string_view(p.first).substr(h.size() + 1))) {
          VEX_EVENT(Level::Warn, kTarget, "Skipping a variant: {}", utf8::decode_lossy(as_span(p.first)));
          return;
        }
        // A variant whose identifier is not valid text is left out, without a log line.
        if (!value_ok) return;
        out.emplace_back(p.first.substr(h.size() + 1), p.second);
      }));
      return out;
    };
    co_return co_await on_pool<List>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Debug, kTarget, "variants", {"hash", field_of(hash)});
  return traced(std::move(span), op(st_, std::move(hash)));
}

RepoFuture<void> GliskRepo::remove_variant(Hash hash, VariantPath variant) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, VariantPath variant) -> RepoFuture<void> {
    auto job = [t = st->hash_variant_identifiers, k = variant_key(hash, variant)] { return done_of(t.remove(k)); };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "remove_variant", {"hash", field_of(hash)}, {"variant", variant});
  return traced(std::move(span), op(st_, std::move(hash), std::move(variant)));
}

RepoFuture<void> GliskRepo::relate_motion_identifier(Hash hash, Identifier identifier) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, Identifier identifier) -> RepoFuture<void> {
    // As PostgreSQL's update of the hash's row: nothing is written for a hash without a
    // record, and a removal of the hash, which reads the motion file with the hash's other
    // records, is held off until this has landed.
    auto job = [st, h = hash_bytes(hash), identifier]() -> RepoResult<void> {
      auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
        VEX_TX(std::optional<std::string> recorded, t[1].get(h));
        // A missing hash is no error for the caller: the call succeeds and stores nothing.
        if (!recorded) return std::nullopt;
        VEX_TX(auto r0, t[0].insert(h, identifier));
        (void)r0;
        return std::nullopt;
      };
      // Taken inside the pool job and not in the coroutine, because a shared_mutex must be
      // released by the thread that locked it, and a coroutine may resume on another one.
      std::shared_lock adding(st->hash_links);
      return done(kv::transaction({st->hash_motion_identifiers, st->hashes}, body));
    };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "relate_motion_identifier", {"hash", field_of(hash)},
                       {"identifier", identifier});
  return traced(std::move(span), op(st_, std::move(hash), std::move(identifier)));
}

RepoFuture<std::optional<Identifier>> GliskRepo::motion_identifier(Hash hash) const {
  auto op = [](std::shared_ptr<State> st, Hash hash) -> RepoFuture<std::optional<Identifier>> {
    co_return co_await read_key<std::optional<Identifier>>(st->hash_motion_identifiers, hash_bytes(hash),
                                                           &stored_text);
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "motion_identifier", {"hash", field_of(hash)});
  return traced(std::move(span), op(st_, std::move(hash)));
}

RepoFuture<void> GliskRepo::cleanup_hash(Hash hash) const {
  auto op = [](std::shared_ptr<State> st, Hash hash) -> RepoFuture<void> {
    const std::string h = hash_bytes(hash);
    auto job = [st, h]() -> RepoResult<void> {
      // The engine cannot walk a tree inside a transaction, so the aliases and variants are
      // looked at just before it, with every new alias or variant of any hash held off until
      // the removal has landed.
      std::unique_lock removing(st->hash_links);
      bool named = false;
      VEX_TRY(scan(st->hash_aliases.scan_prefix(h), [&](const kv::Pair&) { named = true; }));
      // Refused before anything is removed: deleting the hash now would leave the alias pointing
      // at a record that is gone. The aliases have to be cleaned up first.
      if (named) return Err(link_refused("An alias names the hash"));
      std::vector<std::string> keys;
      // Only the keys are collected here; the removal itself happens in the transaction, together
      // with the other records of the hash.
      VEX_TRY(scan(st->hash_variant_identifiers.scan_prefix(h), [&](const kv::Pair& p) { keys.push_back(p.first); }));
      auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
        // The removed value is the hash's ordered key, the only way to its entry in the inverse
        // tree. If the hash has no record the inverse is left alone, but leftover identifiers and
        // variants are still removed, so the call can be repeated.
        VEX_TX(std::optional<std::string> ordered, t[0].remove(h));
        if (ordered) {
          VEX_TX(auto r1, t[1].remove(*ordered));
          (void)r1;
        }
        VEX_TX(auto r2, t[2].remove(h));
        VEX_TX(auto r3, t[3].remove(h));
        (void)r2, (void)r3;
        for (const std::string& k : keys) {
          VEX_TX(auto r4, t[4].remove(k));
          (void)r4;
        }
        return std::nullopt;
      };
      return done(kv::transaction({st->hashes, st->hashes_inverse, st->hash_identifiers, st->hash_motion_identifiers,
                                   st->hash_variant_identifiers},
                                  body));
    };
    co_return co_await on_pool<void>(Path::Framework, std::move(job));
  };
  auto span = VEX_SPAN(Level::Info, kTarget, "cleanup_hash", {"hash", field_of(hash)});
  return traced(std::move(span), op(st_, std::move(hash)));
}

RepoFuture<UnnamedHashCleanup> GliskRepo::cleanup_unnamed_hash(std::optional<Alias> alias, Hash hash,
                                                               Identifier identifier) const {
  auto op = [](std::shared_ptr<State> st, std::optional<std::string> a, std::string h,
               Identifier id) -> RepoFuture<UnnamedHashCleanup> {
    auto job = [st, a, h, id]() -> RepoResult<UnnamedHashCleanup> {
      // As in cleanup_hash: the aliases and variants are looked at with every new alias or
      // variant of any hash held off until the removal has landed, so the variants removed
      // are the ones read, and no alias comes to name the hash in between.
      std::unique_lock removing(st->hash_links);
      UnnamedHashCleanup out;
      // By key: the value of an alias may hold the UUID mark, its key never does.
      VEX_TRY(scan(st->hash_aliases.scan_prefix(h), [&](const kv::Pair& p) {
        // The alias being removed does not count as a name, since its records go in the
        // transaction below. Any other alias keeps the hash.
        if (!a || p.first != h + *a) out.named = true;
      }));
      std::vector<kv::Pair> variants;
      // The variants matter only if the hash goes, so they are not read for a hash that is still
      // named.
      if (!out.named) {
        VEX_TRY(scan(st->hash_variant_identifiers.scan_prefix(h), [&](const kv::Pair& p) { variants.push_back(p); }));
      }
      auto body = [&](std::vector<Tx>& t) -> std::optional<kv::KvError> {
        // The list is filled inside the body, so it starts empty on each run; a body that ran
        // twice would otherwise report the same identifiers twice.
        out.removed.clear();
        if (a) {
          // The alias's four trees follow the five hash trees in the list below, hence index 5.
          // Its records go in any case, even when the checks after this keep the hash.
          if (auto e = remove_alias_records(t, 5, *a)) return e;
        }
        if (out.named) return std::nullopt;
        VEX_TX(std::optional<std::string> recorded, t[2].get(h));
        // Goes on only if the hash still has the identifier the caller knows. If it has none or
        // another one, the hash and its files are left alone and the removed list stays empty.
        if (!recorded || *recorded != id) return std::nullopt;
        VEX_TX(std::optional<std::string> ordered, t[0].remove(h));
        if (ordered) {
          VEX_TX(auto r1, t[1].remove(*ordered));
          (void)r1;
        }
        VEX_TX(auto r2, t[2].remove(h));
        VEX_TX(std::optional<std::string> motion, t[3].remove(h));
        (void)r2;
        for (const kv::Pair& v : variants) {
          // Only variants that were still present are reported, by the identifier that the removal
          // returned.
          VEX_TX(std::optional<std::string> gone, t[4].remove(v.first));
          if (gone) out.removed.push_back(*gone);
        }
        // The caller gets the identifiers whose records are gone, in a fixed order: the variants,
        // the hash's own file, then the motion file if there was one. Two variants v1 and v2, a
        // file m and a motion file g give v1, v2, m, g.
        out.removed.push_back(*recorded);
        if (motion) out.removed.push_back(*motion);
        return std::nullopt;
      };
      VEX_TRY(done(kv::transaction({st->hashes, st->hashes_inverse, st->hash_identifiers, st->hash_motion_identifiers,
                                    st->hash_variant_identifiers, st->aliases, st->alias_hashes, st->hash_aliases,
                                    st->alias_delete_tokens},
                                   body)));
      return out;
    };
    co_return co_await on_pool<UnnamedHashCleanup>(Path::Framework, std::move(job));
  };
  auto span = VEX_SPAN(Level::Info, kTarget, "cleanup_unnamed_hash", {"hash", field_of(hash)}, {"identifier", identifier});
  std::optional<std::string> a;
  if (alias) a = alias_bytes(*alias);
  return traced(std::move(span), op(st_, std::move(a), hash_bytes(hash), std::move(identifier)));
}

RepoFuture<bool> GliskRepo::identifier_named(Identifier identifier) const {
  auto op = [](std::shared_ptr<State> st, Identifier id) -> RepoFuture<bool> {
    auto job = [st, id]() -> RepoResult<bool> {
      bool named = false;
      auto names = [&](const kv::Pair& p) { named = named || p.second == id; };
      // No tree is keyed by identifier, so this reads whole trees and its cost grows with the
      // number of records. A match ends the search after the tree it was found in, as the visitor
      // cannot stop a scan half way.
      for (const kv::KvTree* t : {&st->hash_identifiers, &st->hash_motion_identifiers, &st->hash_variant_identifiers}) {
        VEX_TRY(scan(t->scan_prefix(""), names));
        if (named) return true;
      }
      return false;
    };
    co_return co_await on_pool<bool>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Debug, kTarget, "identifier_named", {"identifier", identifier});
  return traced(std::move(span), op(st_, std::move(identifier)));
}

// ---- store-migration marks

RepoFuture<bool> GliskRepo::is_continuing_migration() const {
  auto empty = st_->migration_identifiers.is_empty();
  // Marks left in the tree mean that an earlier migration did not reach clear(). An engine error
  // gives false, the same answer as an empty tree.
  co_return empty.ok() && !empty.value();
}

RepoFuture<void> GliskRepo::mark_migrated(Identifier old_identifier, Identifier new_identifier) const {
  // Keyed by the new identifier: a resumed migration asks about the identifier a record holds
  // now, which after a finished move is the new one.
  auto job = [t = st_->migration_identifiers, n = std::move(new_identifier), o = std::move(old_identifier)] {
    return done_of(t.insert(n, o));
  };
  co_return co_await on_pool<void>(Path::Spawn, std::move(job));
}

RepoFuture<bool> GliskRepo::is_migrated(Identifier identifier) const {
  auto job = [t = st_->migration_identifiers, identifier]() -> RepoResult<bool> {
    auto r = t.get(identifier);
    if (!r.ok()) return Err(engine_error(r.error()));
    // Only the presence of the key counts; the old identifier stored as its value is not looked
    // at.
    return r.value().has_value();
  };
  co_return co_await on_pool<bool>(Path::Spawn, std::move(job));
}

RepoFuture<void> GliskRepo::clear() const {
  // Dropping every mark is what makes is_continuing_migration() answer false again, so it belongs
  // after the last record has been moved.
  auto job = [t = st_->migration_identifiers] { return done_of(t.clear()); };
  co_return co_await on_pool<void>(Path::Spawn, std::move(job));
}

// ---- access times

RepoFuture<void> GliskRepo::set_accessed_alias(Alias alias, DateTime accessed) const {
  auto op = [](std::shared_ptr<State> st, Alias alias, DateTime accessed) -> RepoFuture<void> {
    // The inverse names the alias by its value (see keys.h), which older_aliases reads back.
    std::string k = alias_bytes(alias);
    auto job = [st, k, v = access_value(accessed, k), named = alias_value(alias)] {
      // An alias's time is written at once in a transaction of its own, while a variant's waits in
      // the batch. Both end in put_access and so keep one inverse entry per item.
      auto body = [&](std::vector<Tx>& t) { return put_access(t, k, v, named); };
      return done(kv::transaction({st->alias_access, st->inverse_alias_access}, body));
    };
    co_return co_await on_pool<void>(Path::SpawnCanceled, std::move(job));
  };
  auto span = VEX_SPAN(Level::Debug, kTarget, "set_accessed_alias", {"alias", field_of(alias)},
                       {"accessed", accessed.to_rfc3339().value_or("")});
  return traced(std::move(span), op(st_, std::move(alias), accessed));
}

RepoFuture<std::optional<DateTime>> GliskRepo::alias_accessed_at(Alias alias) const {
  auto job = [t = st_->alias_access, k = alias_bytes(alias)] { return accessed_at(t, k); };
  co_return co_await on_pool<std::optional<DateTime>>(Path::Spawn, std::move(job));
}

RepoFuture<RepoStream<Alias>> GliskRepo::older_aliases(DateTime timestamp) const {
  auto span = VEX_SPAN(Level::Debug, kTarget, "older_aliases", {"timestamp", timestamp.to_rfc3339().value_or("")});
  auto entered = span.enter();
  // The inverse tree is keyed by access value, so the listing is a range walk up to the
  // timestamp's bytes and not a pass over every alias. Damaged names are passed over, where
  // older_variants reports them.
  OlderWalk<Alias> walk(st_->inverse_alias_access.range(kv::KvBound::unbounded(), kv::KvBound::included(timestamp_bytes(timestamp))),
                        [](const std::string& v) -> std::optional<RepoResult<Alias>> {
                          auto a = alias_of(v);
                          if (!a) return std::nullopt;
                          return RepoResult<Alias>(std::move(*a));
                        });
  RepoStream<Alias> out = stream::from_iterator(std::move(walk), 8);
  co_return out;
}

RepoFuture<void> GliskRepo::remove_alias_access(Alias alias) const {
  auto op = [](std::shared_ptr<State> st, Alias alias) -> RepoFuture<void> {
    auto job = [st, k = alias_bytes(alias)] { return remove_access(st->alias_access, st->inverse_alias_access, k); };
    co_return co_await on_pool<void>(Path::SpawnCanceled, std::move(job));
  };
  auto span = VEX_SPAN(Level::Debug, kTarget, "remove_alias_access", {"alias", field_of(alias)});
  return traced(std::move(span), op(st_, std::move(alias)));
}

RepoFuture<void> GliskRepo::set_accessed_variant(Hash hash, VariantPath variant, DateTime accessed) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, VariantPath variant, DateTime accessed) -> RepoFuture<void> {
    // Recorded, not written: the batch writes it within an interval, off the request.
    std::string k = variant_access_key(hash, variant);
    // Built before the next line moves the key away, as the access value is made from both the
    // time and the key.
    std::string v = access_value(accessed, k);
    st->variant_accesses->record(std::move(k), std::move(v));
    co_return RepoResult<void>();
  };
  auto span = VEX_SPAN(Level::Debug, kTarget, "set_accessed_variant", {"hash", field_of(hash)}, {"variant", variant},
                       {"accessed", accessed.to_rfc3339().value_or("")});
  return traced(std::move(span), op(st_, std::move(hash), std::move(variant), accessed));
}

RepoFuture<std::optional<DateTime>> GliskRepo::variant_accessed_at(Hash hash, VariantPath variant) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, VariantPath variant) -> RepoFuture<std::optional<DateTime>> {
    std::string k = variant_access_key(hash, variant);
    // A value still in the batch is newer than the stored one, so it is asked for first. The
    // stored time is read only when nothing is waiting, and only that read needs the pool.
    if (std::optional<std::string> recorded = st->variant_accesses->pending(k))
      co_return RepoResult<std::optional<DateTime>>(access_time_of(*recorded));
    auto job = [t = st->variant_access, k = std::move(k)] { return accessed_at(t, k); };
    co_return co_await on_pool<std::optional<DateTime>>(Path::Spawn, std::move(job));
  };
  auto span = VEX_SPAN(Level::Debug, kTarget, "variant_accessed_at", {"hash", field_of(hash)}, {"variant", variant});
  return traced(std::move(span), op(st_, std::move(hash), std::move(variant)));
}

RepoFuture<RepoStream<std::pair<Hash, VariantPath>>> GliskRepo::older_variants(DateTime timestamp) const {
  using Item = std::pair<Hash, VariantPath>;
  auto span = VEX_SPAN(Level::Debug, kTarget, "older_variants", {"timestamp", timestamp.to_rfc3339().value_or("")});
  // The walk reads the stored times: the recorded ones go in first.
  auto drain = [st = st_]() -> RepoResult<void> {
    // Without this a variant used a moment ago could still be listed under its old stored time and
    // be taken for an unused one.
    st->variant_accesses->drain();
    return {};
  };
  VEX_CO_TRY(co_await traced(span, on_pool<void>(Path::Spawn, std::move(drain))));
  // No co_await follows, so the guard is held on one thread from here to the end; the drain above
  // runs under the same span through traced.
  auto entered = span.enter();
  OlderWalk<Item> walk(
      st_->inverse_variant_access.range(kv::KvBound::unbounded(), kv::KvBound::included(timestamp_bytes(timestamp))),
      [](const std::string& v) -> std::optional<RepoResult<Item>> {
        auto parsed = parse_variant_access_key(v);
        if (!parsed) {
          // A damaged key is handed to the reader as an error and the walk goes on. It does not
          // count towards the limit of OlderWalk, which is for failed reads.
          return RepoResult<Item>(
              Err(RepoError(::vex::GliskError(::vex::GliskError::VariantKey{DynError(std::move(parsed.error()))}))));
        }
        return RepoResult<Item>(Item(parsed->hash, std::move(parsed->variant)));
      });
  RepoStream<Item> out = stream::from_iterator(std::move(walk), 8);
  co_return out;
}

RepoFuture<void> GliskRepo::remove_variant_access(Hash hash, VariantPath variant) const {
  auto op = [](std::shared_ptr<State> st, Hash hash, VariantPath variant) -> RepoFuture<void> {
    auto job = [st, k = variant_access_key(hash, variant)] {
      RepoResult<void> removed;
      // The stored time is removed while the batch is held off. Otherwise a write already under
      // way could land after the removal and bring the access time back. This may wait for that
      // write, so it runs on the pool.
      st->variant_accesses->forget(k, [&] { removed = remove_access(st->variant_access, st->inverse_variant_access, k); });
      return removed;
    };
    co_return co_await on_pool<void>(Path::SpawnCanceled, std::move(job));
  };
  auto span = VEX_SPAN(Level::Debug, kTarget, "remove_variant_access", {"hash", field_of(hash)}, {"variant", variant});
  return traced(std::move(span), op(st_, std::move(hash), std::move(variant)));
}

// ---- proxies

RepoFuture<void> GliskRepo::relate_url(std::string url, Alias alias) const {
  auto job = [st = st_, url = std::move(url), a = alias_bytes(alias), av = alias_value(alias)]() -> RepoResult<void> {
    // `proxy` leads from the URL to the alias, and `inverse_proxy` from the alias to the URL. The
    // second is what remove_relation starts from, as it is given only the alias.
    VEX_TRY(done_of(st->proxy.insert(url, av)));
    return done_of(st->inverse_proxy.insert(a, url));
  };
  co_return co_await on_pool<void>(Path::Framework, std::move(job));
}

RepoFuture<std::optional<Alias>> GliskRepo::related(std::string url) const {
  return read_as<Alias>(st_->proxy, std::move(url), &alias_of);
}

RepoFuture<void> GliskRepo::remove_relation(Alias alias) const {
  auto job = [st = st_, a = alias_bytes(alias)]() -> RepoResult<void> {
    auto removed = st->inverse_proxy.remove(a);
    if (!removed.ok()) return Err(engine_error(removed.error()));
    // The URL returned by the first removal is the key of the other entry. An alias that was never
    // related to a URL has nothing more to remove, and the call succeeds.
    if (removed.value()) return done_of(st->proxy.remove(*removed.value()));
    return {};
  };
  co_return co_await on_pool<void>(Path::Framework, std::move(job));
}

// ---- export

kv::KvDb::DurablePoint GliskRepo::durable_point() const { return st_->db.durable_point(); }

RepoFuture<void> GliskRepo::export_db() const {
  auto op = [](std::shared_ptr<State> st) -> RepoFuture<void> {
    auto when = HumanDate::now().to_string();
    if (!when) co_return Err(panicked());
    // Each export gets a directory named after the time it was started, below the configured
    // export path.
    std::filesystem::path dir = st->export_path / *when;
    auto job = [st, dir]() -> RepoResult<void> {
      // Access times still in memory are written first, as the copy is made from the stored trees
      // and would otherwise lack them.
      st->variant_accesses->drain();
      auto target = open_database(dir, st->cache_capacity);
      if (!target) return Err(RepoError(std::move(target.error())));
      // An abandoned copy throws: the bridge reports it as "Operation panicked".
      st->db.export_into(*target);
      // Success is reported only after the copy has been flushed, so an error at that last step
      // still reaches the caller.
      auto flushed = target->flush();
      if (!flushed.ok()) return Err(engine_error(flushed.error()));
      return {};
    };
    co_return co_await on_pool<void>(Path::Spawn, std::move(job));
  };
  return traced(VEX_SPAN(Level::Warn, kTarget, "export"), op(st_));
}

}  // namespace vex::repo::glisk
