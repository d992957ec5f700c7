// Trees against LMDB, RocksDB and LevelDB through their own APIs, 16-byte keys and
// 100-byte values, on the disk under $TMPDIR:
//   B1 hot point get (1 and 15 threads), B2 random insert (1 and 8 threads, no sync),
//   B4 compare-and-swap counters (1 and 1,024 keys, 15 threads), B5 100-key range and full
//   scan, B6 three-tree transaction, B7 watch wake-up latency with 0 / 100 / 10,000
//   registered prefixes, durable commits from 64 threads (insert + flush against
//   RocksDB sync=true), and one durable insert right after a burst of transactions.
//   The three-tree transaction inserts keys never drawn before in every repetition, beside
//   an update case over existing keys; each against RocksDB's WriteBatch, whose ratio the
//   run prints at its end (medians of the repetitions, and the worst and best ratio of the
//   repetitions paired in order).
//   build/bench/glisk/glisk_tree_bench --benchmark_filter=Get --benchmark_min_time=0.5
//   build/bench/glisk/glisk_tree_bench --benchmark_filter='Tx3|Batch3' --benchmark_repetitions=10
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "glisk/db.h"

#ifdef GLISK_BENCH_PEERS
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <rocksdb/db.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/write_batch.h>
#endif
#ifdef GLISK_BENCH_LMDB
#include <lmdb.h>
#endif

namespace {

// Runs the same get, insert, scan and transaction workloads against glisk and, where the build
// macros enable them, RocksDB, LevelDB and LMDB. Each store sits in a singleton environment that
// its first get() opens in a new directory and fills with kPreload keys; later benchmarks on that
// store share it and whatever earlier ones wrote. Keys come from key_of and generators seeded
// alike for every store, so peers meet the same key sequence. Google Benchmark calls the
// registered functions, and main passes it a RatioReporter that gathers their rates and afterwards
// yields the glisk to RocksDB ratios.
constexpr int kPreload = 100'000;
const std::string kValue(100, 'v');

// A new directory under $TMPDIR, removed when the benchmark exits.
std::filesystem::path fresh_dir(const char* name) {
  // The vector is allocated on the heap and never freed, so the exit handler can still walk it
  // whatever order statics are destroyed in. The handler is registered once, on the first call,
  // and ignores removal errors.
  static std::vector<std::filesystem::path>* made = [] {
    auto* v = new std::vector<std::filesystem::path>();
    std::atexit([] {
      std::error_code ec;
      for (auto& p : *made) std::filesystem::remove_all(p, ec);
    });
    return v;
  }();
  // The process id keeps two runs at the same time apart. Within one process the same name gives
  // the same path again, and the removal below empties it, so a benchmark that is called
  // repeatedly starts from an empty directory each time.
  auto p = std::filesystem::temp_directory_path() /
           (std::string("glisk-tree-bench-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  made->push_back(p);
  return p;
}

std::string key_of(std::uint64_t i) {
  char b[17];
  // The multiplier is odd, so multiplying modulo 2^64 maps different i to different keys while
  // scattering neighbours: 0 gives 0000000000000000, 1 gives 9e3779b97f4a7c15, and 2 wraps around
  // to 3c6ef372fe94f82a. The fixed width of 16 digits keeps each key at 16 bytes; the 17th byte of
  // the buffer is for the terminator.
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ULL));
  return std::string(b, 16);
}

// Threads get different sequences (thread 0 seeds with 77, thread 14 with 91), yet a given thread
// draws the same one in each store's benchmark.
std::uint64_t thread_rng_seed(const benchmark::State& state) { return 77 + static_cast<std::uint64_t>(state.thread_index()); }

// Keys no run of this process has drawn before, in scattered order: every repetition of a
// fresh-key benchmark inserts instead of updating what an earlier repetition wrote.
std::string fresh_key() {
  // Starting at 2^40 keeps these indexes clear of the preloaded 0 to 99,999, and they stay below
  // the update range at 2^50. Relaxed order is enough because only the uniqueness of the number
  // matters.
  static std::atomic<std::uint64_t> next{1ULL << 40};
  return key_of(next.fetch_add(1, std::memory_order_relaxed));
}
// The update cases write over this many keys, written once before their first run.
constexpr std::uint64_t kUpdateKeys = 10'000;
// The offset and the modulus must match the loops that write these keys beforehand, which cover
// 2^50 + 0 to 2^50 + 9,999; otherwise updates would turn into inserts.
std::string update_key(std::mt19937_64& rng) { return key_of((1ULL << 50) + rng() % kUpdateKeys); }

// ---- glisk ----

struct GliskEnv {
  // Must stay declared before db: members are initialized in declaration order, and open() reads
  // dir while db is being constructed.
  std::filesystem::path dir = fresh_dir("glisk");
  glisk::Db db;
  // The read benchmarks use hot, which nothing writes after the preload; single inserts and
  // counters go to writes, and transactions to a, b and c.
  glisk::Tree hot, writes, a, b, c;
  static GliskEnv& get() {
    // Initialization of a local static is thread-safe, so when 15 benchmark threads arrive
    // together one builds the environment and the others wait. It is never deleted and stays open
    // until the process ends.
    static GliskEnv* env = new GliskEnv();
    return *env;
  }

 private:
  GliskEnv() : db(open()) {
    hot = *db.open_tree("hot");
    writes = *db.open_tree("writes");
    a = *db.open_tree("a");
    b = *db.open_tree("b");
    c = *db.open_tree("c");
    for (int i = 0; i < kPreload; ++i) (void)hot.insert(key_of(static_cast<std::uint64_t>(i)), kValue);
    (void)hot.flush();
  }
  glisk::Db open() {
    glisk::log::set_max_level(glisk::log::Level::Error);
    glisk::Config cfg;
    // The cache limit is 1 GiB, while the preload holds 100,000 * 116 bytes, about 11.6 MB of keys
    // and values, so the hot tree is far smaller than the cache.
    cfg.path(dir).cache_capacity(1ULL << 30);
    return *glisk::Db::open(cfg);
  }
};

void BM_GetGlisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state));
  // The index stays below kPreload, so each lookup is for a key that exists. Building the key is
  // part of the timed work here and in the peers' versions alike.
  for (auto _ : state) benchmark::DoNotOptimize(env.hot.get(key_of(rng() % kPreload)));
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertGlisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state) * 1000);
  for (auto _ : state) (void)env.writes.insert(key_of(rng()), kValue);
  state.SetItemsProcessed(state.iterations());
}

void BM_CasGlisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  const auto keys = static_cast<std::uint64_t>(state.range(0));
  std::mt19937_64 rng(thread_rng_seed(state));
  std::uint64_t retries = 0;
  for (auto _ : state) {
    std::string k = "ctr" + std::to_string(rng() % keys);
    // Optimistic increment: read the counter, then swap only if it still holds what was read, and
    // start over with a new read if another thread got there first. With "41" stored, the swap
    // expects "41" and writes "42". With an argument of 1 all threads contend for ctr0; with 1,024
    // they spread over ctr0 to ctr1023.
    for (;;) {
      auto cur = env.writes.get(k);
      std::uint64_t n = (*cur) ? std::stoull((**cur).str()) : 0;
      std::string next = std::to_string(n + 1);
      // Left empty when the key was not found, so that the first increment expects an absent key
      // and writes "1".
      std::optional<glisk::BytesView> expected;
      if (*cur) expected = glisk::BytesView(**cur);
      if (env.writes.compare_and_swap(k, expected, glisk::BytesView(next))->is_ok()) break;
      ++retries;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The library adds up counters of this kind over the threads, so the figure shown is the total
  // of lost swaps.
  state.counters["retries"] = static_cast<double>(retries);
}

void BM_Range100Glisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // The start is a preloaded key and the end is open, so the count of the loop below decides how
    // far the scan goes. Creating the iterator is part of the measured cost.
    glisk::Iter it = env.hot.range(glisk::Bound::included(glisk::IVec::from_string(key_of(rng() % kPreload))),
                                   glisk::Bound::unbounded());
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(it.next());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_FullScanGlisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  for (auto _ : state) {
    std::uint64_t n = 0;
    glisk::Iter it = env.hot.iter();
    while (auto item = it.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  // The constant can stand for the number of items seen because hot holds just the preloaded keys.
  state.SetItemsProcessed(state.iterations() * kPreload);
}

// One transaction writing `k` in the three trees a, b and c.
glisk::TransactionResult<void> tx3(GliskEnv& env, const std::string& k) {
  // The closure's parameters follow the order of the trees passed after it: x is a, y is b, z is
  // c. It keeps no state and writes fixed values, so running it again would have the same effect.
  return glisk::transaction(
      [&](glisk::TransactionalTree& x, glisk::TransactionalTree& y, glisk::TransactionalTree& z)
          -> glisk::TxResult<void> {
        GLISK_TRY(x.insert(k, kValue));
        GLISK_TRY(y.insert(k, kValue));
        GLISK_TRY(z.insert(k, kValue));
        return {};
      },
      env.a, env.b, env.c);
}

void BM_Tx3Glisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  for (auto _ : state) {
    auto r = tx3(env, fresh_key());
    // A failed transaction ends the run with its message instead of being counted as an iteration.
    // SkipWithError keeps its own copy of the text, so the temporary string may go away.
    if (!r) return state.SkipWithError(r.error().error.display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same transaction over keys that are all there already.
void BM_Tx3UpdateGlisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  // The library calls this function several times, with growing iteration counts and once more per
  // repetition. The static initializer limits the 10,000 seeding transactions to the first call,
  // and they finish before the timed loop begins.
  static const bool written = [&] {
    for (std::uint64_t i = 0; i < kUpdateKeys; ++i) (void)tx3(env, key_of((1ULL << 50) + i));
    return true;
  }();
  (void)written;
  // The RocksDB update case uses the same seed, so both sides of the ratio overwrite the same keys
  // in the same order.
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    auto r = tx3(env, update_key(rng));
    if (!r) return state.SkipWithError(r.error().error.display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// A burst of `range(0)` transactions (not timed), then one insert and flush (timed): the
// flush costs about what the burst left to write, so the rate stays in the thousands per
// second instead of falling to one per several seconds. Goal: at least 1,000/s.
void BM_BurstThenDurableInsertGlisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  std::mt19937_64 rng(11);
  double worst = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto r = tx3(env, key_of(rng()));
      if (!r) return state.SkipWithError(r.error().error.display().c_str());
    }
    // The clock starts only after the burst. The measured time reaches the library through
    // SetIterationTime, which needs the UseManualTime in the registration to have an effect.
    auto t0 = std::chrono::steady_clock::now();
    (void)env.writes.insert(key_of(rng()), kValue);
    auto flushed = env.writes.flush();
    if (!flushed) return state.SkipWithError("flush failed");
    double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(dt);
    worst = std::max(worst, dt);
    bytes += *flushed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["worst_flush_ms"] = worst * 1000;
  // What the flush itself made durable: compare with the sequential rate below.
  state.counters["flushed_MiB"] = static_cast<double>(bytes) / state.iterations() / (1 << 20);
  // Printed beside the measured rate for comparison; nothing fails when the rate is lower.
  state.counters["goal_per_s"] = 1000;
}

// Insert -> a waiting watcher on another thread resumes; `range(0)` other prefixes registered.
void BM_WatchWakeGlisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  // Each argument gets a tree of its own, such as watch100, so prefixes registered for one size
  // don't weigh on another.
  glisk::Tree t = *env.db.open_tree("watch" + std::to_string(state.range(0)));
  std::vector<glisk::Subscriber> others;
  // None of these prefixes matches the keys "w" and "w-stop" that are written below, so they add
  // only the cost of being registered.
  for (int i = 0; i < state.range(0); ++i) others.push_back(t.watch_prefix("other" + std::to_string(i)));
  // Subscribed before the thread starts and before the first insert, so that no event comes too
  // early to be seen.
  glisk::Subscriber sub = t.watch_prefix("w");
  std::atomic<std::int64_t> woke_at{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      // The timeout lets the thread look at stop again even when no event arrives.
      auto e = sub.next_timeout(std::chrono::milliseconds(200));
      // "w-stop" also begins with the prefix "w" and so reaches this subscriber; it has to be left
      // out because it ends the thread and is no sample.
      if (e.ready && e.event && e.event->key.str() != "w-stop")
        woke_at = std::chrono::steady_clock::now().time_since_epoch().count();
    }
  });
  std::vector<double> us;
  static std::uint64_t i = 0;  // distinct values across runs: an unchanged value writes nothing
  for (auto _ : state) {
    // Zero means "not woken yet". It has to be reset before the insert, since a reset after it
    // could wipe out the wake-up and leave the loop below spinning forever.
    woke_at = 0;
    auto t0 = std::chrono::steady_clock::now();
    (void)t.insert("w", std::to_string(i++));
    // The waiter takes the time itself, so how quickly this loop notices the change does not enter
    // the sample.
    while (woke_at.load() == 0) {
    }
    // Both counts come from steady_clock and are taken as nanoseconds, which is its tick in
    // libstdc++ and libc++.
    auto dt = std::chrono::nanoseconds(woke_at.load() - t0.time_since_epoch().count());
    state.SetIterationTime(std::chrono::duration<double>(dt).count());
    us.push_back(std::chrono::duration<double, std::micro>(dt).count());
  }
  // Set before the last insert, so that the waiter woken by it finds the flag and leaves. The join
  // must come before sub and the atomics go out of scope, because the thread uses them by
  // reference.
  stop = true;
  (void)t.insert("w-stop", "x");
  waiter.join();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // Indexes into the sorted samples: 1,000 samples give 500 and 990, a single one gives 0 for
    // both. The index stays below the size for any non-empty list.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

void BM_DurableInsertGlisk(benchmark::State& state) {
  auto& env = GliskEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state) * 31);
  // Every iteration ends with a flush, so with 64 threads many flushes overlap; the RocksDB
  // counterpart gets its durability from a synced write instead.
  for (auto _ : state) {
    (void)env.writes.insert(key_of(rng()), kValue);
    (void)env.writes.flush();
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time makes the rate of a multi-threaded run follow the wall clock rather than CPU time.
BENCHMARK(BM_GetGlisk)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_InsertGlisk)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CasGlisk)->Arg(1)->Arg(1024)->Threads(15)->UseRealTime();
BENCHMARK(BM_Range100Glisk);
BENCHMARK(BM_FullScanGlisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tx3Glisk);
BENCHMARK(BM_Tx3UpdateGlisk);
// The floor for any durable write on this disk, measured in the same run: 4 KiB appended
// and synced with fdatasync.
void BM_SyncedAppendPeer(benchmark::State& state) {
  auto path = fresh_dir("sync") / "f";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return state.SkipWithError("open failed");
  std::string block(4096, 'x');
  off_t at = 0;
  for (auto _ : state) {
    // A short write counts as a failure, and the sync is then not attempted. Since each block
    // extends the file, fdatasync has to make the new file size durable along with the data.
    if (::pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size()) || ::fdatasync(fd) != 0) {
      ::close(fd);
      return state.SkipWithError("write failed");
    }
    at += static_cast<off_t>(block.size());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// The disk's sequential write rate, as dd would measure it: 64 MiB in 1 MiB writes, synced.
void BM_SequentialWritePeer(benchmark::State& state) {
  auto path = fresh_dir("seq") / "f";
  std::string block(1 << 20, 'x');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return state.SkipWithError("open failed");
    bool ok = true;
    // Stops at the first short write; ok then also skips the sync below, while the descriptor is
    // closed in either case. Truncating on open makes each iteration write its 64 MiB from the
    // start of the file.
    for (int i = 0; i < 64 && ok; ++i) ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    ok = ok && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!ok) return state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * 64 * static_cast<std::int64_t>(block.size()));
}

BENCHMARK(BM_SequentialWritePeer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncedAppendPeer)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The iteration count is fixed because only the short flush is timed: a count chosen from that
// time could call for a great many untimed bursts. Five iterations already mean 100,000
// transactions.
BENCHMARK(BM_BurstThenDurableInsertGlisk)->Arg(20000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WatchWakeGlisk)->Arg(0)->Arg(100)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DurableInsertGlisk)->Threads(1)->Threads(64)->UseRealTime();

#ifdef GLISK_BENCH_PEERS
// ---- RocksDB ----

struct RocksEnv {
  std::filesystem::path dir = fresh_dir("rocks");
  rocksdb::DB* db = nullptr;
  // Open fills this in the order of the descriptors: 0 is the default family, 1 to 3 are a, b and
  // c. batch3 relies on those positions.
  std::vector<rocksdb::ColumnFamilyHandle*> cfs;
  static RocksEnv& get() {
    static RocksEnv* env = new RocksEnv();
    return *env;
  }

 private:
  RocksEnv() {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.create_missing_column_families = true;
    o.compression = rocksdb::kNoCompression;
    std::vector<rocksdb::ColumnFamilyDescriptor> descs = {{rocksdb::kDefaultColumnFamilyName, {}},
                                                          {"a", {}}, {"b", {}}, {"c", {}}};
    // The Open overload that takes descriptors reads family settings from them and uses o only for
    // database-wide options, so compression has to be turned off in each. A value of 100 equal
    // letters would otherwise shrink to almost nothing.
    for (auto& d : descs) d.options.compression = rocksdb::kNoCompression;
    if (!rocksdb::DB::Open(o, dir.string(), descs, &cfs, &db).ok()) std::abort();
    for (int i = 0; i < kPreload; ++i) db->Put({}, key_of(static_cast<std::uint64_t>(i)), kValue);
    // Moves the preload from the memtable into table files before anything is measured.
    db->Flush({});
  }
};

void BM_GetRocks(benchmark::State& state) {
  auto& env = RocksEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state));
  std::string v;
  for (auto _ : state) benchmark::DoNotOptimize(env.db->Get({}, key_of(rng() % kPreload), &v));
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertRocks(benchmark::State& state) {
  auto& env = RocksEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state) * 1000);
  for (auto _ : state) env.db->Put({}, key_of(rng()), kValue);
  state.SetItemsProcessed(state.iterations());
}

void BM_Range100Rocks(benchmark::State& state) {
  auto& env = RocksEnv::get();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(env.db->NewIterator({}));
    it->Seek(key_of(rng() % kPreload));
    // Checking Valid ends the scan early if the start lies near the last key; calling value or
    // Next past the end is not allowed.
    for (int i = 0; i < 100 && it->Valid(); ++i, it->Next()) benchmark::DoNotOptimize(it->value());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_FullScanRocks(benchmark::State& state) {
  auto& env = RocksEnv::get();
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(env.db->NewIterator({}));
    std::uint64_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kPreload);
}

void batch3(RocksEnv& env, const std::string& k) {
  rocksdb::WriteBatch wb;
  // Index 0, the default family, is left out because it holds the keys for the get and scan
  // benchmarks. The batch is applied atomically, with the default write options and so without a
  // sync.
  for (int i = 1; i <= 3; ++i) wb.Put(env.cfs[static_cast<std::size_t>(i)], k, kValue);
  env.db->Write({}, &wb);
}

void BM_Batch3Rocks(benchmark::State& state) {
  auto& env = RocksEnv::get();
  for (auto _ : state) batch3(env, fresh_key());
  state.SetItemsProcessed(state.iterations());
}

void BM_Batch3UpdateRocks(benchmark::State& state) {
  auto& env = RocksEnv::get();
  static const bool written = [&] {
    for (std::uint64_t i = 0; i < kUpdateKeys; ++i) batch3(env, key_of((1ULL << 50) + i));
    return true;
  }();
  (void)written;
  std::mt19937_64 rng(5);
  for (auto _ : state) batch3(env, update_key(rng));
  state.SetItemsProcessed(state.iterations());
}

void BM_DurableInsertRocks(benchmark::State& state) {
  auto& env = RocksEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state) * 31);
  rocksdb::WriteOptions wo;
  // Put returns only after the write-ahead log is synced. RocksDB can group concurrent writers, so
  // 64 threads may share a sync.
  wo.sync = true;
  for (auto _ : state) env.db->Put(wo, key_of(rng()), kValue);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetRocks)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_InsertRocks)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Range100Rocks);
BENCHMARK(BM_FullScanRocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch3Rocks);
BENCHMARK(BM_Batch3UpdateRocks);
BENCHMARK(BM_DurableInsertRocks)->Threads(1)->Threads(64)->UseRealTime();

// ---- LevelDB ----

struct LevelEnv {
  std::filesystem::path dir = fresh_dir("level");
  leveldb::DB* db = nullptr;
  static LevelEnv& get() {
    static LevelEnv* env = new LevelEnv();
    return *env;
  }

 private:
  LevelEnv() {
    leveldb::Options o;
    o.create_if_missing = true;
    o.compression = leveldb::kNoCompression;
    // Without an open database no LevelDB benchmark can run, so failure ends the whole process.
    if (!leveldb::DB::Open(o, dir.string(), &db).ok()) std::abort();
    for (int i = 0; i < kPreload; ++i) db->Put({}, key_of(static_cast<std::uint64_t>(i)), kValue);
  }
};

void BM_GetLevel(benchmark::State& state) {
  auto& env = LevelEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state));
  std::string v;
  for (auto _ : state) benchmark::DoNotOptimize(env.db->Get({}, key_of(rng() % kPreload), &v));
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertLevel(benchmark::State& state) {
  auto& env = LevelEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state) * 1000);
  for (auto _ : state) env.db->Put({}, key_of(rng()), kValue);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetLevel)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_InsertLevel)->Threads(1)->Threads(8)->UseRealTime();
#endif

#ifdef GLISK_BENCH_LMDB
// ---- LMDB ----

struct LmdbEnv {
  std::filesystem::path dir = fresh_dir("lmdb");
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0, da = 0, dbb = 0, dc = 0;
  static LmdbEnv& get() {
    static LmdbEnv* e = new LmdbEnv();
    return *e;
  }

 private:
  LmdbEnv() {
    mdb_env_create(&env);
    // The upper limit for the database's size, not memory taken at once; writes fail when the map
    // is full. The limits on named databases and readers must likewise be set before the
    // environment is opened.
    mdb_env_set_mapsize(env, 8ULL << 30);
    mdb_env_set_maxdbs(env, 8);
    mdb_env_set_maxreaders(env, 256);
    // MDB_NOSYNC leaves out the sync at commit, in line with the unsynced inserts of the other
    // stores. MDB_NOTLS ties reader slots to transactions instead of threads.
    if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOTLS, 0644) != 0) std::abort();
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_dbi_open(txn, "a", MDB_CREATE, &da);
    mdb_dbi_open(txn, "b", MDB_CREATE, &dbb);
    mdb_dbi_open(txn, "c", MDB_CREATE, &dc);
    for (int i = 0; i < kPreload; ++i) {
      std::string k = key_of(static_cast<std::uint64_t>(i));
      // MDB_val has a non-const pointer, hence the cast; mdb_put with these flags only reads the
      // value.
      MDB_val kv{k.size(), k.data()}, vv{kValue.size(), const_cast<char*>(kValue.data())};
      mdb_put(txn, dbi, &kv, &vv, 0);
    }
    mdb_txn_commit(txn);
  }
};

void BM_GetLmdb(benchmark::State& state) {
  auto& e = LmdbEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state));
  MDB_txn* txn;
  // Each thread keeps one read transaction for its whole run, so the loop times lookups in a
  // single snapshot without the cost of beginning and ending transactions.
  mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    std::string k = key_of(rng() % kPreload);
    MDB_val kv{k.size(), k.data()}, vv;
    benchmark::DoNotOptimize(mdb_get(txn, e.dbi, &kv, &vv));
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertLmdb(benchmark::State& state) {
  auto& e = LmdbEnv::get();
  std::mt19937_64 rng(thread_rng_seed(state) * 1000);
  for (auto _ : state) {
    std::string k = key_of(rng());
    MDB_txn* txn;
    // One transaction per insert. LMDB admits a single writer at a time, so the 8 threads take
    // turns here.
    mdb_txn_begin(e.env, nullptr, 0, &txn);
    MDB_val kv{k.size(), k.data()}, vv{kValue.size(), const_cast<char*>(kValue.data())};
    mdb_put(txn, e.dbi, &kv, &vv, 0);
    mdb_txn_commit(txn);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FullScanLmdb(benchmark::State& state) {
  auto& e = LmdbEnv::get();
  for (auto _ : state) {
    MDB_txn* txn;
    mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor* cur;
    mdb_cursor_open(txn, e.dbi, &cur);
    MDB_val kv, vv;
    std::uint64_t n = 0;
    // Any nonzero code ends the loop, normally MDB_NOTFOUND after the last key.
    for (int rc = mdb_cursor_get(cur, &kv, &vv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &kv, &vv, MDB_NEXT)) ++n;
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kPreload);
}

void BM_Tx3Lmdb(benchmark::State& state) {
  auto& e = LmdbEnv::get();
  for (auto _ : state) {
    std::string k = fresh_key();
    MDB_txn* txn;
    mdb_txn_begin(e.env, nullptr, 0, &txn);
    MDB_val kv{k.size(), k.data()}, vv{kValue.size(), const_cast<char*>(kValue.data())};
    for (MDB_dbi d : {e.da, e.dbb, e.dc}) mdb_put(txn, d, &kv, &vv, 0);
    mdb_txn_commit(txn);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetLmdb)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_InsertLmdb)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FullScanLmdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tx3Lmdb);
#endif

// The console output, and the median rate of each benchmark's runs for the ratios below.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregate rows such as mean and standard
      // deviation; taking those in would distort the median.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto rate = r.counters.find("items_per_second");
      // Keyed by the function name alone, so runs that differ in arguments or threads share one
      // list. The benchmarks compared in main have one configuration each.
      if (rate != r.counters.end()) rates_[r.run_name.function_name].push_back(rate->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> median(const std::string& name) const {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return std::nullopt;
    // Sorts a copy, because paired_ratios needs rates_ in the order of the repetitions.
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    // The upper middle for an even count: 10 repetitions give the sixth smallest.
    return v[v.size() / 2];
  }
  // The ratios of the i-th repetition of `ours` to the i-th of `peer`, sorted: with
  // --benchmark_enable_random_interleaving the two of a pair ran close together in time.
  std::vector<double> paired_ratios(const std::string& ours, const std::string& peer) const {
    std::vector<double> out;
    auto a = rates_.find(ours), b = rates_.find(peer);
    if (a == rates_.end() || b == rates_.end()) return out;
    // Stops at the shorter list, so a repetition without a partner is dropped.
    for (std::size_t i = 0; i < a->second.size() && i < b->second.size(); ++i) out.push_back(a->second[i] / b->second[i]);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

// glisk's figure beside its peer's for the pairs measured in this run (medians of the
// repetitions, and the spread of the repetitions paired in order), with the load the machine
// was under.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // These names must equal the function names given to BENCHMARK, as they are the keys the
  // reporter stores rates under.
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_Tx3Glisk", "BM_Batch3Rocks"},              // 3-tree transaction, fresh keys
      {"BM_Tx3UpdateGlisk", "BM_Batch3UpdateRocks"},  // the same over existing keys
  };
  double load[3] = {0, 0, 0};
  bool printed_load = false;
  for (auto [ours, peer] : pairs) {
    auto a = reporter.median(ours), b = reporter.median(peer);
    // A filter may have left out one side, and then there is no ratio to print.
    if (!a || !b) continue;
    if (!printed_load && getloadavg(load, 3) > 0) {
      std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
      printed_load = true;
    }
    // Above 1 means glisk was faster: 300,000/s against 200,000/s prints 1.50x.
    std::printf("%s %.0f/s; RocksDB %s %.0f/s; ratio %.2fx\n", ours, *a, peer, *b, *a / *b);
    std::vector<double> pairs = reporter.paired_ratios(ours, peer);
    if (pairs.size() > 1) {
      std::printf("  %zu repetitions paired in order: worst %.2fx, median %.2fx, best %.2fx\n", pairs.size(),
                  pairs.front(), pairs[pairs.size() / 2], pairs.back());
    }
  }
  return 0;
}
