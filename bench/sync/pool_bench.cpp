// The blocking pool under the load a busy service gives it: several threads each hand a job
// over and wait for its answer (as a request step does), and one thread queueing a burst.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "sync/runtime.h"

namespace {

constexpr int kTrips = 20000;

// N callers, each submitting one job at a time and spinning until it ran.
void BM_PoolRoundTrips(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    vex::rt::BlockingPool pool;
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&pool] {
        for (int i = 0; i < kTrips; ++i) {
          std::atomic<bool> done{false};
          (void)pool.submit([&done] { done.store(true, std::memory_order_release); });
          while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
        }
      });
    }
    for (auto& t : threads) t.join();
    pool.shutdown();
  }
  state.SetItemsProcessed(state.iterations() * callers * kTrips);
}
BENCHMARK(BM_PoolRoundTrips)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// One thread queueing empty jobs as fast as it can, then waiting for the last.
void BM_PoolBurst(benchmark::State& state) {
  constexpr int kJobs = 200000;
  for (auto _ : state) {
    vex::rt::BlockingPool pool(static_cast<std::size_t>(state.range(0)));
    std::atomic<int> ran{0};
    for (int i = 0; i < kJobs; ++i) (void)pool.submit([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    pool.shutdown();
    benchmark::DoNotOptimize(ran.load());
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_PoolBurst)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
