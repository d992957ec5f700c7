// JoinHandle: the handle to a spawned task or blocking job.
//
// Awaiting join() yields the task's output or a JoinError (the task threw, or it was
// dropped unfinished by its runtime). Dropping the handle detaches the task, which runs on
// to its end. Cancelling a join() only stops that wait; the handle can be joined again.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error_base.h"
#include "core/result.h"
#include "sync/detail/wait_queue.h"

namespace vex::sync {

class JoinError final : public ErrorBase {
 public:
  enum class Kind { Panicked, Cancelled };

  static JoinError panicked(std::exception_ptr e) { return JoinError(Kind::Panicked, e); }
  static JoinError cancelled() { return JoinError(Kind::Cancelled, nullptr); }
  JoinError() = default;

  Kind kind() const noexcept { return kind_; }
  bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  // The exception the task ended with (panics only).
  std::exception_ptr panic() const noexcept { return panic_; }

  std::string message() const override {
    return kind_ == Kind::Panicked ? "task panicked" : "task was cancelled";
  }
  std::string log_form() const override {
    return kind_ == Kind::Panicked ? "JoinError::Panic" : "JoinError::Cancelled";
  }

 private:
  JoinError(Kind k, std::exception_ptr e) : kind_(k), panic_(std::move(e)) {}
  Kind kind_ = Kind::Cancelled;
  std::exception_ptr panic_;
};

template <class T>
using JoinResult = Result<T, JoinError>;

namespace detail {

template <class T>
struct JoinState {
  std::mutex mu;
  std::optional<JoinResult<T>> result;
  WaitQueue waiters;

  void complete(JoinResult<T> r) {
    std::unique_lock lock(mu);
    if (result) return;
    result.emplace(std::move(r));
    auto hs = waiters.take_all();
    lock.unlock();
    wake_all(std::move(hs));
  }
};

// Completes the task's state with a cancellation when the task is dropped unfinished: the
// runtime destroys its completion handler without calling it.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<JoinState<T>> st) noexcept : st_(std::move(st)) {}
  Completer(Completer&& o) noexcept : st_(std::move(o.st_)) {}
  Completer& operator=(Completer&&) = delete;
  ~Completer() {
    if (st_) st_->complete(Err(JoinError::cancelled()));
  }
  void operator()(JoinResult<T> r) {
    if (auto st = std::move(st_)) st->complete(std::move(r));
  }

 private:
  std::shared_ptr<JoinState<T>> st_;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

  bool valid() const noexcept { return static_cast<bool>(st_); }
  bool is_finished() const {
    std::lock_guard lock(st_->mu);
    return st_->result.has_value();
  }

  // Waits for the task and takes its outcome (a second join after success gets a
  // cancelled error: the output was taken).
  boost::asio::awaitable<JoinResult<T>> join() {
    auto st = st_;
    co_await detail::park(st, st->mu, st->waiters, [&] { return st->result.has_value(); });
    std::lock_guard lock(st->mu);
    JoinResult<T> out = std::move(*st->result);
    st->result.emplace(Err(JoinError::cancelled()));
    co_return out;
  }

  // Lets the task run on alone.
  void detach() noexcept { st_.reset(); }

 private:
  std::shared_ptr<detail::JoinState<T>> st_;
};

}  // namespace vex::sync
