// glisk one-shot result slots and lazy globals.
//   auto [filler, shot] = OneShot<T>::pair();
//   filler.fill(v);           // or drop the filler unfilled: the slot completes with no value
//   std::optional<T> v = std::move(shot).wait();   // blocks
//   shot.poll(waker)          // ready with the optional value once, else pending (stores the waker)
// `Lazy<T>`: a process-wide value created once on first use and never destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fatal.h"

namespace glisk {

namespace oneshot_detail {
// Both halves of a pair own this state through a shared_ptr, so either may go first. The mutex
// guards the value, the waker and both flags.
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  std::function<void()> waiting_task;
  // Needed beside the value, because a slot completed without a value and a slot still open both
  // hold an empty optional.
  bool is_filled = false;
  bool is_taken = false;
};
}  // namespace oneshot_detail

// For completion-only slots.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
class OneShotFiller;

template <class T>
class OneShot {
 public:
  // Either ready with the (optional) value, or pending.
  struct Poll {
    bool ready = false;
    std::optional<T> value;
  };

  static std::pair<OneShotFiller<T>, OneShot<T>> pair() {
    auto st = std::make_shared<oneshot_detail::State<T>>();
    return {OneShotFiller<T>(st), OneShot<T>(st)};
  }

  OneShot(OneShot&&) noexcept = default;
  OneShot& operator=(OneShot&&) noexcept = default;

  std::optional<T> wait() && {
    // Moving the pointer out uses up this object: a later poll would dereference null.
    auto st = std::move(st_);
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->is_filled; });
    return std::move(st->value);
  }

  Poll poll(std::function<void()> waker) {
    std::lock_guard lock(st_->mu);
    // Once the result has been handed out, further polls report pending and their waker is not
    // stored.
    if (st_->is_taken) return Poll{};
    if (st_->is_filled) {
      st_->is_taken = true;
      Poll p{true, std::move(st_->value)};
      // A moved-from optional still counts as engaged, so it is emptied explicitly.
      st_->value.reset();
      return p;
    }
    st_->waiting_task = std::move(waker);
    return Poll{};
  }

 private:
  friend class OneShotFiller<T>;
  explicit OneShot(std::shared_ptr<oneshot_detail::State<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<oneshot_detail::State<T>> st_;
};

template <class T>
class OneShotFiller {
 public:
  OneShotFiller(OneShotFiller&&) noexcept = default;
  // Completes the slot held so far before taking over the other, or its waiter would block for
  // good.
  OneShotFiller& operator=(OneShotFiller&& o) noexcept {
    if (this != &o) {
      complete(std::nullopt);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotFiller() { complete(std::nullopt); }

  void fill(T value) && {
    complete(std::optional<T>(std::move(value)));
  }

 private:
  friend class OneShot<T>;
  explicit OneShotFiller(std::shared_ptr<oneshot_detail::State<T>> st) : st_(std::move(st)) {}

  void complete(std::optional<T> value) {
    if (!st_) return;
    // Clears st_, so the destructor that runs after fill finds null and does nothing.
    auto st = std::move(st_);
    std::function<void()> task;
    {
      std::lock_guard lock(st->mu);
      if (st->is_filled && !value) return;
      task = std::move(st->waiting_task);
      st->waiting_task = nullptr;
      st->is_filled = true;
      if (value) st->value = std::move(value);
    }
    // Runs with the mutex released, since a waker that polls again at once would otherwise lock it
    // twice on one thread.
    if (task) task();
    st->cv.notify_all();
  }

  std::shared_ptr<oneshot_detail::State<T>> st_;
};

template <class T>
class Lazy {
 public:
  using Init = T* (*)();
  constexpr explicit Lazy(Init init) : init_(init) {}

  // Double-checked creation: the acquire load pairs with the release store, so a caller that sees
  // the pointer also sees the finished object. Callers arriving during creation spin until it
  // ends. init_ must not deref the same Lazy, as it would spin on its own lock.
  T& deref() {
    T* v = value_.load(std::memory_order_acquire);
    if (v != nullptr) return *v;
    while (lock_.exchange(true, std::memory_order_acquire)) {
    }
    v = value_.load(std::memory_order_acquire);
    if (v == nullptr) {
      v = init_();
      value_.store(v, std::memory_order_release);
    }
    bool was = lock_.exchange(false, std::memory_order_release);
    GLISK_ASSERT(was, "assertion failed: unlock");
    return *v;
  }
  T& operator*() { return deref(); }
  T* operator->() { return &deref(); }

 private:
  Init init_;
  std::atomic<T*> value_{nullptr};
  std::atomic<bool> lock_{false};
};

}  // namespace glisk
