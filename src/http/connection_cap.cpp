#include <sys/resource.h>

#include <algorithm>

#include "http/server_impl.h"
#include "http/tcp_received.h"
#include "trace/trace.h"

namespace vex::http {
namespace {

// Descriptors kept for the rest of the service (repository, store, tool pipes, outgoing
// connections) when the connections are capped.
constexpr std::uint64_t kDescriptorReserve = 256;
// Refused connections answered at once; past that a refused connection is closed unanswered.
constexpr std::size_t kRefusalsAnswered = 64;
// How many times a connection past the cap looks for a silent one to replace, when the one
// it found has had a byte by the time it comes to take its place.
constexpr unsigned kPlaceSearches = 3;
// How often the connections refused past the cap are reported.
constexpr std::chrono::seconds kRefusalReport{10};
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

}  // namespace

// Raises the soft descriptor limit to the hard one; the limit in force afterwards (none when
// it cannot be read).
std::optional<std::uint64_t> raise_descriptor_limit() {
  ::rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    ::rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = limit.rlim_max;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// How many connections fit under the descriptor limit: each may hold a second descriptor
// (the file it streams), and the rest of the service keeps a reserve.
std::uint64_t connections_within(std::uint64_t descriptors) {
  if (descriptors <= 2 * kDescriptorReserve) return std::max<std::uint64_t>(descriptors / 4, 1);
  return (descriptors - kDescriptorReserve) / 2;
}

bool Server::Impl::claim_place() {
  std::size_t now = open.load(std::memory_order_relaxed);
  while (now < connection_cap)
    if (open.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  return false;
}

Conn* Server::Impl::oldest_silent(Worker& w) {
  auto silent = [](Conn& c) {
    if (!c.idle || c.cut_off || c.taking || c.buffer.size() != 0) return false;
    const auto received = tcp_bytes_received(c.stream.socket().native_handle());
    return received && *received == c.taken_in;
  };
  // From the first connection made on: in a flood of new silent ones the first is the
  // oldest, and the socket is asked what it holds once, not once per connection.
  Conn* oldest = nullptr;
  for (auto it = w.conns.rbegin(); it != w.conns.rend(); ++it)
    if ((!oldest || (*it)->idle_since < oldest->idle_since) && silent(**it)) oldest = *it;
  return oldest;
}

void Server::Impl::search_place(const std::shared_ptr<PlaceSearch>& search) {
  Worker& w = *workers[search->asked];
  if (const Conn* c = oldest_silent(w); c && c->idle_since < search->since) {
    search->holder = &w;
    search->since = c->idle_since;
  }
  if (++search->asked < workers.size()) {
    asio::post(workers[search->asked]->ctx, [this, search] { search_place(search); });
  } else if (search->holder == nullptr) {
    admit_or_refuse(w, *search);
  } else {
    asio::post(search->holder->ctx, [this, search] { take_place(search); });
  }
}

void Server::Impl::take_place(const std::shared_ptr<PlaceSearch>& search) {
  Worker& w = *search->holder;
  Conn* oldest = w.stopping ? nullptr : oldest_silent(w);
  if (!oldest) {
    if (w.stopping || ++search->rounds >= kPlaceSearches) return admit_or_refuse(w, *search);
    search->asked = 0;
    search->holder = nullptr;
    search->since = Clock::time_point::max();
    asio::post(workers[0]->ctx, [this, search] { search_place(search); });
    return;
  }
  // Closed, not reset: to its client it is a keep-alive connection the server let go.
  oldest->cut_off = true;
  oldest->stream.close();
  open.fetch_add(1, std::memory_order_relaxed);  // given back as the closed one ends
  w.connections.fetch_add(1, std::memory_order_relaxed);
  serve(w, std::move(search->socket));
}

void Server::Impl::admit_or_refuse(Worker& w, PlaceSearch& search) {
  if (!w.stopping && w.connections.load(std::memory_order_relaxed) < settings.max_connections_per_worker &&
      claim_place()) {
    w.connections.fetch_add(1, std::memory_order_relaxed);
    return serve(w, std::move(search.socket));
  }
  refuse(w, std::move(search.socket));
}

void Server::Impl::refuse(Worker& w, tcp::socket socket) {
  {
    std::lock_guard lock(refusal_mutex);
    ++refused;
    const Clock::time_point now = Clock::now();
    if (!refusal_reported || now - *refusal_reported >= kRefusalReport) {
      VEX_EVENT(trace::Level::Warn, VEX_SERVER_TARGET,
                "Connection limit of {} reached: {} connections refused since the last report",
                connection_cap, refused);
      refused = 0;
      refusal_reported = now;
    }
  }
  if (refusing.load(std::memory_order_relaxed) >= kRefusalsAnswered) return;  // closes it
  // Frees the place when the answer has ended, or when the worker drops it unstarted.
  struct Slot {
    explicit Slot(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1, std::memory_order_relaxed); }
    ~Slot() { count.fetch_sub(1, std::memory_order_relaxed); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::atomic<std::size_t>& count;
  };
  asio::co_spawn(w.ctx, answer_refusal(onto(w.ctx, std::move(socket)), std::make_shared<Slot>(refusing)),
                 asio::detached);
}

asio::awaitable<void> Server::Impl::answer_refusal(tcp::socket socket, std::shared_ptr<void> /*held until the answer ends*/) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(settings.client_disconnect_timeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kUnavailable), use_tuple);
  if (!ec) co_await linger_close(stream);
}

}  // namespace vex::http
