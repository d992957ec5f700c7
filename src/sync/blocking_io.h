// blocking_io: one file-system call on the blocking pool, as an awaitable; blocking_call: any
// other work that would hold a task thread, the same way.
//
// `fn` of blocking_io returns Result<T, IoError>. A job the pool refuses, or one that is lost
// (it threw, or its runtime dropped it), is the I/O error of kind other "background task
// failed".
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/io_error.h"
#include "core/result.h"
#include "sync/sync.h"

namespace vex::sync {

inline IoError lost_background_task() { return IoError::other("background task failed"); }

// Runs `fn` on the blocking pool, for work of any result that must not hold a task thread
// (a parse or filter of a whole upload): its result, or none when the pool refuses the job
// or it is lost (it threw, or its runtime dropped it). Name the lambda before the call (see
// the g++ 12 note in sync/sync.h).
template <class F>
auto blocking_call(F fn) -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  std::optional<JoinHandle<R>> job;
  try {
    job.emplace(unblock(std::move(fn)));
  } catch (const SpawnError&) {
    co_return std::nullopt;
  }
  auto joined = co_await job->join();
  if (!joined.has_value()) co_return std::nullopt;
  co_return std::move(*joined);
}

// Name the lambda before the call (see the g++ 12 note in sync/sync.h):
//   auto job = [path] { return stat_path(path); };
//   auto st = co_await sync::blocking_io(std::move(job));
template <class F>
auto blocking_io(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto done = co_await blocking_call(std::move(fn));
  if (!done) co_return Err(lost_background_task());
  co_return std::move(*done);
}

}  // namespace vex::sync
