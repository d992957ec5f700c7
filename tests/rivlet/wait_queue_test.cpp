// Parked waiters: cancelling one in the middle of the queue leaves the others cancellable
// and wakeable.
#include <array>
#include <chrono>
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

TEST(WaitQueue, CancellingAMiddleWaiterKeepsTheOthersCancellableAndWakeable) {
  boost::asio::io_context ctx;
  auto owner = std::make_shared<Owner>();
  constexpr int kWaiters = 4;
  std::array<boost::asio::cancellation_signal, kWaiters> signals;
  std::array<int, kWaiters> outcome{};  // 0 waiting, 1 woken, 2 cancelled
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
  ctx.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(owner->queue.size(), static_cast<std::size_t>(kWaiters));

  signals[1].emit(boost::asio::cancellation_type::terminal);  // shifts the waiters behind it
  ctx.run_for(std::chrono::milliseconds(50));
  signals[2].emit(boost::asio::cancellation_type::terminal);
  ctx.run_for(std::chrono::milliseconds(50));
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
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome[0], 1);
  EXPECT_EQ(outcome[3], 1);
}

}  // namespace
}  // namespace rivlet::detail
