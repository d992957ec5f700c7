// A bounded first-in first-out channel between tasks, and from blocking-pool threads to
// tasks.
//
// At most `capacity` items are queued. Senders are copyable; when the last one goes the
// receiver gets every item still queued and then the end. When the receiver goes, queued
// items are dropped and every send fails, handing its item back. send() and recv() honour
// per-operation cancellation: a cancelled call takes nothing away and leaves the channel
// usable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/error_base.h"
#include "core/result.h"
#include "rivlet/stream.h"
#include "sync/detail/wait_queue.h"

namespace vex::sync {

// The receiver is gone; the item that could not be sent comes back.
template <class T>
class SendError final : public ErrorBase {
 public:
  SendError() = default;
  explicit SendError(T v) : value_(std::move(v)) {}
  std::string message() const override { return "channel closed"; }
  std::string log_form() const override { return "SendError { .. }"; }
  // The item that was not sent.
  T& value() { return *value_; }
  T into_value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue receivers;
  WaitQueue senders_waiting;
  std::condition_variable blocked_cv;
  std::size_t blocked = 0;

  // After an item left the queue: let one waiting sender in.
  std::optional<WaitHandler> space_freed_locked() {
    if (blocked != 0) blocked_cv.notify_one();
    return senders_waiting.try_pop_front();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the item, waiting while the channel is full.
  boost::asio::awaitable<Result<void, SendError<T>>> send(T value) {
    auto st = st_;
    if (!st) co_return Err(SendError<T>(std::move(value)));  // this sender was given up
    for (;;) {
      {
        std::unique_lock lock(st->mu);
        if (!st->receiver_alive) co_return Err(SendError<T>(std::move(value)));
        if (st->items.size() < st->capacity) {
          st->items.push_back(std::move(value));
          auto rx = st->receivers.try_pop_front();
          lock.unlock();
          detail::wake(std::move(rx));
          co_return Result<void, SendError<T>>();
        }
      }
      co_await detail::park(st, st->mu, st->senders_waiting, [&] {
        return !st->receiver_alive || st->items.size() < st->capacity;
      });
    }
  }

  // Queues the item, blocking the calling thread while the channel is full. For
  // blocking-pool threads only: on a task's thread it would stall every task there.
  Result<void, SendError<T>> blocking_send(T value) {
    auto& st = st_;
    if (!st) return Err(SendError<T>(std::move(value)));
    std::unique_lock lock(st->mu);
    while (st->receiver_alive && st->items.size() >= st->capacity) {
      ++st->blocked;
      st->blocked_cv.wait(lock);
      --st->blocked;
    }
    if (!st->receiver_alive) return Err(SendError<T>(std::move(value)));
    st->items.push_back(std::move(value));
    auto rx = st->receivers.try_pop_front();
    lock.unlock();
    detail::wake(std::move(rx));
    return {};
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

  // Gives up this sender now (as its destruction would).
  void reset() {
    if (!st_) return;
    std::unique_lock lock(st_->mu);
    std::optional<detail::WaitHandler> rx;
    if (--st_->senders == 0) rx = st_->receivers.try_pop_front();
    lock.unlock();
    detail::wake(std::move(rx));
    st_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; none once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;  // closed by this end
    for (;;) {
      {
        std::unique_lock lock(st->mu);
        if (!st->items.empty()) {
          std::optional<T> out(std::move(st->items.front()));
          st->items.pop_front();
          auto tx = st->space_freed_locked();
          lock.unlock();
          detail::wake(std::move(tx));
          co_return out;
        }
        if (st->senders == 0) co_return std::nullopt;
      }
      co_await detail::park(st, st->mu, st->receivers,
                            [&] { return !st->items.empty() || st->senders == 0; });
    }
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(st_->items.front()));
    st_->items.pop_front();
    auto tx = st_->space_freed_locked();
    lock.unlock();
    detail::wake(std::move(tx));
    return out;
  }

  std::size_t queued() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

  // Gives up the receiving end now: queued items are dropped, senders fail from here on.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    std::unique_lock lock(st_->mu);
    st_->receiver_alive = false;
    dropped.swap(st_->items);
    auto tx = st_->senders_waiting.take_all();
    st_->blocked_cv.notify_all();
    lock.unlock();
    detail::wake_all(std::move(tx));
    st_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving end read as a stream.
template <class T>
class ReceiverStream final : public rivlet::Stream<T> {
 public:
  explicit ReceiverStream(Receiver<T> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<T>> next() override { return rx_.recv(); }
  Receiver<T>& receiver() noexcept { return rx_; }

 private:
  Receiver<T> rx_;
};

template <class T>
rivlet::BoxStream<T> into_stream(Receiver<T> rx) {
  return std::make_unique<ReceiverStream<T>>(std::move(rx));
}

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a bounded channel needs a capacity above 0");
  auto st = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}
}  // namespace detail

}  // namespace vex::sync
