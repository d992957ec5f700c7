// A channel hop (blocking-pool thread -> task on a local set) against the same hand-off
// through a mutex and condition variable between two plain threads.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "sync/sync.h"

namespace {

constexpr int kItems = 100000;

void BM_ChannelHop(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    vex::rt::LocalSet set;
    auto [tx, rx] = vex::sync::channel<int>(cap);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kItems; ++i) (void)tx.blocking_send(i);
    });
    long sum = set.block_on([](vex::sync::Receiver<int> rx) -> boost::asio::awaitable<long> {
      // The sum of 0 to 99999 is 4999950000, too large for 32 bits, so the total needs a 64-bit
      // long.
      long s = 0;
      while (auto v = co_await rx.recv()) s += *v;
      co_return s;
    }(std::move(rx)));
    // A std::thread destroyed while still joinable calls std::terminate, so the join has to come
    // before the end of the iteration.
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
// Half of the work runs on the producer thread, so wall time is measured; the default CPU time
// would count the main thread alone.
BENCHMARK(BM_ChannelHop)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bounded hand-off with a mutex and two condition variables.
void BM_CondvarHop(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable not_full, not_empty;
    std::deque<int> q;
    bool closed = false;
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) {
        std::unique_lock l(mu);
        // With cap 1 the producer waits after every push until the consumer has popped that item;
        // with 8 it can run up to eight items ahead.
        not_full.wait(l, [&] { return q.size() < cap; });
        q.push_back(i);
        not_empty.notify_one();
      }
      // Setting closed under mu keeps the consumer from testing its predicate, missing the change
      // and then sleeping through the last notify.
      std::lock_guard l(mu);
      closed = true;
      not_empty.notify_one();
    });
    long sum = 0;
    for (;;) {
      std::unique_lock l(mu);
      not_empty.wait(l, [&] { return !q.empty() || closed; });
      // An empty queue after the wait means closed is set, so items still queued at closing are
      // summed first.
      if (q.empty()) break;
      sum += q.front();
      q.pop_front();
      not_full.notify_one();
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_CondvarHop)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// One spawn_blocking round trip, awaited from a task.
void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  vex::rt::LocalSet set;
  for (auto _ : state) {
    set.block_on([]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 1000; ++i) co_await vex::sync::spawn_blocking("glisk-io", [] { return 1; }).join();
    }());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
