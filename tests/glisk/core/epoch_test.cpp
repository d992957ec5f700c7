// Epoch reclamation: deferrals wait for older guards, run at once when unprotected,
// and a many-thread swap-and-read stress never reads a freed object.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/epoch.h"

using namespace glisk;

// Checks that deferred work waits while a guard that could still see the old state is alive, and
// runs once that guard has gone. The first test orders two threads with flags, the second uses one
// thread, and the last lets four writers replace a shared object while four readers inspect it.
TEST(Epoch, DeferralWaitsForAnOlderGuard) {
  std::atomic<bool> hold{true}, pinned{false};
  std::thread reader([&] {
    Guard g = pin();
    // Set only after pinning, so the main thread cannot defer before this guard exists.
    pinned = true;
    while (hold.load()) std::this_thread::yield();
  });
  while (!pinned.load()) std::this_thread::yield();
  std::atomic<int> ran{0};
  {
    // This guard ends with the block, leaving the reader's as the only one holding the deferral
    // back.
    Guard g = pin();
    g.defer([&] { ran.fetch_add(1); });
  }
  for (int i = 0; i < 10; ++i) epoch::collect();
  EXPECT_EQ(ran.load(), 0);
  hold = false;
  // The reader's guard is gone once its thread has been joined.
  reader.join();
  epoch::flush();
  epoch::flush();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Epoch, UnprotectedRunsAtOnceAndPinsNest) {
  int ran = 0;
  Guard u = Guard::unprotected();
  EXPECT_FALSE(u.is_pinned());
  u.defer([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  Guard outer = pin();
  {
    Guard inner = pin();
    EXPECT_TRUE(inner.is_pinned());
  }
  // Still pinned by `outer`: nothing deferred now may run yet.
  outer.defer([&] { ++ran; });
  for (int i = 0; i < 5; ++i) epoch::collect();
  EXPECT_EQ(ran, 1);
}

TEST(Epoch, StressSwapAndRead) {
  struct Obj {
    std::atomic<std::uint64_t> alive{0xA11CE};
    std::uint64_t value;
    explicit Obj(std::uint64_t v) : value(v) {}
    ~Obj() { alive.store(0xDEAD); }
  };
  std::atomic<Obj*> slot{new Obj(0)};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      for (std::uint64_t i = 1; i <= 20000; ++i) {
        Guard g = pin();
        Obj* fresh = new Obj(i * 8 + static_cast<std::uint64_t>(w));
        // The exchange hands each old object to exactly one writer, so it is deferred for deletion
        // once.
        Obj* old = slot.exchange(fresh);
        g.defer_delete(old);
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        // The pin must come before the load, or the object could be freed between loading and
        // reading it.
        Guard g = pin();
        Obj* o = slot.load();
        if (o->alive.load() != 0xA11CE) bad.fetch_add(1);
      }
    });
  }
  // Writers fill the first four places. Readers loop until `stop`, so they are joined after it is
  // set.
  for (int w = 0; w < 4; ++w) ts[static_cast<std::size_t>(w)].join();
  stop = true;
  for (std::size_t i = 4; i < ts.size(); ++i) ts[i].join();
  EXPECT_EQ(bad.load(), 0u);
  // The last object was never swapped out, so no deferral owns it.
  delete slot.load();
  epoch::flush();
  epoch::flush();
  EXPECT_EQ(epoch::pending(), 0u);
}
