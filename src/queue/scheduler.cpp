/*
 * Feeds the cleanup queue on a timer: run_cleanup_scheduler waits for each tick and push_both then
 * queues the two jobs one after the other. Errors returned by a push are logged in push_both,
 * while standard exceptions are caught in the loop.
 */
#include "queue/scheduler.h"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "queue/push.h"
#include "trace/trace.h"

namespace vex::queue {

namespace {

boost::asio::awaitable<void> push_both(const repo::ArcRepo& repo) {
  auto variants = co_await queue_cleanup_outdated_variants(repo);
  if (!variants) {
    VEX_EVENT(trace::Level::Warn, "vexilo", "Failed to spawn cleanup for outdated variants:\n{}\n{}",
              variants.error().display_text(), variants.error().debug_text());
  }
  // Runs even when the first push returned an error; an exception from that push skips it until
  // the next tick.
  auto proxies = co_await queue_cleanup_outdated_proxies(repo);
  if (!proxies) {
    VEX_EVENT(trace::Level::Warn, "vexilo", "Failed to spawn cleanup for outdated proxies:\n{}\n{}",
              proxies.error().display_text(), proxies.error().debug_text());
  }
}

}  // namespace

boost::asio::awaitable<void> run_cleanup_scheduler(repo::ArcRepo repo,
                                                   std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t tick = 0;; ++tick) {
    // Counting from start keeps push time from shifting the schedule. With a 30 s period and a
    // stall until 100 s, the ticks due at 30, 60 and 90 s fire back to back, and the next waits
    // for 120 s.
    timer.expires_at(start + tick * period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    try {
      co_await push_both(repo);
    } catch (const std::exception& e) {
      VEX_EVENT(trace::Level::Warn, "vexilo", "Failed to spawn cleanup jobs:\n{}", e.what());
    }
  }
}

boost::asio::awaitable<void> queue_cleanup(repo::ArcRepo repo, config::ConfigFile) {
  co_await run_cleanup_scheduler(std::move(repo));
}

}  // namespace vex::queue
