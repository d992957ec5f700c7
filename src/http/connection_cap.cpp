#include <sys/resource.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "http/server_impl.h"
#include "http/tcp_received.h"
#include "trace/trace.h"

namespace vex::http {
namespace {

// Descriptors kept for the rest of the service (repository, store, tool pipes, outgoing
// connections) when the connections are capped.
constexpr std::uint64_t kDescriptorReserve = 256;
// Refused connections whose answer waits for the client's close (see linger_close); past
// that a refused connection is answered without waiting, and closed.
constexpr std::size_t kRefusalsAnswered = 32;
// Connections past the cap looking for a place at once; past that a newcomer is refused at
// once. Each holds a descriptor, as does each refusal answered, and the descriptors kept for
// the connections count them all, so that no flood past the cap takes the descriptors of the
// requests being served.
constexpr std::size_t kSearchesInFlight = 32;
// Newcomers past the cap that wait for their first bytes at once, and for how long: a client
// sends its request as it connects, one that sends nothing is refused.
constexpr std::size_t kSilentNewcomers = 32;
constexpr std::chrono::milliseconds kFirstBytesWait{250};
constexpr std::uint64_t kPastTheCap = kSearchesInFlight + kSilentNewcomers + kRefusalsAnswered;
// How many times a connection past the cap looks for a silent one to replace, when the one
// it found has had a byte by the time it comes to take its place.
constexpr unsigned kPlaceSearches = 3;
// How often the connections refused past the cap are reported.
constexpr std::chrono::seconds kRefusalReport{10};
// The most of a client's bytes a refusal without waiting takes in before its answer.
constexpr std::size_t kLingerBytesAtOnce = 64 * 1024;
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
// (the file it streams), the rest of the service keeps a reserve, and so do the newcomers
// past the cap.
std::uint64_t connections_within(std::uint64_t descriptors) {
  constexpr std::uint64_t kept = kDescriptorReserve + kPastTheCap;
  if (descriptors <= 2 * kept) return std::max<std::uint64_t>(descriptors / 4, 1);
  return (descriptors - kept) / 2;
}

bool Server::Impl::PlaceSearch::Rank::operator<(const Rank& o) const {
  return tier != o.tier ? tier < o.tier : key < o.key;
}

bool Server::Impl::claim_place() {
  std::size_t now = open.load(std::memory_order_relaxed);
  while (now < connection_cap)
    if (open.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  return false;
}

std::optional<Server::Impl::PlaceSearch::Rank> Server::Impl::replaceable(Conn& c, Clock::time_point now,
                                                                      const PlaceSearch::Rank* better) const {
  using Rank = PlaceSearch::Rank;
  auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  auto beats = [&](const Rank& r) { return !better || r < *better; };
  if (c.cut_off) return std::nullopt;
  const int fd = c.stream.socket().native_handle();
  // Silent: every byte its client sent was taken in and handled, and none of a head began
  // (a request line the parser took whole leaves the buffer empty). The kernel's count tells
  // a request whose bytes a completed read holds, not yet handled, from no request at all.
  if (c.idle && !c.taking) {
    if (c.buffer.size() != 0 || (c.parser && c.parser->got_some()) || now - c.idle_since < settings.silent_at_cap)
      return std::nullopt;
    const Rank r{0, seconds(c.idle_since)};
    if (!beats(r)) return std::nullopt;
    const auto received = tcp_bytes_received(fd);
    if (!received || *received != c.taken_in) return std::nullopt;
    return r;
  }
  const Clock::time_point stalled = std::min(c.reading_since, c.writing_since);
  if (stalled != kNotWaiting && now - stalled >= settings.stalled_at_cap) {
    const Rank r{1, seconds(stalled)};
    return beats(r) ? std::optional<Rank>(r) : std::nullopt;
  }
  // A client that keeps the answer waiting (the socket full), however little it takes.
  if (c.writing_since == kNotWaiting || c.answer_since == kNotWaiting || now - c.answer_since < settings.stalled_at_cap)
    return std::nullopt;
  const auto acked = tcp_bytes_acked(fd);
  if (!acked) return std::nullopt;
  const double rate = static_cast<double>(*acked - std::min(*acked, c.acked_at_answer)) /
                      std::chrono::duration<double>(now - c.answer_since).count();
  if (rate >= static_cast<double>(settings.read_floor)) return std::nullopt;
  const Rank r{2, rate};
  return beats(r) ? std::optional<Rank>(r) : std::nullopt;
}

Conn* Server::Impl::most_replaceable(Worker& w, std::optional<PlaceSearch::Rank>& rank) const {
  const Clock::time_point now = Clock::now();
  Conn* found = nullptr;
  rank.reset();
  // From the first connection made on: in a flood of new silent ones the first is the
  // oldest, and a socket is asked what it holds only when it would come first.
  for (auto it = w.conns.rbegin(); it != w.conns.rend(); ++it) {
    if (auto r = replaceable(**it, now, rank ? &*rank : nullptr)) {
      rank = r;
      found = *it;
    }
  }
  return found;
}

void Server::Impl::search_place(const std::shared_ptr<PlaceSearch>& search) {
  Worker& w = *workers[search->asked];
  std::optional<PlaceSearch::Rank> rank;
  if (most_replaceable(w, rank) && (!search->best || *rank < *search->best)) {
    search->holder = &w;
    search->best = rank;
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
  std::optional<PlaceSearch::Rank> rank;
  Conn* gone = w.stopping ? nullptr : most_replaceable(w, rank);
  if (!gone) {
    if (w.stopping || ++search->rounds >= kPlaceSearches) return admit_or_refuse(w, *search);
    search->asked = 0;
    search->holder = nullptr;
    search->best.reset();
    asio::post(workers[0]->ctx, [this, search] { search_place(search); });
    return;
  }
  if (rank->tier == 0) {
    // Closed, not reset: to its client it is a keep-alive connection the server let go.
    gone->cut_off = true;
    gone->stream.close();
  } else {
    VEX_EVENT(trace::Level::Info, VEX_SERVER_TARGET, "Connection cut at the connection limit for a newcomer: {}; {}",
              rank->tier == 1 ? "its transfer moved nothing for " + std::to_string(settings.stalled_at_cap.count()) + " ms"
                              : "its client read " + std::to_string(static_cast<std::uint64_t>(rank->key)) +
                                    " bytes a second, under " + std::to_string(settings.read_floor),
              cut_report(*gone));
    gone->cut();
  }
  open.fetch_add(1, std::memory_order_relaxed);  // given back as the one let go ends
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

bool take_slot(std::atomic<std::size_t>& count, std::size_t most) {
  std::size_t now = count.load(std::memory_order_relaxed);
  while (now < most)
    if (count.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  return false;
}

namespace {

enum class FirstBytes { some, none, gone };

FirstBytes first_bytes(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return FirstBytes::some;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return FirstBytes::none;
  return FirstBytes::gone;
}

}  // namespace

void Server::Impl::past_the_cap(tcp::socket socket) {
  switch (first_bytes(socket.native_handle())) {
    case FirstBytes::some:
      return start_search(std::move(socket));
    case FirstBytes::gone: {
      boost::system::error_code ig;
      socket.close(ig);
      return;
    }
    case FirstBytes::none:
      if (waiting.size() >= kSilentNewcomers) {
        // The one that has waited longest is told now: it looks for a place if its bytes have
        // come, and is refused otherwise.
        FirstBytesWait* oldest = waiting.front();
        waiting.pop_front();
        oldest->listed = false;
        boost::system::error_code ig;
        oldest->socket.cancel(ig);
      }
      asio::co_spawn(accept_ctx, wait_for_first_bytes(onto(accept_ctx, std::move(socket))), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::wait_for_first_bytes(tcp::socket socket) {
  FirstBytesWait wait(std::move(socket));
  wait.at = waiting.insert(waiting.end(), &wait);
  asio::steady_timer bound(accept_ctx, kFirstBytesWait);
  bound.async_wait([&wait](boost::system::error_code ec) {
    boost::system::error_code ig;
    if (!ec) wait.socket.cancel(ig);
  });
  co_await wait.socket.async_wait(tcp::socket::wait_read, use_tuple);
  bound.cancel();
  if (wait.listed) waiting.erase(wait.at);
  switch (first_bytes(wait.socket.native_handle())) {
    case FirstBytes::some:
      co_return start_search(std::move(wait.socket));
    case FirstBytes::none:
      co_return refuse_at_once(std::move(wait.socket));
    case FirstBytes::gone: {
      boost::system::error_code ig;
      wait.socket.close(ig);
    }
  }
}

void Server::Impl::start_search(tcp::socket socket) {
  // The searches in flight are bounded, so that a flood past the cap holds no more
  // descriptors than the cap keeps for it: past them a newcomer is refused at once.
  if (!take_slot(searching, kSearchesInFlight)) return refuse_at_once(std::move(socket));
  // Held by the accept loop's own io_context meanwhile, which outlives every worker's.
  auto search = std::make_shared<PlaceSearch>(onto(accept_ctx, std::move(socket)), searching);
  asio::post(workers[0]->ctx, [this, search] { search_place(search); });
}

void Server::Impl::count_refusal() {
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

void Server::Impl::refuse_at_once(tcp::socket socket) {
  count_refusal();
  const int fd = socket.native_handle();
  // What the client has sent is taken in first, so that the close sends no reset that could
  // throw the answer away unread (bytes it sends after the close still may).
  char scratch[4096];
  for (std::size_t taken = 0; taken < kLingerBytesAtOnce;) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  (void)::send(fd, kUnavailable.data(), kUnavailable.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  boost::system::error_code ig;
  socket.close(ig);
}

void Server::Impl::refuse(Worker& w, tcp::socket socket) {
  if (!take_slot(refusing, kRefusalsAnswered)) return refuse_at_once(std::move(socket));
  count_refusal();
  // Given back when the answer has ended, or when the worker drops it unstarted.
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
