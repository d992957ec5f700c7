// Carrying a span across coroutine suspension.
//
// A thread-local current span alone would attribute events to the wrong span as soon as
// tasks interleave on one thread. instrument(span, op) runs `op` on a span-carrying
// executor: every resumption of `op` (and of the operations it spawns on its own executor)
// goes through SpanExecutor::execute, which makes `span` current for exactly that stretch
// and restores the previous span afterwards.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "trace/trace.h"

namespace vex::trace {

class SpanExecutor {
 public:
  SpanExecutor(boost::asio::any_io_executor inner, Span span)
      : inner_(std::move(inner)), span_(std::move(span)) {}

  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }
  const Span& span() const noexcept { return span_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_.shared(), f = std::forward<F>(f)]() mutable {
          auto prev = detail::exchange_current(span);
          struct Restore {
            std::shared_ptr<SpanData>& p;
            ~Restore() { detail::exchange_current(std::move(p)); }
          } restore{prev};
          std::move(f)();
        });
  }

  template <class P>
    requires boost::asio::can_query<const boost::asio::any_io_executor&, const P&>::value
  decltype(auto) query(const P& p) const {
    return boost::asio::query(inner_, p);
  }
  template <class P>
    requires boost::asio::can_require<const boost::asio::any_io_executor&, const P&>::value
  SpanExecutor require(const P& p) const {
    return SpanExecutor(boost::asio::require(inner_, p), span_);
  }
  template <class P>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const P&>::value
  SpanExecutor prefer(const P& p) const {
    return SpanExecutor(boost::asio::prefer(inner_, p), span_);
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  boost::asio::any_io_executor inner_;
  Span span_;
};

}  // namespace vex::trace

namespace vex::detail {
// co_spawn needs a default-constructible result; an optional always is.
template <class T>
boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
}  // namespace vex::detail

namespace vex::trace {
namespace detail {

// Shared state of one operation run on another executor and awaited by its caller.
template <class T>
struct RunIn {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>;
  boost::asio::cancellation_signal cancel;
  bool done = false;
};

template <class T>
boost::asio::awaitable<typename RunIn<T>::Value> guarded(std::shared_ptr<RunIn<T>> st,
                                                         boost::asio::awaitable<T> op) {
  struct MarkDone {
    RunIn<T>& st;
    ~MarkDone() { st.done = true; }
  } mark{*st};
  typename RunIn<T>::Value value{};
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      value.emplace(co_await std::move(op));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // co_spawn's last steps, after this, may suspend, and a suspension in a cancelled state
  // throws outside every frame that could catch it (when `op` never suspended): the
  // cancellation has done its work once `op` has ended.
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (failure) std::rethrow_exception(failure);
  co_return value;
}

// Runs `op` on `ex` and completes the caller with its result. Cancellation of the caller is
// forwarded to `op` while it runs; the caller resumes through a post on its own executor,
// never inline inside the executor that ran `op`. `kOtherThread`: `ex` may run on another
// thread than the caller.
template <bool kOtherThread, class T, class Executor>
boost::asio::awaitable<T> run_in(Executor ex, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using Value = typename RunIn<T>::Value;
  auto st = std::make_shared<RunIn<T>>();
  auto init = [st, ex](auto handler, asio::awaitable<T> op) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Forwarded on `op`'s own executor, where `done` is set: the caller may run on
      // another thread, and may be cancelled after `op` has ended.
      slot.assign([st, ex](asio::cancellation_type t) {
        asio::dispatch(ex, [st, t] {
          if (!st->done) st->cancel.emit(t);
        });
      });
    }
    // Like co_spawn, the caller's executor counts the operation as outstanding work until
    // its result is posted back, so that a run loop there does not end meanwhile.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto finish = [st, ex, work = std::move(work), h = std::move(handler)](std::exception_ptr e,
                                                                          auto... v) mutable {
      st->done = true;
      Value value{std::move(v)...};
      // The count of outstanding work goes over with the result and ends on the caller's
      // executor, after the caller resumed. Ended here, it could end after the caller resumed,
      // finished and destroyed its context, when `ex` runs on another thread.
      auto caller = asio::prefer(work, asio::execution::outstanding_work.untracked);
      asio::post(caller, [h = std::move(h), e, value = std::move(value), keep = std::move(work)]() mutable {
        std::move(h)(e, std::move(value));
      });
      // co_spawn's last steps run after this handler, on `ex`, and its cancellation state
      // lives in `st->cancel`: `st` must outlive them. On one thread the caller holds it
      // until it resumes, after them; a caller on another thread may let go at once.
      if constexpr (kOtherThread) asio::post(ex, [keep = std::move(st)] {});
    };
    auto slot_token = asio::bind_cancellation_slot(st->cancel.slot(), std::move(finish));
    // `done` is set as soon as `op` returns, before co_spawn's own last steps: from then on
    // nothing may be emitted into the finished coroutine's cancellation state.
    asio::co_spawn(ex, guarded(st, std::move(op)), std::move(slot_token));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [e, value] = co_await asio::async_initiate<decltype(token),
                                                  void(std::exception_ptr, Value)>(
      std::move(init), token, std::move(op));
  if (e) std::rethrow_exception(e);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace detail

// Runs `op` inside `span`: the span is current whenever `op` runs, across suspensions.
// A disabled span leaves `op` as it is.
template <class T>
boost::asio::awaitable<T> instrument(Span span, boost::asio::awaitable<T> op) {
  if (span.is_none()) co_return co_await std::move(op);
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  if (const auto* outer = ex.target<SpanExecutor>()) ex = outer->inner();
  co_return co_await detail::run_in<false>(SpanExecutor(std::move(ex), std::move(span)),
                                           std::move(op));
}

}  // namespace vex::trace

namespace vex {

// Runs `op` on `ex` (another thread's executor, say) and resumes the caller on its own, as
// co_spawn with use_awaitable does. Unlike co_spawn's, the forwarding of the caller's
// cancellation never touches `op`'s state once `op` has ended: co_spawn's can, when the two
// run on different threads, and crash the process.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> op) {
  return trace::detail::run_in<true>(std::move(ex), std::move(op));
}

}  // namespace vex
