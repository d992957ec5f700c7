// The engine-wide gate: readers share it, a writer has it alone, and readers that
// arrive after the first writer wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/concurrency.h"

using namespace glisk;

TEST(ConcurrencyControl, WriterExcludesReaders) {
  std::atomic<int> readers_inside{0};
  std::atomic<int> overlap{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        auto g = ConcurrencyControl::read();
        readers_inside.fetch_add(1);
        std::this_thread::yield();
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    auto w = ConcurrencyControl::write();
    if (readers_inside.load() != 0) overlap.fetch_add(1);
    std::this_thread::yield();
    if (readers_inside.load() != 0) overlap.fetch_add(1);
  }
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlap.load(), 0);
  // Two readers may still hold the gate at once after the switch.
  auto a = ConcurrencyControl::read();
  std::thread other([] { auto b = ConcurrencyControl::read(); });
  other.join();
}

TEST(ConcurrencyControl, NestedEntriesNeverWaitForAWaitingWriter) {
  auto outer = ConcurrencyControl::read();
  std::atomic<bool> writing{false}, wrote{false};
  std::thread w([&] {
    writing = true;
    auto x = ConcurrencyControl::write();
    wrote = true;
  });
  while (!writing) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  {
    auto inner = ConcurrencyControl::read();  // the writer may be waiting: this must not
    EXPECT_FALSE(wrote.load());
  }
  { auto dead = std::move(outer); }
  w.join();
  EXPECT_TRUE(wrote.load());
  // The exclusive holder reads freely.
  auto x = ConcurrencyControl::write();
  auto r = ConcurrencyControl::read();
}
