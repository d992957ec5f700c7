// LocalWaker: one task on a thread waits until another task of the same thread wakes it.
// A timer that never expires serves as the wait; wake() cancels it. A wake with nobody
// waiting is kept for the next wait.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vex::multipart {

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
    (void)ec;
    timer_.reset();
    pending_ = false;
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

}  // namespace vex::multipart
