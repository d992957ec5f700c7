// vex::sync: the one way the service starts its tasks and makes its channels, notifiers
// and semaphores. Each operation runs inside a TRACE span of its own (target
// "vexilo::sync"), which costs a cached check when TRACE is off.
//
// spawn() runs a task on the local task set of the calling thread: it never moves to
// another thread, so it may use state that is not thread-safe. spawn_blocking() runs a
// function on the blocking pool, inside the span that was current where it was asked for.
// Both record the task under its name and the caller's source location.
//
// A g++ 12 trap met here: a lambda with captures written as a temporary inside a co_await
// operand, as in `co_await on_pool([path] { ... })`, is destroyed twice (double free).
// Name the lambda first (`auto job = [path] { ... }; co_await on_pool(std::move(job));`).
// Other temporaries in co_await operands are fine.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "sync/channel.h"
#include "sync/join_handle.h"
#include "sync/notify.h"
#include "sync/runtime.h"
#include "sync/semaphore.h"
#include "sync/task_name.h"
#include "sync/task_registry.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::sync {

inline constexpr const char* kTarget = "vexilo::sync";

// The blocking pool refused a job; the message starts with "Failed to spawn".
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "make channel");
  auto entered = span.enter();
  return detail::make_channel<T>(capacity);
}

std::shared_ptr<Notify> notify();

Semaphore semaphore(std::size_t permits,
                    std::source_location loc = std::source_location::current());

namespace detail {
// A TaskEntry held by the task's completion handler.
using TaskToken = std::shared_ptr<TaskEntry>;
}  // namespace detail

// Spawns `task` on the calling thread's local task set (std::logic_error without one).
template <class T>
JoinHandle<T> spawn(TaskName name, boost::asio::awaitable<T> task,
                    std::source_location loc = std::source_location::current()) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "spawn task");
  auto entered = span.enter();
  auto ex = rt::local_executor();
  auto st = std::make_shared<detail::JoinState<T>>();
  auto token = std::make_shared<TaskEntry>(name, TaskKind::Local, loc);
  detail::Completer<T> done(st);
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(task),
                          [done = std::move(done), token](std::exception_ptr e) mutable {
                            if (e) {
                              done(Err(JoinError::panicked(e)));
                            } else {
                              done(JoinResult<void>());
                            }
                          });
  } else {
    boost::asio::co_spawn(ex, vex::detail::into_optional(std::move(task)),
                          [done = std::move(done), token](std::exception_ptr e,
                                                          std::optional<T> v) mutable {
                            if (e) {
                              done(Err(JoinError::panicked(e)));
                            } else {
                              done(JoinResult<T>(std::move(*v)));
                            }
                          });
  }
  return JoinHandle<T>(std::move(st));
}

namespace detail {
// Hands `fn` to the blocking pool, to run inside `caller`; throws SpawnError on refusal.
template <class F>
auto submit_blocking(F fn, trace::Span caller, std::shared_ptr<TaskEntry> token)
    -> JoinHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::JoinState<T>>();
  std::string refused = rt::blocking_pool().submit(
      [done = detail::Completer<T>(st), caller = std::move(caller), fn = std::move(fn),
       token = std::move(token)]() mutable {
        // The caller's span is left before the result is handed over: once the waiting task
        // resumes, nothing of its work may still be running inside that span on this thread.
        std::optional<JoinResult<T>> result;
        {
          auto in_caller = caller.enter();
          try {
            if constexpr (std::is_void_v<T>) {
              fn();
              result.emplace();
            } else {
              result.emplace(JoinResult<T>(fn()));
            }
          } catch (...) {
            result.emplace(Err(JoinError::panicked(std::current_exception())));
          }
        }
        caller = trace::Span();
        done(std::move(*result));
      });
  if (!refused.empty()) throw SpawnError("Failed to spawn: " + refused);
  return JoinHandle<T>(std::move(st));
}
}  // namespace detail

// Runs `fn` on the blocking pool inside the caller's current span. Throws SpawnError
// ("Failed to spawn: ...") when the pool refuses the job.
template <class F>
auto spawn_blocking(TaskName name, F fn, std::source_location loc = std::source_location::current())
    -> JoinHandle<std::invoke_result_t<F&>> {
  trace::Span caller = trace::Span::current();
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "spawn blocking task");
  auto entered = span.enter();
  return detail::submit_blocking(std::move(fn), std::move(caller),
                                 std::make_shared<TaskEntry>(name, TaskKind::Blocking, loc));
}

// Runs one file-system call on the blocking pool, as the runtime's own file operations do:
// no task name, no span of its own. Throws SpawnError when the pool refuses it.
template <class F>
auto unblock(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
  return detail::submit_blocking(std::move(fn), trace::Span::current(), nullptr);
}

}  // namespace vex::sync
