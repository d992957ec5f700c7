// LocalWaker: one task on a thread waits until another task of the same thread wakes it.
// A timer that never expires serves as the wait; wake() cancels it. A wake with nobody
// waiting is kept for the next wait. A waiter whose task is cancelled ends with
// operation_aborted thrown.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vex::sync {

class LocalWaker {
 public:
  boost::asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    timer_.emplace(ex, std::chrono::steady_clock::time_point::max());
    auto [ec] = co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    timer_.reset();
    pending_ = false;
    // A wake cancels the timer too; only a cancelled waiter ends with an exception, so that
    // callers that wait in a loop stop there instead of waiting again.
    if (ec == boost::asio::error::operation_aborted) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  void wake() {
    if (timer_) {
      timer_->cancel();
    } else {
      pending_ = true;
    }
  }

 private:
  std::optional<boost::asio::steady_timer> timer_;
  bool pending_ = false;
};

}  // namespace vex::sync
