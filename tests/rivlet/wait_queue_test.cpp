// Parked waiters: cancelling one in the middle of the queue leaves the others cancellable
// and wakeable; the ones still parked when their context goes are dropped with it.
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rivlet/detail/wait_queue.h"

namespace rivlet::detail {
namespace {

struct Owner {
  std::mutex mu;
  WaitQueue queue;
  bool ready = false;
};

// Runs every handler that is ready, and those they make ready, however slowly the machine
// goes: a wall-clock window (run_for) closes early on a loaded machine, as in the sanitizer
// run, which starts every test program at once.
void run_ready(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(WaitQueue, CancellingAMiddleWaiterKeepsTheOthersCancellableAndWakeable) {
  constexpr int kWaiters = 4;
  // Declared before the context: frames left behind by a failed assertion point at them
  // until the context destroys those frames.
  std::array<boost::asio::cancellation_signal, kWaiters> signals;
  std::array<int, kWaiters> outcome{};  // 0 waiting, 1 woken, 2 cancelled
  auto owner = std::make_shared<Owner>();
  boost::asio::io_context ctx;
  for (int i = 0; i < kWaiters; ++i) {
    auto waiter = [](std::shared_ptr<Owner> o, int* out) -> boost::asio::awaitable<void> {
      try {
        co_await park(o, o->mu, o->queue, [&] { return o->ready; });
        *out = 1;
      } catch (const boost::system::system_error&) {
        *out = 2;
      }
    };
    boost::asio::co_spawn(ctx, waiter(owner, &outcome[i]),
                          boost::asio::bind_cancellation_slot(signals[i].slot(), [](std::exception_ptr) {}));
  }
  run_ready(ctx);
  ASSERT_EQ(owner->queue.size(), static_cast<std::size_t>(kWaiters));

  signals[1].emit(boost::asio::cancellation_type::terminal);  // a waiter with others behind it
  run_ready(ctx);
  signals[2].emit(boost::asio::cancellation_type::terminal);
  run_ready(ctx);
  EXPECT_EQ(outcome[1], 2);
  EXPECT_EQ(outcome[2], 2);
  EXPECT_EQ(owner->queue.size(), 2u);

  {
    std::lock_guard lock(owner->mu);
    wake(owner->queue.pop_front());
  }
  {
    std::lock_guard lock(owner->mu);
    wake(owner->queue.pop_front());
  }
  run_ready(ctx);
  EXPECT_EQ(outcome[0], 1);
  EXPECT_EQ(outcome[3], 1);
  EXPECT_TRUE(owner->queue.empty());
}

// A task that holds the owner it waits on (a worker waiting on its repository's notifier)
// forms a cycle through the owner's queue: only the context's end can break it. Also a
// waiter already woken but not yet resumed, whose handler the context drops itself.
TEST(WaitQueue, WaitersStillParkedWhenTheirContextEndsAreDroppedWithWhatTheyHold) {
  for (bool woken : {false, true}) {
    SCOPED_TRACE(woken ? "woken, not yet resumed" : "parked");
    std::weak_ptr<Owner> weak;
    auto held = std::make_shared<int>(0);  // released by the frame's unwinding
    bool resumed = false;
    {
      boost::asio::io_context ctx;
      auto owner = std::make_shared<Owner>();
      weak = owner;
      auto waiter = [](std::shared_ptr<Owner> o, std::shared_ptr<int> /*held*/,
                       bool* out) -> boost::asio::awaitable<void> {
        co_await park(o, o->mu, o->queue, [&] { return o->ready; });
        *out = true;
      };
      boost::asio::co_spawn(ctx, waiter(std::move(owner), held, &resumed), boost::asio::detached);
      run_ready(ctx);
      ASSERT_EQ(weak.lock()->queue.size(), 1u);
      ASSERT_EQ(held.use_count(), 2);
      if (woken) {
        auto o = weak.lock();
        std::lock_guard lock(o->mu);
        wake(o->queue.pop_front());
      }
    }
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(weak.expired()) << "the owner outlived the context through its parked waiter";
    EXPECT_EQ(held.use_count(), 1) << "the waiting frame was never destroyed";
  }
}

// A waker on another thread takes a waiter out of its queue, and the waiter's context ends
// before the waker posts the wake-up (a blocking job or a database reply finishing while a
// worker thread stops). The post must not reach the context that is gone: under the
// sanitizers the old wake-up wrote into the freed context.
TEST(WaitQueue, AWakeUpTakenJustBeforeItsContextEndsNeverReachesIt) {
  auto owner = std::make_shared<Owner>();
  bool resumed = false;
  std::optional<WaitHandler> taken;
  {
    auto ctx = std::make_unique<boost::asio::io_context>();
    auto waiter = [](std::shared_ptr<Owner> o, bool* out) -> boost::asio::awaitable<void> {
      co_await park(o, o->mu, o->queue, [&] { return o->ready; });
      *out = true;
    };
    boost::asio::co_spawn(*ctx, waiter(owner, &resumed), boost::asio::detached);
    run_ready(*ctx);
    ASSERT_EQ(owner->queue.size(), 1u);
    {
      std::lock_guard lock(owner->mu);
      taken = owner->queue.pop_front();
    }
    ctx.reset();
  }
  wake(std::move(*taken));
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace rivlet::detail
