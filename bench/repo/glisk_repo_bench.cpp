// The glisk repository's operations as the service calls them: each client is a thread
// that awaits one operation after the other. Reported: operations per second (items) and
// the median latency of one operation ("p50_us"); and the age of the oldest acknowledged
// but not yet durable write while uploads run at full rate.
//
//   build-*/bench/repo/glisk_repo_bench [--benchmark_filter=Upload]
//
// One database under $TMPDIR serves every benchmark of the run; it is removed at exit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "repo/glisk/glisk_repo.h"
#include "repo/glisk/kv.h"
#include "support/block_on.h"

namespace fs = std::filesystem;
using namespace vex;
using vex::testing::block_on;

namespace {

struct Shared {
  fs::path dir;
  std::shared_ptr<repo::glisk::GliskRepo> repo;
  ~Shared() {
    repo.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

repo::glisk::GliskRepo& the_repo() {
  static Shared shared = [] {
    const char* tmp = std::getenv("TMPDIR");
    Shared s;
    s.dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("glisk-repo-bench-" + Uuid::new_v4().to_string());
    auto r = repo::glisk::GliskRepo::build(s.dir, 64 << 20, s.dir / "exports");
    if (!r) std::abort();
    s.repo = std::move(*r);
    return s;
  }();
  return *shared.repo;
}

std::atomic<std::uint32_t> next_id{1};

Hash fresh_hash() {
  std::uint32_t n = next_id.fetch_add(1);
  Hash::Digest d{};
  for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  d[31] = 0x5A;
  return Hash(d, n, InternalFormat(ImageFormat::Png));
}

// Times each call of `op` (an awaitable factory) inside one coroutine on this thread's own
// event loop, as a worker's task awaits one operation after the other, and reports the
// median latency.
template <class F>
void timed(benchmark::State& state, F op) {
  std::vector<double> us;
  us.reserve(1 << 16);
  auto loop = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      co_await op();
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  };
  block_on(loop());
  state.SetItemsProcessed(state.iterations());
  if (!us.empty()) {
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  }
}

// The repository writes of one upload.
boost::asio::awaitable<void> upload_sequence(repo::glisk::GliskRepo& repo) {
  Hash h = fresh_hash();
  (void)co_await repo.create_hash_with_timestamp(h, "files/one", DateTime::now_utc());
  (void)co_await repo.create_alias(Alias::generate(".png"), DeleteToken::generate(), h);
  Details d = Details::from_parts(InternalFormat(ImageFormat::Png), 64, 64, std::nullopt);
  (void)co_await repo.relate_details("files/one", std::move(d));
}

void BM_UploadSequence(benchmark::State& state) {
  auto& repo = the_repo();
  timed(state, [&] { return upload_sequence(repo); });
}

// 15 clients run the upload sequence at full rate for 20 s (VEXILO_UNFLUSHED_SECONDS
// changes it) while the log's written and durable points are sampled every 100 ms. Each
// sample gives the age of the oldest acknowledged write that is not yet durable: writes
// acknowledged before a sample are at or below its written point, so they are all durable
// once the durable point reaches it. Ages are upper bounds (one sample interval of slack).
// Goal: at most 1 s; "worst_per_flush_interval" sets the worst against the engine's own
// 500 ms flush interval.
void BM_UnflushedAgeUnderUploads(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& repo = the_repo();
  const char* env = std::getenv("VEXILO_UNFLUSHED_SECONDS");
  const int seconds = env && *env ? std::atoi(env) : 20;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> uploads{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 15; ++c) {
      clients.emplace_back([&] {
        block_on([&]() -> boost::asio::awaitable<void> {
          while (!stop.load(std::memory_order_relaxed)) {
            co_await upload_sequence(repo);
            uploads.fetch_add(1, std::memory_order_relaxed);
          }
        }());
      });
    }
    struct Sample {
      Clock::time_point at;
      std::int64_t written;
    };
    std::deque<Sample> pending;
    std::vector<double> ages_ms;
    const Clock::time_point start = Clock::now();
    Clock::time_point clean_at = start;  // every write acknowledged before it is durable
    for (Clock::time_point next = start + std::chrono::milliseconds(100); next < start + std::chrono::seconds(seconds);
         next += std::chrono::milliseconds(100)) {
      std::this_thread::sleep_until(next);
      const Clock::time_point now = Clock::now();
      const auto point = repo.durable_point();
      pending.push_back(Sample{now, point.written});
      while (!pending.empty() && pending.front().written <= point.durable) {
        clean_at = pending.front().at;
        pending.pop_front();
      }
      ages_ms.push_back(pending.empty() ? 0.0 : std::chrono::duration<double, std::milli>(now - clean_at).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : clients) t.join();
    state.SetIterationTime(elapsed);
    std::sort(ages_ms.begin(), ages_ms.end());
    const double worst = ages_ms.empty() ? 0 : ages_ms.back();
    state.counters["worst_age_ms"] = worst;
    state.counters["p50_age_ms"] = ages_ms.empty() ? 0 : ages_ms[ages_ms.size() / 2];
    state.counters["goal_ms"] = 1000;
    state.counters["worst_per_flush_interval"] = worst / 500.0;
    state.counters["uploads_per_s"] = static_cast<double>(uploads.load()) / elapsed;
  }
}

void BM_QueueCycle(benchmark::State& state) {
  auto& repo = the_repo();
  Uuid worker = Uuid::new_v4();
  timed(state, [&]() -> boost::asio::awaitable<void> {
    repo::JobPayload job = {{"Cleanup", {{"hash", "x"}}}};
    (void)co_await repo.push("process", std::move(job));
    auto popped = co_await repo.pop("process", worker);
    if (popped) (void)co_await repo.complete_job("process", worker, popped->first);
  });
}

void BM_SetAccessedVariant(benchmark::State& state) {
  auto& repo = the_repo();
  Hash h = fresh_hash();
  timed(state, [&]() -> boost::asio::awaitable<void> {
    (void)co_await repo.set_accessed_variant(h, "thumbnail/64.webp", DateTime::now_utc());
  });
}

void BM_HashPage20(benchmark::State& state) {
  auto& repo = the_repo();
  static std::once_flag filled;
  std::call_once(filled, [&] {
    for (int i = 0; i < 200; ++i) (void)block_on(repo.create_hash(fresh_hash(), "files/page"));
  });
  timed(state, [&]() -> boost::asio::awaitable<void> {
    auto page = co_await repo.hashes_ordered(std::nullopt, 20);
    benchmark::DoNotOptimize(page);
  });
}

// One point read: what the blocking bridge adds to one engine step.
void BM_SettingGet(benchmark::State& state) {
  auto& repo = the_repo();
  static std::once_flag set;
  std::call_once(set, [&] { (void)block_on(repo.set("bench", Bytes::copy_from("value"))); });
  timed(state, [&]() -> boost::asio::awaitable<void> {
    auto v = co_await repo.get("bench");
    benchmark::DoNotOptimize(v);
  });
}

// The same read straight on the engine, without the bridge, for comparison.
void BM_EngineGet(benchmark::State& state) {
  static Shared raw_dir;
  static std::optional<repo::kv::KvTree> tree;
  static std::once_flag opened;
  std::call_once(opened, [] {
    const char* tmp = std::getenv("TMPDIR");
    raw_dir.dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("glisk-engine-bench-" + Uuid::new_v4().to_string());
    auto db = repo::kv::KvDb::open(raw_dir.dir, 64 << 20);
    if (!db.ok()) std::abort();
    auto t = db.value().open_tree("bench");
    if (!t.ok()) std::abort();
    tree = t.value();
    (void)tree->insert("bench", "value");
  });
  timed(state, [&]() -> boost::asio::awaitable<void> {
    benchmark::DoNotOptimize(tree->get("bench"));
    co_return;
  });
}

}  // namespace

BENCHMARK(BM_EngineGet)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_UploadSequence)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_UnflushedAgeUnderUploads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_QueueCycle)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_SetAccessedVariant)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_HashPage20)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_SettingGet)->Threads(1)->Threads(15)->UseRealTime();

BENCHMARK_MAIN();
