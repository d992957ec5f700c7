/*
 * Pins down which wake-ups the notifier keeps and how the semaphore hands out, returns and refuses
 * permits. Waits that should not finish are raced against a short timer with ||, so index 1 means
 * the timer won and the wait was cancelled. Where a spawned task must already be waiting, settle()
 * runs first, since the outcome depends on that order.
 */
#include <gtest/gtest.h>


#include "sync/sync.h"
#include "sync/test_util.h"

namespace vex {
namespace {

using namespace test_prelude;

TEST(Notify, NotifyOneWithoutWaiterStoresOnePermit) {
  run_local([]() -> awaitable<void> {
    auto n = sync::notify();
    n->notify_one();
    n->notify_one();  // still one permit
    co_await n->notified();
    // The first wait used up the single permit, so this one has nothing to take and loses to the
    // timer.
    auto second = co_await (n->notified() || sleep_for(2ms));
    EXPECT_EQ(second.index(), 1u);
  }());
}

TEST(Notify, NotifiedTakesItsGenerationWhenMade) {
  run_local([]() -> awaitable<void> {
    auto n = sync::notify();
    auto early = n->notified();  // made before the notification, awaited after it
    n->notify_waiters();
    co_await std::move(early);
    // notify_waiters stores nothing for later waiters.
    auto late = co_await (n->notified() || sleep_for(2ms));
    EXPECT_EQ(late.index(), 1u);
  }());
}

TEST(Notify, NotifyWaitersWakesEveryWaiter) {
  run_local([]() -> awaitable<void> {
    auto n = sync::notify();
    auto woken = std::make_shared<int>(0);
    std::vector<sync::JoinHandle<void>> hs;
    for (int i = 0; i < 3; ++i) {
      hs.push_back(sync::spawn("queue-cleanup", [](auto n, auto w) -> awaitable<void> {
        co_await n->notified();
        ++*w;
      }(n, woken)));
    }
    // All three tasks must be waiting by now: a task that came later would miss the notification,
    // and its join would never return.
    co_await settle();
    n->notify_waiters();
    for (auto& h : hs) co_await h.join();
    EXPECT_EQ(*woken, 3);
  }());
}

TEST(Notify, CancelledWaitLeavesTheNotifierUsable) {
  run_local([]() -> awaitable<void> {
    auto n = sync::notify();
    auto r = co_await (n->notified() || sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    // The cancelled waiter is gone: this notification goes to the next waiter.
    n->notify_one();
    co_await n->notified();
  }());
}

TEST(Notify, NoWakeUpIsLostAcrossThreads) {
  // The waiter's pattern: make notified, check the condition, then await.
  run_local([]() -> awaitable<void> {
    auto n = sync::notify();
    auto counter = std::make_shared<std::atomic<int>>(0);
    constexpr int kRounds = 2000;
    auto job = sync::spawn_blocking("glisk-io", [n, counter] {
      for (int i = 0; i < kRounds; ++i) {
        counter->fetch_add(1);
        n->notify_one();
      }
    });
    int seen = 0;
    while (seen < kRounds) {
      // Making the wait before reading the counter closes the gap: a notification landing between
      // the read and the await still ends this wait. Notifications can merge, so the loop trusts
      // the counter and not the number of wake-ups. The job adds before it notifies, so the last
      // wake-up finds 2000.
      auto wait = n->notified();
      seen = counter->load();
      if (seen >= kRounds) break;
      co_await std::move(wait);
    }
    co_await job.join();
    EXPECT_EQ(counter->load(), kRounds);
  }());
}

TEST(Semaphore, PermitsReturnOnDropAndWaitersGoInTurn) {
  run_local([]() -> awaitable<void> {
    auto sem = sync::semaphore(1);
    auto order = std::make_shared<std::vector<int>>();
    auto p = co_await sem.acquire();
    CO_ASSERT_TRUE(p.has_value());
    EXPECT_EQ(sem.available_permits(), 0u);
    std::vector<sync::JoinHandle<void>> hs;
    for (int i = 0; i < 3; ++i) {
      hs.push_back(sync::spawn("queue-cleanup", [](const sync::Semaphore& s, int i,
                                                   auto order) -> awaitable<void> {
        auto permit = co_await s.acquire();
        order->push_back(i);
        // The permit is held across this sleep, so the next waiter cannot get in until this frame
        // ends.
        co_await sleep_for(1ms);
      }(sem, i, order)));
      // Queues each task before the next is spawned; the expected order 0, 1, 2 rests on it.
      co_await settle(2);
    }
    { auto drop = std::move(*p); }
    for (auto& h : hs) co_await h.join();
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sem.available_permits(), 1u);
  }());
}

TEST(Semaphore, CancellationReleasesHeldAndWaitingPermits) {
  run_local([]() -> awaitable<void> {
    auto sem = sync::semaphore(1);
    // A holder cut off by a timeout gives its permit back as it unwinds.
    auto holder = [](const sync::Semaphore& s) -> awaitable<void> {
      auto p = co_await s.acquire();
      // Far longer than the 2 ms timer, so the holder can only leave by cancellation.
      co_await sleep_for(1h);
    };
    auto r = co_await (holder(sem) || sleep_for(2ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(sem.available_permits(), 1u);
    // A cancelled waiter takes nothing and leaves its place.
    auto p = co_await sem.acquire();
    auto w = co_await (sem.acquire() || sleep_for(1ms));
    EXPECT_EQ(w.index(), 1u);
    { auto drop = std::move(*p); }
    // Had the cancelled waiter kept its place, the returned permit would have gone to it and this
    // would read 0.
    EXPECT_EQ(sem.available_permits(), 1u);
    auto again = co_await sem.acquire();
    EXPECT_TRUE(again.has_value());
  }());
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  run_local([]() -> awaitable<void> {
    // With no permits at the start, the task's acquire can only wait, and nothing but the close
    // ends it.
    sync::Semaphore sem(0);
    auto h = sync::spawn("queue-cleanup", [](const sync::Semaphore& s) -> awaitable<bool> {
      auto p = co_await s.acquire();
      co_return p.has_value();
    }(sem));
    co_await settle();
    sem.close();
    EXPECT_FALSE(*co_await h.join());
    EXPECT_FALSE((co_await sem.acquire()).has_value());
  }());
}

}  // namespace
}  // namespace vex
