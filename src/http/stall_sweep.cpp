#include <malloc.h>

#include "http/server_impl.h"
#include "http/tcp_received.h"
#include "trace/trace.h"

namespace vex::http {
namespace {

// How many of a worker's connections end before the memory they held is handed back to the
// system (the allocator keeps freed buffers otherwise, however long the flood that made them
// is gone).
constexpr std::size_t kTrimAfterEnded = 32;

}  // namespace

asio::awaitable<void> Server::Impl::sweep_stalled(Worker& w) {
  asio::steady_timer tick(w.ctx);
  // As often as the cap needs to tell a stalled transfer, which comes sooner than the cut.
  const auto period = std::max<Clock::duration>(std::min(settings.idle_timeout, settings.stalled_at_cap) / 4,
                                                std::chrono::milliseconds(1));
  while (true) {
    tick.expires_after(period);
    auto [ec] = co_await tick.async_wait(use_tuple);
    if (ec) co_return;
    if (w.conns_peak >= w.conns.size() + kTrimAfterEnded) {
      ::malloc_trim(0);
      w.conns_peak = w.conns.size();
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point limit = now - settings.idle_timeout;
    for (Conn* c : w.conns) {
      if (c->cut_off) continue;
      if (c->idle) answer_taken_now(*c, now);
      if (c->writing_since != kNotWaiting) {
        const auto acked = tcp_bytes_acked(c->stream.socket().native_handle());
        if (acked && *acked != c->acked_seen) {
          c->acked_seen = *acked;
          c->writing_since = now;
        }
        if (acked && c->answering && c->answer_since == kNotWaiting) {
          c->answer_since = now;
          c->acked_at_answer = *acked;
        }
      }
      if (std::min(c->reading_since, c->writing_since) > limit) continue;
      VEX_EVENT(trace::Level::Info, VEX_SERVER_TARGET, "Connection cut: {} for {} ms; {}",
                c->reading_since <= limit ? "no byte of its request body came"
                                          : "its client acknowledged no byte of the answer",
                settings.idle_timeout.count(), cut_report(*c));
      c->cut();
    }
  }
}

}  // namespace vex::http
