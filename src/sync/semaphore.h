// Semaphore: a fair counting semaphore shared by reference between threads.
//
// Waiters are served in arrival order. A Permit gives its permits back when it goes,
// including when the task holding it is cancelled or unwinds. A cancelled acquire() takes
// nothing and leaves its place to the next waiter.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "core/error_base.h"
#include "core/result.h"
#include "sync/detail/wait_queue.h"

namespace vex::sync {

class AcquireError final : public ErrorBase {
 public:
  std::string message() const override { return "semaphore closed"; }
  std::string log_form() const override { return "AcquireError(Closed)"; }
};

class Semaphore {
  struct State;

 public:
  explicit Semaphore(std::size_t permits,
                     std::source_location loc = std::source_location::current())
      : st_(std::make_shared<State>(permits, loc)) {}

  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)), n_(o.n_) { o.n_ = 0; }
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        n_ = o.n_;
        o.n_ = 0;
      }
      return *this;
    }
    ~Permit() { release(); }
    std::size_t count() const noexcept { return n_; }
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept {
      st_.reset();
      n_ = 0;
    }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> st, std::size_t n) : st_(std::move(st)), n_(n) {}
    void release() noexcept {
      if (st_ && n_ != 0) st_->add(n_);
      st_.reset();
      n_ = 0;
    }
    std::shared_ptr<State> st_;
    std::size_t n_ = 0;
  };

  // Waits for `n` permits (in turn behind earlier waiters); fails once closed.
  boost::asio::awaitable<Result<Permit, AcquireError>> acquire(std::size_t n = 1) const {
    auto st = st_;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) co_return Err(AcquireError());
      if (st->waiters.empty() && st->permits >= n) {
        st->permits -= n;
        co_return Permit(st, n);
      }
    }
    bool closed_now = false;
    auto ec = co_await detail::park(
        st, st->mu, st->waiters,
        [&] {
          if (st->closed) return closed_now = true;
          if (st->waiters.empty() && st->permits >= n) {
            st->permits -= n;
            return true;
          }
          return false;
        },
        n);
    // A waiter is woken with its permits already taken for it, or with shut_down on close.
    if (closed_now || ec == boost::asio::error::shut_down) co_return Err(AcquireError());
    co_return Permit(st, n);
  }

  std::optional<Permit> try_acquire(std::size_t n = 1) const {
    std::lock_guard lock(st_->mu);
    if (st_->closed || !st_->waiters.empty() || st_->permits < n) return std::nullopt;
    st_->permits -= n;
    return Permit(st_, n);
  }

  // Adds permits that no Permit holds.
  void add_permits(std::size_t n) const { st_->add(n); }

  // Fails every waiter and every later acquire; permits held stay valid.
  void close() const {
    std::unique_lock lock(st_->mu);
    st_->closed = true;
    auto hs = st_->waiters.take_all();
    lock.unlock();
    detail::wake_all(std::move(hs), boost::asio::error::shut_down);
  }

  std::size_t available_permits() const {
    std::lock_guard lock(st_->mu);
    return st_->permits;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }
  const std::source_location& location() const noexcept { return st_->loc; }

 private:
  struct State {
    State(std::size_t p, std::source_location l) : permits(p), loc(l) {}
    std::mutex mu;
    std::size_t permits;
    bool closed = false;
    detail::WaitQueue waiters;
    std::source_location loc;

    void add(std::size_t n) {
      std::vector<detail::WaitHandler> granted;
      std::unique_lock lock(mu);
      permits += n;
      while (!waiters.empty() && permits >= waiters.front().want) {
        permits -= waiters.front().want;
        granted.push_back(waiters.pop_front());
      }
      lock.unlock();
      detail::wake_all(std::move(granted));
    }
  };

  std::shared_ptr<State> st_;
};

}  // namespace vex::sync
