// Steps of a background job that must not be lost while the database is out of reach (a
// restart, a paused server): each is tried again after a pause until the database answers.
// A step cut off by its time limit made no change (the server is bound by the same limit), so
// trying it again does nothing twice.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.h"
#include "core/result.h"
#include "repo/repo.h"
#include "trace/trace.h"

namespace vex::queue {

// Between two tries of a step that met the database out of reach.
inline constexpr std::chrono::milliseconds kUnreachablePause{500};

// A repository step as a step of a job.
inline boost::asio::awaitable<Result<void, Error>> repo_step(repo::RepoFuture<void> op) {
  auto r = co_await std::move(op);
  if (!r) co_return Err(Error(std::move(r).error()));
  co_return Result<void, Error>();
}

// Runs `step` (a callable giving an awaitable Result<T, Error>) again after a pause for as long
// as it fails because the database does not answer, and gives its first other outcome. Each
// failed try logs "`what`, trying again: " and the error under `target`.
template <class F>
std::invoke_result_t<F&> until_reachable(F step, std::string what, const char* target) {
  for (;;) {
    auto r = co_await step();
    if (r || !r.error().is_db_unreachable()) co_return std::move(r);
    VEX_EVENT(trace::Level::Warn, target, "{}, trying again: {}", what, r.error().display_text());
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kUnreachablePause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace vex::queue
