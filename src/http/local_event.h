// LocalEvent: wakes the coroutines of one thread that wait for a condition to change.
//
// Waiters check their condition, wait, and check again; notify() wakes every current waiter.
// A notify with no waiter is not remembered, which the check-wait loop makes harmless.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vex::http {

class LocalEvent {
 public:
  explicit LocalEvent(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::awaitable<void> wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace vex::http
