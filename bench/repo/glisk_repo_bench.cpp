// The glisk repository's operations as the service calls them: each client is a thread
// that awaits one operation after the other. Reported: operations per second (items) and
// the median latency of one operation ("p50_us").
//
//   build-*/bench/repo/glisk_repo_bench [--benchmark_filter=Upload]
//
// One database under $TMPDIR serves every benchmark of the run; it is removed at exit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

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

void BM_UploadSequence(benchmark::State& state) {
  auto& repo = the_repo();
  timed(state, [&]() -> boost::asio::awaitable<void> {
    Hash h = fresh_hash();
    (void)co_await repo.create_hash_with_timestamp(h, "files/one", DateTime::now_utc());
    (void)co_await repo.create_alias(Alias::generate(".png"), DeleteToken::generate(), h);
    Details d = Details::from_parts(InternalFormat(ImageFormat::Png), 64, 64, std::nullopt);
    (void)co_await repo.relate_details("files/one", std::move(d));
  });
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
BENCHMARK(BM_QueueCycle)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_SetAccessedVariant)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_HashPage20)->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_SettingGet)->Threads(1)->Threads(15)->UseRealTime();

BENCHMARK_MAIN();
