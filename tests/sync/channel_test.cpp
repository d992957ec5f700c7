/*
 * Exercises a bounded channel from both ends: sends wait at capacity, queued items outlive their
 * senders, and a receiver that goes makes sends fail. Coroutine cases run inside run_local, where
 * sync::spawn keeps the second task on the same thread, so a plain shared counter needs no lock
 * and settle() gives that task its turn before a check. The blocking cases send from another
 * thread instead.
 */
#include <thread>

#include <gtest/gtest.h>


#include "sync/sync.h"
#include "sync/test_util.h"

namespace vex {
namespace {

using namespace test_prelude;

class ChannelCapacity : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChannelCapacity, SendWaitsOnceCapacityItemsAreQueued) {
  const std::size_t cap = GetParam();
  run_local([cap]() -> awaitable<void> {
    auto [tx, rx] = sync::channel<int>(cap);
    auto sent = std::make_shared<std::size_t>(0);
    // State comes in as parameters, not captures: the closure is a temporary gone after this
    // statement, while parameters live in the coroutine frame.
    auto h = sync::spawn("send-stream", [](sync::Sender<int> tx, std::size_t n,
                                           std::shared_ptr<std::size_t> sent) -> awaitable<void> {
      for (std::size_t i = 0; i < n; ++i) {
        auto r = co_await tx.send(static_cast<int>(i));
        EXPECT_TRUE(r.has_value());
        ++*sent;
      }
    }(std::move(tx), cap + 1, sent));
    co_await settle();
    EXPECT_EQ(*sent, cap);  // the last send waits
    auto first = co_await rx.recv();
    // With cap 1 the task sends 0 and 1: item 0 fills the queue and item 1 waits, so the counter
    // rests at 1 until this receive frees a slot.
    EXPECT_EQ(*first, 0);
    co_await settle();
    EXPECT_EQ(*sent, cap + 1);
    co_await h.join();
  }());
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelCapacity, ::testing::Values(1, 8));

TEST(Channel, LastSenderGoneDeliversQueuedItemsThenTheEnd) {
  run_local([]() -> awaitable<void> {
    auto [tx, rx] = sync::channel<std::string>(4);
    auto tx2 = tx;
    co_await tx.send("a");
    co_await tx2.send("b");
    tx.reset();
    co_await tx2.send("c");
    tx2.reset();
    EXPECT_EQ(*co_await rx.recv(), "a");
    EXPECT_EQ(*co_await rx.recv(), "b");
    EXPECT_EQ(*co_await rx.recv(), "c");
    EXPECT_FALSE(co_await rx.recv());
    // The end is lasting: a further receive also comes back empty instead of waiting.
    EXPECT_FALSE(co_await rx.recv());
  }());
}

TEST(Channel, ReceiverGoneFailsSendsAndHandsTheItemBack) {
  run_local([]() -> awaitable<void> {
    auto [tx, rx] = sync::channel<int>(1);
    co_await tx.send(1);
    // A second send waits on the full channel, then fails when the receiver goes.
    auto h = sync::spawn("send-stream", [](sync::Sender<int> tx) -> awaitable<int> {
      auto r = co_await tx.send(2);
      co_return r.has_value() ? -1 : r.error().value();
    }(tx));
    // Lets the task reach its wait before the close; otherwise its send would meet an already
    // closed channel, which send(3) covers below.
    co_await settle();
    rx.close();
    EXPECT_EQ(*co_await h.join(), 2);
    auto r = co_await tx.send(3);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), 3);
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST(Channel, CancelledRecvAndSendLeaveTheChannelUsable) {
  run_local([]() -> awaitable<void> {
    auto [tx, rx] = sync::channel<int>(1);
    auto r1 = co_await (rx.recv() || sleep_for(1ms));
    EXPECT_EQ(r1.index(), 1u);
    co_await tx.send(10);
    auto s1 = co_await (tx.send(11) || sleep_for(1ms));  // full: times out, not queued
    EXPECT_EQ(s1.index(), 1u);
    EXPECT_EQ(*co_await rx.recv(), 10);
    EXPECT_EQ(rx.queued(), 0u);
    co_await tx.send(12);
    EXPECT_EQ(*co_await rx.recv(), 12);
  }());
}

TEST(Channel, BlockingSenderFeedsATaskAcrossThreads) {
  run_local([]() -> awaitable<void> {
    auto [tx, rx] = sync::channel<int>(2);
    // The job owns the only sender, so the receive loop ends once the job is done with it; a copy
    // kept out here would leave that loop waiting.
    auto job = sync::spawn_blocking("blocking-iterator", [tx = std::move(tx)]() mutable {
      for (int i = 0; i < 100; ++i) {
        if (!tx.blocking_send(i).has_value()) return false;
      }
      return true;
    });
    int expect = 0;
    while (auto v = co_await rx.recv()) EXPECT_EQ(*v, expect++);
    EXPECT_EQ(expect, 100);
    EXPECT_TRUE(*co_await job.join());
  }());
}

TEST(Channel, BlockedSenderIsReleasedWhenTheReceiverGoes) {
  auto [tx, rx] = sync::channel<int>(1);
  std::thread t([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.blocking_send(1).has_value());
    auto r = tx.blocking_send(2);  // blocks until the receiver goes
    EXPECT_FALSE(r.has_value());
  });
  while (rx.queued() == 0) std::this_thread::sleep_for(1ms);
  // The loop above proves only that item 1 is queued. The close may come before or during the
  // second send, which must fail either way.
  rx.close();
  t.join();
}

TEST(Channel, ReceiverReadsAsAStream) {
  run_local([]() -> awaitable<void> {
    auto [tx, rx] = sync::channel<int>(3);
    for (int i = 1; i <= 3; ++i) co_await tx.send(i);
    // The stream ends only when no sender is left, so keeping tx would hang the loop below.
    tx.reset();
    auto s = sync::into_stream(std::move(rx));
    int sum = 0;
    while (auto v = co_await s->next()) sum += *v;
    EXPECT_EQ(sum, 6);
  }());
}

}  // namespace
}  // namespace vex
