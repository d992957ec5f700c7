// glisk IO thread pool: one process-wide pool running blocking file work.
// The first spawn starts 7 permanent threads "glisk-io-0".."glisk-io-6"; more
// temporary threads (up to 128 in all) are added while 8 or more jobs wait and
// few threads are idle, and end by themselves when there is little to do.
//
//   GLISK_TRY_ASSIGN(auto shot, threadpool::spawn([] { return 42; }));
//   std::optional<int> v = std::move(shot).wait();
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>

#include "core/oneshot.h"
#include "core/result.h"

namespace glisk::threadpool {

using Job = std::function<void()>;

// Queues the job; returns the queue length after the push.
std::size_t enqueue(Job job);
// Starts one temporary thread when the spawning rule holds.
Result<void> maybe_spawn_thread();

template <class F>
auto spawn(F&& work) -> Result<OneShot<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit,
                                                          std::invoke_result_t<F>>>> {
  using R = std::invoke_result_t<F>;
  using V = std::conditional_t<std::is_void_v<R>, Unit, R>;
  auto [filler, shot] = OneShot<V>::pair();
  auto holder = std::make_shared<OneShotFiller<V>>(std::move(filler));
  // The work (and whatever it captured) is destroyed before its result is handed over:
  // a waiter that goes on to drop its own references then holds the last ones, so what
  // they own (a database's files and lock) is released on the waiter's thread, not later
  // on this one.
  std::size_t n = enqueue([holder, work = std::optional<std::decay_t<F>>(std::forward<F>(work))]() mutable {
    if constexpr (std::is_void_v<R>) {
      (*work)();
      work.reset();
      std::move(*holder).fill(Unit{});
    } else {
      V v = (*work)();
      work.reset();
      std::move(*holder).fill(std::move(v));
    }
  });
  if (n > 7) {
    auto r = maybe_spawn_thread();
    if (!r) return std::move(r).error();
  }
  return std::move(shot);
}

// Observability for tests and diagnostics.
struct Stats {
  std::int64_t idle_threads;
  std::uint64_t thread_count;
  bool pool_broken;
};
Stats stats();

}  // namespace glisk::threadpool
