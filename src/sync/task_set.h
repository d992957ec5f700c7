// TaskSet: local tasks whose outcomes are taken in the order they finish. Dropping the set
// cancels the tasks still running (at their next wait); an outcome that arrives after the
// drop is destroyed at once, so what it holds (an armed session) cleans up as usual.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <vector>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "core/result.h"
#include "sync/join_handle.h"
#include "sync/local_waker.h"
#include "sync/runtime.h"

namespace vex::sync {

template <class O>
class TaskSet {
  struct State {
    std::deque<sync::JoinResult<O>> finished;
    // Signals stay until the state goes: a handler may still be bound to its signal.
    std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals;
    std::vector<bool> done;
    std::size_t running = 0;
    bool dropped = false;
    LocalWaker notify;
  };

 public:
  TaskSet() : st_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    st_->dropped = true;
    st_->finished.clear();
    cancel();
  }

  // Cancels the tasks still running (at their next wait); their outcomes still arrive, as
  // failures, so the set can be awaited until it is empty.
  void cancel() {
    for (std::size_t i = 0; i < st_->signals.size(); ++i) {
      if (!st_->done[i]) st_->signals[i]->emit(boost::asio::cancellation_type::terminal);
    }
  }

  // Starts `task` on the calling thread's local task set.
  void spawn(boost::asio::awaitable<O> task) {
    auto st = st_;
    std::size_t id = st->signals.size();
    st->signals.push_back(std::make_unique<boost::asio::cancellation_signal>());
    st->done.push_back(false);
    ++st->running;
    boost::asio::cancellation_signal& sig = *st->signals.back();
    auto done = [st, id](std::exception_ptr e, std::optional<O> v) mutable {
      std::optional<sync::JoinResult<O>> outcome;
      if (e) {
        outcome.emplace(Err(sync::JoinError::panicked(e)));
      } else {
        outcome.emplace(std::move(*v));
      }
      st->done[id] = true;
      --st->running;
      if (st->dropped) return;  // the outcome is dropped here
      st->finished.push_back(std::move(*outcome));
      st->notify.wake();
    };
    boost::asio::co_spawn(rt::local_executor(), into_optional(std::move(task)),
                          boost::asio::bind_cancellation_slot(sig.slot(), std::move(done)));
  }

  bool empty() const noexcept { return st_->running == 0 && st_->finished.empty(); }

  std::optional<sync::JoinResult<O>> try_next() {
    if (st_->finished.empty()) return std::nullopt;
    sync::JoinResult<O> out = std::move(st_->finished.front());
    st_->finished.pop_front();
    return out;
  }

  // The next outcome to finish; the set must not be empty.
  boost::asio::awaitable<sync::JoinResult<O>> next() {
    auto st = st_;
    while (st->finished.empty()) co_await st->notify.wait();
    sync::JoinResult<O> out = std::move(st->finished.front());
    st->finished.pop_front();
    co_return out;
  }

 private:
  static boost::asio::awaitable<std::optional<O>> into_optional(boost::asio::awaitable<O> op) {
    co_return std::optional<O>(co_await std::move(op));
  }
  std::shared_ptr<State> st_;
};

}  // namespace vex::sync
