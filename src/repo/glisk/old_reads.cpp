/*
 * Turns blocking engine reads into awaitables. Each single read or collected walk packs its tree
 * handle and key into a job, which on_pool() runs on the blocking pool while the coroutine waits;
 * the hash keys go out as a stream that pulls from HashKeys. Engine errors pass through engine()
 * on both paths. Only probe() writes, and it reads its key back through get().
 */
#include "repo/glisk/old_reads.h"

#include <optional>

#include "core/utf8.h"
#include "repo/glisk/glisk_repo.h"
#include "repo/glisk/keys.h"
#include "repo/glisk/walk.h"
#include "stream/stream.h"
#include "sync/sync.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::glisk::old {
namespace {

using trace::Level;

// Also passed to walk() as its error converter, so single reads and walks report an engine failure
// in the same form.
repo_04::GliskError engine(const kv::KvError& e) {
  return repo_04::GliskError(repo_04::GliskError::Glisk{DynError(EngineError(e))});
}

// Runs `fn` (returning OldResult<T>) on "04-glisk-io"; a lost job is Panic.
template <class T, class F>
boost::asio::awaitable<OldResult<T>> on_pool(F fn) {
  auto once = releasing(std::move(fn));
  // Declared outside the try so that only the spawn is guarded: a SpawnError becomes Panic there,
  // while a job that started and was lost becomes Panic after the join.
  std::optional<sync::JoinHandle<OldResult<T>>> job;
  try {
    job.emplace(sync::spawn_blocking("04-glisk-io", std::move(once)));
  } catch (const sync::SpawnError&) {
    co_return Err(repo_04::GliskError(repo_04::GliskError::Panic{}));
  }
  auto joined = co_await job->join();
  if (!joined) co_return Err(repo_04::GliskError(repo_04::GliskError::Panic{}));
  co_return std::move(*joined);
}

template <class F>
OldResult<void> scan(kv::KvIter it, F&& f) {
  return walk<repo_04::GliskError>(std::move(it), engine, std::forward<F>(f));
}

// Pull iterator over the keys. Unlike walk(), it hands out each failed step: after three failures
// in a row the consumer has received three errors, and the next call returns none. A key in
// between resets the count, so fail, fail, key, fail stands at 1.
class HashKeys {
 public:
  explicit HashKeys(kv::KvIter it) : it_(std::move(it)) {}
  std::optional<OldResult<std::string>> next() {
    if (done_) return std::nullopt;
    auto item = it_.next();
    if (!item) return std::nullopt;
    if (!item->ok()) {
      if (++errors_ >= kScanErrorLimit) done_ = true;
      return OldResult<std::string>(Err(engine(item->error())));
    }
    errors_ = 0;
    return OldResult<std::string>(std::move(item->value().first));
  }

 private:
  kv::KvIter it_;
  int errors_ = 0;
  bool done_ = false;
};

}  // namespace

boost::asio::awaitable<OldResult<std::optional<std::string>>> get(kv::KvTree tree, std::string key) {
  auto job = [t = std::move(tree), k = std::move(key)]() -> OldResult<std::optional<std::string>> {
    auto v = t.get(k);
    if (!v.ok()) return Err(engine(v.error()));
    return std::move(v.value());
  };
  co_return co_await on_pool<std::optional<std::string>>(std::move(job));
}

boost::asio::awaitable<OldResult<void>> probe(kv::KvTree healthz, std::uint64_t n) {
  static const std::string kKey = "healthz";
  std::string value(8, '\0');
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so n = 258 gives six zero
  // bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) value[i] = static_cast<char>(n >> (8 * (7 - i)));
  auto write = [t = healthz, value = std::move(value)]() -> OldResult<void> {
    auto put = t.insert(kKey, value);
    if (!put.ok()) return Err(engine(put.error()));
    // The insert alone may leave the value in memory; the flush makes a disk that cannot be
    // written fail the probe.
    auto flushed = t.flush();
    if (!flushed.ok()) return Err(engine(flushed.error()));
    return {};
  };
  auto written = co_await on_pool<void>(std::move(write));
  if (!written) co_return written;
  // The first job took a copy of the handle, so it can be moved only now. Just an engine error
  // fails this step, so probes with different n do not disturb each other.
  auto read = co_await get(std::move(healthz), kKey);
  if (!read) co_return Err(std::move(read).error());
  co_return OldResult<void>{};
}

boost::asio::awaitable<OldResult<std::uint64_t>> size(kv::KvTree hashes) {
  auto job = [t = std::move(hashes)]() -> OldResult<std::uint64_t> {
    auto n = t.len();
    if (!n.ok()) return Err(engine(n.error()));
    return n.value();
  };
  co_return co_await on_pool<std::uint64_t>(std::move(job));
}

rivlet::BoxStream<OldResult<std::string>> hashes(kv::KvTree hashes) {
  return stream::from_iterator(HashKeys(hashes.range(kv::KvBound::unbounded(), kv::KvBound::unbounded())), 8);
}

boost::asio::awaitable<OldResult<std::vector<Alias>>> aliases_for_hash(kv::KvTree hash_aliases, std::string hash) {
  // The lambda captures nothing and takes its data as parameters: those live in the coroutine's
  // frame, whereas captures would die with the lambda when this function returns, before the
  // coroutine has run.
  auto op = [](kv::KvTree t, std::string h) -> boost::asio::awaitable<OldResult<std::vector<Alias>>> {
    auto job = [t = std::move(t), h = std::move(h)]() -> OldResult<std::vector<Alias>> {
      std::vector<Alias> out;
      // A walk that fails returns from the job here, and the aliases gathered so far are dropped.
      VEX_TRY(scan(t.scan_prefix(h), [&](const kv::Pair& p) {
        if (auto a = Alias::from_slice(as_span(p.second))) out.push_back(std::move(*a));
      }));
      return out;
    };
    co_return co_await on_pool<std::vector<Alias>>(std::move(job));
  };
  return trace::instrument(VEX_SPAN(Level::Info, kTarget, "aliases_for_hash"),
                           op(std::move(hash_aliases), std::move(hash)));
}

boost::asio::awaitable<OldResult<std::vector<std::pair<std::string, std::string>>>> variants(kv::KvTree variants,
                                                                                              std::string hash) {
  using List = std::vector<std::pair<std::string, std::string>>;
  auto op = [](kv::KvTree t, std::string h) -> boost::asio::awaitable<OldResult<List>> {
    auto job = [t = std::move(t), h = std::move(h)]() -> OldResult<List> {
      List out;
      VEX_TRY(scan(t.scan_prefix(h), [&](const kv::Pair& p) {
        // Both halves are checked before the entry is judged, so one with a bad identifier and a
        // bad variant logs two warnings.
        const bool id_ok = utf8::is_valid(p.second);
        if (!id_ok) VEX_EVENT(Level::Warn, kTarget, "Skipping an identifier: {}", utf8::decode_lossy(as_span(p.second)));
        // The key is the hash, one separator byte and the variant. The size test must come first,
        // as substr throws past the end. With a 32-byte hash, a 40-byte key gives a 7-byte
        // variant, a 33-byte key an empty one, and a 32-byte key is skipped.
        const bool variant_ok =
            p.first.size() >= h.size() + 1 && utf8::is_valid(std::string_view(p.first).substr(h.size() + 1));
        if (!variant_ok) VEX_EVENT(Level::Warn, kTarget, "Skipping a variant: {}", utf8::decode_lossy(as_span(p.first)));
        if (id_ok && variant_ok) out.emplace_back(p.first.substr(h.size() + 1), p.second);
      }));
      return out;
    };
    co_return co_await on_pool<List>(std::move(job));
  };
  // Parsed for the span's field alone: a hash that does not parse is shown as lossy text and still
  // looked up. The span must be built before `hash` is moved into the read.
  auto parsed = Hash::from_ivec(as_span(hash));
  auto span = VEX_SPAN(Level::Debug, kTarget, "variants",
                       {"hash", parsed ? parsed->log_form() : utf8::decode_lossy(as_span(hash))});
  return trace::instrument(std::move(span), op(std::move(variants), std::move(hash)));
}

}  // namespace vex::repo::glisk::old
