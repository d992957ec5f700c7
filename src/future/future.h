// Timed operations: with_metrics records how long an operation took, and whether it ran
// to its end, when it is destroyed; with_timeout bounds an operation by a duration.
//
// Use both as with_timeout(with_metrics(op, name), d): an operation cut off by its time
// limit is then destroyed, and recorded with "complete" = "false".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error_base.h"
#include "core/result.h"
#include "trace/instrument.h"

namespace vex {

// Times one operation into the histogram `name` (seconds), labelled "complete" = "true"
// once complete() was called and "false" otherwise. Records once, when destroyed, and only
// when a metrics recorder is installed. A moved-from guard records nothing.
class FutureMetricsGuard {
 public:
  explicit FutureMetricsGuard(const char* name) noexcept
      : start_(std::chrono::steady_clock::now()), name_(name) {}
  FutureMetricsGuard(FutureMetricsGuard&& o) noexcept
      : start_(o.start_), name_(std::exchange(o.name_, nullptr)), complete_(o.complete_) {}
  FutureMetricsGuard& operator=(FutureMetricsGuard&&) = delete;
  FutureMetricsGuard(const FutureMetricsGuard&) = delete;
  ~FutureMetricsGuard();

  void complete() noexcept { complete_ = true; }
  bool is_complete() const noexcept { return complete_; }

 private:
  std::chrono::steady_clock::time_point start_;
  const char* name_;
  bool complete_ = false;
};

namespace detail {
template <class T>
boost::asio::awaitable<T> metered(boost::asio::awaitable<T> op, FutureMetricsGuard guard) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    guard.complete();
  } else {
    T out = co_await std::move(op);
    guard.complete();
    co_return out;
  }
}
}  // namespace detail

// The clock starts here, not at the first resumption: an operation that is never awaited
// and then dropped still records the time until its drop.
template <class T>
boost::asio::awaitable<T> with_metrics(boost::asio::awaitable<T> op, const char* name) {
  return detail::metered(std::move(op), FutureMetricsGuard(name));
}

// The async runtime's timeout error.
class Elapsed final : public ErrorBase {
 public:
  std::string message() const override { return "deadline has elapsed"; }
  std::string log_form() const override { return "Elapsed(())"; }
};

namespace detail {
template <class T>
boost::asio::awaitable<Result<T, Elapsed>> timed(boost::asio::awaitable<T> op,
                                                  std::chrono::steady_clock::time_point at) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, at);
  if constexpr (std::is_void_v<T>) {
    auto [order, e0, ec1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return Err(Elapsed());
    if (e0) std::rethrow_exception(e0);
    co_return Result<void, Elapsed>();
  } else {
    auto [order, e0, r0, ec1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, into_optional(std::move(op)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return Err(Elapsed());
    if (e0) std::rethrow_exception(e0);
    co_return Result<T, Elapsed>(std::move(*r0));
  }
}

inline std::chrono::steady_clock::time_point deadline_after(
    std::chrono::steady_clock::duration d) noexcept {
  auto now = std::chrono::steady_clock::now();
  if (d > std::chrono::steady_clock::time_point::max() - now)
    return std::chrono::steady_clock::time_point::max();
  return now + d;
}
}  // namespace detail

// Completes with the operation's output, or with Elapsed when `duration` passes first; the
// operation is then cancelled and destroyed before this completes. The deadline is taken
// at this call. A duration too large to add means no deadline.
template <class T, class Rep, class Period>
boost::asio::awaitable<Result<T, Elapsed>> with_timeout(
    boost::asio::awaitable<T> op, std::chrono::duration<Rep, Period> duration) {
  // Past about 30 years the conversion to clock ticks could overflow: treat as no deadline.
  if (std::chrono::duration<double>(duration).count() > 1e9)
    return detail::timed(std::move(op), std::chrono::steady_clock::time_point::max());
  return detail::timed(std::move(op), detail::deadline_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration)));
}

}  // namespace vex
