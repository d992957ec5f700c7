// Notify: a wake-up notifier shared by its holders.
//
// notify_one() wakes the longest waiter, or stores one permit for the next waiter when
// nobody waits. notify_waiters() wakes every current waiter and stores nothing. notified()
// takes the notifier's generation when it is called, not when it is first awaited, so
// "make notified, check the condition, await" loses no notify_waiters() in between.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sync/detail/wait_queue.h"

namespace vex::sync {

class Notify {
 public:
  Notify() : st_(std::make_shared<State>()) {}

  void notify_one() {
    std::unique_lock lock(st_->mu);
    if (auto h = st_->waiters.try_pop_front()) {
      lock.unlock();
      detail::wake(std::move(*h));
      return;
    }
    st_->permit = true;
  }

  void notify_waiters() {
    std::unique_lock lock(st_->mu);
    ++st_->generation;
    auto hs = st_->waiters.take_all();
    lock.unlock();
    detail::wake_all(std::move(hs));
  }

  // Completes on the next notification after this call.
  boost::asio::awaitable<void> notified() {
    std::uint64_t gen;
    {
      std::lock_guard lock(st_->mu);
      gen = st_->generation;
    }
    return wait(st_, gen);
  }

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    std::uint64_t generation = 0;
    detail::WaitQueue waiters;
  };

  static boost::asio::awaitable<void> wait(std::shared_ptr<State> st, std::uint64_t gen) {
    co_await detail::park(st, st->mu, st->waiters, [&] {
      if (st->permit) {
        st->permit = false;
        return true;
      }
      return st->generation != gen;
    });
  }

  std::shared_ptr<State> st_;
};

}  // namespace vex::sync
