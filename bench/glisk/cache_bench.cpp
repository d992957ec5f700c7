// glisk storage-core micro-benchmarks: encodings, epoch pins, the access tracker,
// node links, and page-cache get and link on hot pages (over the in-memory log).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "cache/page_cache.h"
#include "log/cache_log.h"
#include "core/node.h"
#include "core/serialize.h"
#include "support/fake_log.h"
#include "support/temp_dir.h"

using namespace glisk;

// Writes eight values of different magnitudes and reads them back. The buffer allows nine bytes
// for each value, 72 in total.
static void BM_VarintRoundTrip(benchmark::State& state) {
  std::uint64_t values[] = {7, 200, 241, 1000, 2287, 5000, 60000, 67000};
  std::uint8_t buf[9 * 8];
  for (auto _ : state) {
    Writer w(buf, sizeof buf);
    for (auto v : values) serialize_varint(v, w);
    // Capacity minus what remains is the number of bytes written, so the reader sees just the
    // encoded part.
    Reader r(buf, sizeof buf - w.remaining());
    std::uint64_t sum = 0;
    for (int i = 0; i < 8; ++i) sum += *deserialize_varint(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_VarintRoundTrip);

// The guard dies at the end of each iteration, so both pinning and unpinning are timed.
static void BM_EpochPin(benchmark::State& state) {
  for (auto _ : state) {
    Guard g = pin();
    benchmark::DoNotOptimize(&g);
  }
}
BENCHMARK(BM_EpochPin)->ThreadRange(1, 8);

static void BM_LruAccessed(benchmark::State& state) {
  static Lru* lru = new Lru(1ULL << 30);
  // Threads share one tracker but start 1000 ids apart: thread 0 at 2, thread 3 at 3002. Each id
  // is used once per thread as the loop counts up.
  PageId pid = 2 + static_cast<PageId>(state.thread_index()) * 1000;
  Guard g = pin();
  for (auto _ : state) benchmark::DoNotOptimize(lru->accessed(pid++, 4096, g));
}
BENCHMARK(BM_LruAccessed)->ThreadRange(1, 8);

static void BM_NodeApplySetOnCopy(benchmark::State& state) {
  Node leaf;
  // Keys run from key-1000 to key-1030 in steps of two. The key set below, key-1015, falls between
  // two of them, so it is an insertion into the middle and not an overwrite.
  for (int i = 0; i < 16; ++i)
    leaf.apply(Link::set(IVec::from_string("key-" + std::to_string(1000 + i * 2)),
                         IVec::from_slice(std::vector<std::uint8_t>(100, 'v'))));
  Link l = Link::set(IVec::from_string("key-1015"), IVec::from_string("new value"));
  for (auto _ : state) {
    // A fresh copy keeps the node at 16 items for every iteration; the copy is part of the
    // measured cost.
    Node copy = leaf;
    copy.apply(l);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_NodeApplySetOnCopy);

namespace {
// A page cache with 64 small leaves, each holding k0 to k7, over either the in-memory or the real
// log. The folder and both log starters are declared before the cache, so they exist when it is
// started.
struct HotCache {
  glisk::testing::TempDir dir;
  glisk::testing::FakeStarter fake;
  CacheLogStarter real;
  std::optional<RunningConfig> rc;
  std::shared_ptr<PageCache> pc;
  std::vector<PageId> pids;
  explicit HotCache(bool real_log) {
    Config c;
    c.path(dir.path());
    rc.emplace(*c.open_running());
    pc = real_log ? *PageCache::start(*rc, real) : *PageCache::start(*rc, fake);
    Guard g = pin();
    for (int i = 0; i < 64; ++i) {
      Node leaf;
      for (int k = 0; k < 8; ++k) leaf.apply(Link::set(IVec::from_string("k" + std::to_string(k)), IVec::from_string("v")));
      pids.push_back(pc->allocate(Update::node(leaf), g)->first);
    }
  }
};
// Both caches are built on the first call, whichever is asked for, and later calls from any thread
// get the same two objects.
HotCache& hot(bool real_log = false) {
  static HotCache* fake = new HotCache(false);
  static HotCache* real = new HotCache(true);
  return real_log ? *real : *fake;
}
}  // namespace

// Resident get; arg 0: every thread reads its own page, 1: all read one page.
static void BM_PageCacheGetHot(benchmark::State& state) {
  HotCache& h = hot();
  // With at most 8 threads and 64 pages, argument 0 gives each thread a page of its own.
  PageId pid = state.range(0) ? h.pids[0] : h.pids[static_cast<std::size_t>(state.thread_index()) % h.pids.size()];
  for (auto _ : state) {
    Guard g = pin();
    auto v = h.pc->get(pid, g);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PageCacheGetHot)->Arg(0)->Arg(1)->ThreadRange(1, 8);

// get + link of a Set on a hot page; every tenth link consolidates into a replace.
// Arg 0: over the in-memory log (one mutex), 1: over the real log (no fsync).
static void BM_PageCacheLinkHot(benchmark::State& state) {
  HotCache& h = hot(state.range(0) != 0);
  // Indexes 8 to 63. The first eight pages are left to the get benchmark, so linking does not
  // change what it reads.
  PageId pid = h.pids[8 + static_cast<std::size_t>(state.thread_index()) % 56];
  IVec k = IVec::from_string("k3");
  IVec v = IVec::from_string("value");
  for (auto _ : state) {
    Guard g = pin();
    for (;;) {
      auto view = h.pc->get(pid, g);
      // The link is made against the view just read. If it is not installed, the inner loop reads
      // the page again and retries with a fresh view. k3 is already in the page, so repeated sets
      // do not add keys.
      auto out = h.pc->link(pid, (*view)->view, Link::set(k, v), g);
      if (out->is_installed()) break;
    }
  }
}
BENCHMARK(BM_PageCacheLinkHot)->Arg(0)->Arg(1)->ThreadRange(1, 8);

BENCHMARK_MAIN();
