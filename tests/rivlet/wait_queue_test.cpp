// Parked waiters: cancelling one in the middle of the queue leaves the others cancellable
// and wakeable.
#include <array>
#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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

}  // namespace
}  // namespace rivlet::detail
