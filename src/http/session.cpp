#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <sstream>
#include <tuple>

#include "http/file_send.h"
#include "http/server_impl.h"
#include "http/tcp_received.h"
#include "trace/trace.h"

namespace vex::http {
namespace {

// What a closing connection reads of the client's bytes before it stops waiting for the
// client's close: a client that goes on sending (a refused body) is cut there.
constexpr std::size_t kLingerBytes = kBodyWindow;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How much of a request's target the log of a cut shows.
constexpr std::size_t kAskedShown = 200;
constexpr std::string_view kVersionNotSupported =
    "HTTP/1.1 505 HTTP Version Not Supported\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Whether the connection is broken: reset by its client, or closed on both sides. A client
// that has only closed its sending side (a half-close) is still there to be answered.
bool connection_broken(int fd) {
  ::tcp_info info{};
  ::socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

void client_gone(Conn& c) {
  c.watching = false;
  c.client_left = true;
  // A told departure ends its wait later, on its own turn: the list stays as it is meanwhile.
  for (ClientDeparture* d : std::vector<ClientDeparture*>(c.departures)) d->tell();
}

// Watches a connection whose request has no body while watched work of its handler runs: a
// client that resets the connection tells that work. Bytes to read (a pipelined request) mean
// the client is there. The end of its sending side is a half-close or a close, which only
// something sent can tell apart: an HTTP/1.1 client is sent an interim "100 Continue" (which
// every HTTP/1.1 client reads past), that a closed end answers with a reset; from then on the
// socket is watched for a reset alone.
void watch_for_client(const std::shared_ptr<Conn>& conn, bool sending_ended = false) {
  auto on_event = [conn, sending_ended](boost::system::error_code ec) {
    if (ec || !conn->watching) return;
    const int fd = conn->stream.socket().native_handle();
    if (connection_broken(fd)) return client_gone(*conn);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      conn->watching = false;  // the next request: the client is there
      return;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return client_gone(*conn);
    if (n == 0 && !sending_ended && conn->interim_allowed) {
      conn->interim_allowed = false;
      (void)::send(fd, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    watch_for_client(conn, sending_ended || n == 0);
  };
  conn->stream.socket().async_wait(sending_ended ? tcp::socket::wait_error : tcp::socket::wait_read,
                                   std::move(on_event));
}

// Ends the watch of the connection's client; a pending wait completes as aborted.
void stop_watching(Conn& c) {
  c.departures.clear();
  if (!c.watching) return;
  c.watching = false;
  boost::system::error_code ig;
  c.stream.socket().cancel(ig);
}

}  // namespace

void Conn::watch(ClientDeparture& departure) {
  if (client_left) return departure.tell();
  departures.push_back(&departure);
  if (watching) return;
  watching = true;
  watch_for_client(self.lock());
}

void Conn::unwatch(ClientDeparture& departure) {
  std::erase(departures, &departure);
  if (departures.empty()) stop_watching(*this);
}

namespace {

PayloadError body_error(const Conn& c, const boost::system::error_code& ec) {
  if (c.cut_off) return PayloadError("connection stalled");
  if (ec == bhttp::error::body_limit) return PayloadError("payload too large");
  // Past a body's head, only a chunk header or a trailer is held whole (see feed).
  if (ec == bhttp::error::header_limit) return PayloadError("chunk header or trailer too large");
  return PayloadError(ec.message());
}

// Hands the parser the buffered bytes, at most kHeaderLimit of them at a time: a chunk header
// or a trailer (which the parser takes only whole) longer than a request head never completes
// and is refused (header_limit) instead of growing the buffer. Every byte of the client
// reaches the parser here, and an exception of the parser (a field value past what its
// container holds) refuses the message like any malformed byte: it never leaves a connection
// unanswered, nor reaches the worker's loop. The bytes the parser took.
std::size_t feed(Conn& c, boost::system::error_code& ec) {
  const std::size_t held = c.buffer.size();
  std::size_t used = 0;
  try {
    used = c.parser->put(asio::buffer(c.buffer.data(), std::min(held, kHeaderLimit)), ec);
  } catch (const std::exception&) {
    ec = bhttp::error::header_limit;
    return 0;
  }
  c.buffer.consume(used);
  c.head_checked -= std::min(used, c.head_checked);
  if (ec == bhttp::error::need_more && used == 0 && held >= kHeaderLimit) ec = bhttp::error::header_limit;
  return used;
}

// Marks the end of a request head's checks: the bytes after it are the body's.
constexpr std::size_t kHeadEnded = std::numeric_limits<std::size_t>::max();

// Whether a line of the request head that has come so far ends with a bare LF (no CR before
// it). The parser takes such a head only in one piece (it refuses the bare LF), and waits past
// it when the head comes in pieces; checked here, it is refused however it arrives. Empty lines
// before the request line, bare or not, are skipped as before; the check ends with the head.
bool bare_line_feed(Conn& c) {
  if (c.head_line == kHeadEnded) return false;
  const auto* bytes = static_cast<const char*>(c.buffer.data().data());
  for (const std::size_t n = c.buffer.size(); c.head_checked < n; ++c.head_checked) {
    const char b = bytes[c.head_checked];
    if (!c.head_begun && (b == '\r' || b == '\n')) {
      c.head_last = b;
      continue;
    }
    c.head_begun = true;
    if (b == '\n') {
      if (c.head_last != '\r') return true;
      if (c.head_line == 0) {
        c.head_line = kHeadEnded;
        return false;
      }
      c.head_line = 0;
    } else if (b != '\r') {
      ++c.head_line;
    }
    c.head_last = b;
  }
  return false;
}

// What the window holds of the current body since it was handed out.
std::size_t window_filled(Conn& c) { return kBodyWindow - c.parser->get().body().size; }

// What parse_some reads for.
enum class Want { head, body };

// Reads from the socket into the parser until it has what it was asked for: the whole head,
// or some of the body in the window, or the message's end. Each socket read is marked pending
// on its own in `*mark` when given (a client that keeps sending, however slowly and in
// whatever framing, is never mistaken for a stalled one), and what has come of a body is
// handed out at once. The end of the client's bytes ends a message that needs no more or
// fails it (end_of_stream, partial_message).
asio::awaitable<boost::system::error_code> parse_some(Conn& c, Want want, Clock::time_point* mark = nullptr) {
  auto asked = [&] {
    return want == Want::body ? c.parser->is_done() || window_filled(c) > 0 : c.parser->is_header_done();
  };
  while (true) {
    if (want == Want::head && bare_line_feed(c)) co_return bhttp::error::bad_line_ending;
    if (c.buffer.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = feed(c, ec);
      if (ec == bhttp::error::need_buffer) co_return boost::system::error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
      // A body takes what the buffer holds while the window has room.
      if (want == Want::body && used > 0 && c.buffer.size() > 0 && !c.parser->is_done()) continue;
      if (asked()) co_return boost::system::error_code{};
      if (used > 0 && c.buffer.size() > 0) continue;
    }
    std::optional<StallMark> pending;
    if (mark) pending.emplace(*mark);
    auto room = c.buffer.prepare(beast::read_size(c.buffer, kBodyWindow));
    auto [ec, n] = co_await c.stream.async_read_some(room, use_tuple);
    pending.reset();
    if (ec == asio::error::eof) {
      if (!c.parser->got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code end;
      c.parser->put_eof(end);
      co_return end;
    }
    if (ec) co_return ec;
    c.buffer.commit(n);
    c.taken_in += n;
  }
}

// The most of a body nobody reads any more that its connection takes in (of what has arrived,
// and after the answer of what is still on its way) to serve another request.
constexpr std::size_t kDrainAtOnce = 16 * kBodyWindow;

// Takes in and throws away, without waiting, what has arrived of the current request's body,
// up to kDrainAtOnce: the body may end here; a broken one is marked failed. A body with a
// read pending, or that the client was never asked to send (failed), is left as it is.
void drain_at_once(Conn& c) {
  if (c.body_done || c.body_failed || c.reading_since != kNotWaiting || c.continue_writing) return;
  c.parsed_ahead = 0;
  if (c.expect_continue && !c.continue_sent) {
    c.body_failed = true;
    return;
  }
  const int fd = c.stream.socket().native_handle();
  std::size_t taken = 0;
  while (taken <= kDrainAtOnce) {
    auto& body = c.parser->get().body();
    body.data = c.body_window();
    body.size = kBodyWindow;
    boost::system::error_code ec;
    if (c.buffer.size() > 0) {
      const std::size_t used = feed(c, ec);
      taken += used;
      if (c.parser->is_done()) {
        c.body_done = true;
        return;
      }
      if (ec == bhttp::error::need_buffer) continue;
      if (ec && ec != bhttp::error::need_more) break;
      if (used > 0) continue;
    }
    auto room = c.buffer.prepare(kBodyWindow);
    const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;  // nothing more yet
    if (n <= 0) break;  // the end of the client's bytes, or an error
    c.buffer.commit(static_cast<std::size_t>(n));
    c.taken_in += static_cast<std::size_t>(n);
  }
  c.body_failed = true;
}

// Whether the rest of a body nobody reads may be waited for after the answer: its length is
// known and small, and nothing else holds it. Any other body closes its connection.
bool finishable(Conn& c) {
  if (c.body_done) return true;
  if (c.body_failed || c.body_alive || c.parser->chunked()) return false;
  const boost::optional<std::uint64_t> left = c.parser->content_length_remaining();
  return left && *left <= kDrainAtOnce;
}

// The body of a connection's request, read on demand. Once the connection has moved on to
// another request, the body has ended for whoever still holds it.
class ConnBody final : public SettlingBody {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : c_(std::move(c)), request_(c_->requests) { c_->body_alive = true; }
  ~ConnBody() override {
    if (c_->requests != request_) return;
    c_->body_alive = false;
    c_->body_event.notify();
  }

  bool settle() override {
    if (c_->requests == request_) drain_at_once(*c_);
    return true;
  }

  asio::awaitable<BodyItem> next() override {
    Conn& c = *c_;
    if (c.requests != request_) co_return BodyItem(Err(PayloadError("connection closed")));
    if (c.parsed_ahead > 0) {
      const std::size_t n = std::exchange(c.parsed_ahead, 0);
      co_return BodyItem(Bytes::copy_from(std::string_view(c.window.get(), n)));
    }
    if (c.body_done) co_return std::nullopt;
    if (c.body_failed) co_return BodyItem(Err(PayloadError("connection closed")));
    if (c.expect_continue && !c.continue_sent) {
      // The final answer went out before anyone asked for the body: the client will not
      // send it, and the connection closes after this request.
      if (c.response_started) co_return std::nullopt;
      c.continue_sent = true;
      c.continue_writing = true;
      boost::system::error_code ec;
      {
        StallMark pending(c.writing_since);
        std::tie(ec, std::ignore) = co_await asio::async_write(c.stream, asio::buffer(kContinue), use_tuple);
      }
      c.continue_writing = false;
      c.body_event.notify();
      if (ec) {
        c.body_failed = true;
        co_return BodyItem(Err(body_error(c, ec)));
      }
    }
    auto& body = c.parser->get().body();
    body.data = c.body_window();
    body.size = kBodyWindow;
    const boost::system::error_code ec = co_await parse_some(c, Want::body, &c.reading_since);
    c.body_event.notify();  // the connection may wait for this read to end
    if (ec) {
      c.body_failed = true;
      co_return BodyItem(Err(body_error(c, ec)));
    }
    if (c.parser->is_done()) c.body_done = true;
    if (const std::size_t got = window_filled(c); got > 0)
      co_return BodyItem(Bytes::copy_from(std::string_view(c.window.get(), got)));
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Conn> c_;
  std::uint64_t request_;
};

// Writes what the serializer has, one socket write at a time so that each write that moves
// bytes renews the stall mark, until `done` holds or a buffer body has sent its piece.
template <class Serializer, class Done>
asio::awaitable<bool> write_until(Conn& c, Serializer& sr, Done done) {
  while (!done(sr)) {
    StallMark pending(c.writing_since);
    auto [ec, n] = co_await bhttp::async_write_some(c.stream, sr, use_tuple);
    if (ec == bhttp::error::need_buffer) co_return true;
    if (ec) co_return false;
  }
  co_return true;
}

// Sends what the serializer has of the head without waiting, marked as more to come (the
// body follows at once); whatever the socket does not take is left for write_until.
template <class Serializer>
void send_head_now(Conn& c, Serializer& sr) {
  std::array<::iovec, 16> iov;
  std::size_t count = 0;
  boost::system::error_code ec;
  sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      asio::const_buffer b(*it);
      iov[count++] = ::iovec{const_cast<void*>(b.data()), b.size()};
    }
  });
  if (ec || count == 0) return;
  ::msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = count;
  const ssize_t n = ::sendmsg(c.stream.socket().native_handle(), &m, MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) sr.consume(static_cast<std::size_t>(n));
}

constexpr auto whole_message = [](auto& sr) { return sr.is_done(); };
constexpr auto header_only = [](auto& sr) { return sr.is_header_done(); };

template <class Body>
asio::awaitable<bool> write_message(Conn& c, bhttp::response<Body>& msg) {
  bhttp::response_serializer<Body> sr(msg);
  co_return co_await write_until(c, sr, whole_message);
}

// A 204 has no content, so it carries no Content-Length either (not even 0).
template <class Message>
void settle_length(Message& msg) {
  if (msg.result() == Status::no_content) msg.erase(bhttp::field::content_length);
}

// Writes the response; false when the connection cannot go on (a write failed, or a streamed
// body ended with an error, which aborts the response).
asio::awaitable<bool> write_response(Conn& c, Response& res, bool keep_alive, bool head_only,
                                     unsigned version) {
  res.head.version(version);
  if (res.status() == Status::no_content) res.body = std::monostate{};
  if (head_only) {
    // The handler's headers stand as they are, Content-Length included; no body follows.
    // A text or empty answer gets the Content-Length its GET would carry.
    if (!res.is_streamed() && res.head.find(bhttp::field::content_length) == res.head.end())
      res.head.set(bhttp::field::content_length, std::to_string(res.text() ? res.text()->size() : 0));
    bhttp::response<bhttp::empty_body> msg(std::move(res.head));
    settle_length(msg);
    msg.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr(msg);
    sr.split(true);
    co_return co_await write_until(c, sr, header_only);
  }
  if (auto* text = std::get_if<std::string>(&res.body)) {
    bhttp::response<bhttp::string_body> msg(std::move(res.head), std::move(*text));
    msg.prepare_payload();
    msg.keep_alive(keep_alive);
    co_return co_await write_message(c, msg);
  }
  if (!res.is_streamed()) {
    bhttp::response<bhttp::empty_body> msg(std::move(res.head));
    msg.prepare_payload();
    settle_length(msg);
    msg.keep_alive(keep_alive);
    co_return co_await write_message(c, msg);
  }
  ResponseBodyPtr body = std::move(std::get<ResponseBodyPtr>(res.body));
  // A handler that knows the body's length sets Content-Length and the body goes out with
  // that length; otherwise it is chunked. A length-framed body that ends short or runs long
  // cannot be mended on the wire, so the connection is closed after it.
  std::optional<std::uint64_t> length;
  if (auto it = res.head.find(bhttp::field::content_length); it != res.head.end()) {
    std::uint64_t n = 0;
    const auto v = it->value();
    if (auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), n); err == std::errc() && p == v.data() + v.size())
      length = n;
  }
  bhttp::response<bhttp::buffer_body> msg(std::move(res.head));
  if (length)
    msg.content_length(*length);
  else
    msg.chunked(true);
  msg.keep_alive(keep_alive);
  msg.body().data = nullptr;
  msg.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr(msg);
  sr.split(true);
  // A body that is a span of a file, with its length known, goes from the file to the socket
  // in the kernel; the head is held back for the file's first bytes to join it.
  std::optional<file::FileSpan> span;
  if (length && *length > 0) span = file::take_file_span(body.get());
  if (span) send_head_now(c, sr);
  if (!co_await write_until(c, sr, header_only)) co_return false;
  if (span) {
    FileSent out = co_await send_file_span(c.stream.socket(), std::move(*span), *length, c.writing_since);
    if (out.broken) co_return false;
    if (out.sent != *length) {
      VEX_EVENT(trace::Level::Warn, VEX_SERVER_TARGET, "Response body of {} bytes where {} were announced",
                out.sent, *length);
      co_return false;
    }
    co_return true;
  }
  std::uint64_t sent = 0;
  while (true) {
    ResponseItem item = co_await body->next();
    if (item && !*item) {
      VEX_EVENT(trace::Level::Warn, VEX_SERVER_TARGET, "Response body failed: {}",
                item->error().message());
      co_return false;
    }
    if (item && (*item)->empty()) continue;
    bool overrun = false;
    if (item) {
      std::size_t size = (*item)->size();
      if (length && size > *length - sent) {
        size = static_cast<std::size_t>(*length - sent);
        overrun = true;
      }
      msg.body().data = const_cast<std::byte*>((*item)->data());  // only read
      msg.body().size = size;
      msg.body().more = true;
      sent += size;
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    if (!co_await write_until(c, sr, whole_message)) co_return false;
    if (overrun || (!item && length && sent != *length)) {
      VEX_EVENT(trace::Level::Warn, VEX_SERVER_TARGET, "Response body of {} bytes where {} were announced",
                overrun ? "more" : std::to_string(sent), *length);
      co_return false;
    }
    if (!item) co_return true;
  }
}

// Whether the request's body framing is one the server reads without guessing: a
// Transfer-Encoding, when there is one, is the single coding "chunked".
bool plain_framing(const bhttp::request_parser<bhttp::buffer_body>::value_type& msg) {
  auto codings = msg.equal_range(bhttp::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  if (std::next(codings.first) != codings.second) return false;
  std::string_view v = codings.first->value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return beast::iequals(v, "chunked");
}

// Whether the head could not be read as HTTP: the client's malformed bytes, not the end of its
// connection or of the server's patience.
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::body_limit;
}

// Drops the empty lines (CRLF, or a bare LF) at the start of the buffer; whether there were any.
bool skip_empty_lines(beast::flat_buffer& buffer) {
  const auto* bytes = static_cast<const char*>(buffer.data().data());
  std::size_t n = 0;
  while (true) {
    if (n < buffer.size() && bytes[n] == '\n') {
      n += 1;
    } else if (n + 1 < buffer.size() && bytes[n] == '\r' && bytes[n + 1] == '\n') {
      n += 2;
    } else {
      break;
    }
  }
  buffer.consume(n);
  return n > 0;
}

// Whether the buffered request line is well formed but names an HTTP version other than 1.0
// and 1.1 ("HTTP/2.0"): that is answered 505, any other bad version 400.
bool names_other_version(const beast::flat_buffer& buffer) {
  std::string_view head(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view line = head.substr(0, end);
  const auto first = line.find(' '), last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || first == 0 || last == first + 1) return false;
  std::string_view version = line.substr(last + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

// Checks the request's target and Host as RFC 9112 asks, and brings an absolute-form target
// ("http://host/path?query") to the origin form the routes match, its authority becoming the
// Host. False when the request is to be refused with 400: no Host in an HTTP/1.1 request, more
// than one Host, a target that is neither origin form ("/...") nor an http(s) absolute form
// with a host, save "*" for OPTIONS.
bool settle_target(bhttp::request_parser<bhttp::buffer_body>::value_type& msg) {
  const auto hosts = std::distance(msg.equal_range(bhttp::field::host).first, msg.equal_range(bhttp::field::host).second);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return false;
  const std::string_view target = msg.target();
  if (!target.empty() && target.front() == '/') return true;
  if (target == "*") return msg.method() == bhttp::verb::options;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return false;
  std::string_view rest = target.substr(scheme_end + 3);
  const auto authority_end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string authority(rest.substr(0, authority_end));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string origin(rest.substr(authority_end));
  if (origin.empty() || origin.front() == '?') origin.insert(origin.begin(), '/');
  msg.target(origin);
  msg.set(bhttp::field::host, authority);
  return true;
}

}  // namespace

std::optional<std::size_t> unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

std::string cut_report(Conn& c) {
  const int fd = c.stream.socket().native_handle();
  const std::uint64_t acked = tcp_bytes_acked(fd).value_or(0);
  std::ostringstream out;
  out << "client " << c.peer << ", request " << (c.asked.empty() ? "(none yet)" : c.asked) << ", "
      << acked + unacknowledged(fd).value_or(0) << " bytes written, " << acked << " acknowledged, "
      << tcp_bytes_received(fd).value_or(c.taken_in) << " received";
  return std::move(out).str();
}

std::string closing_text(Response res) {
  bhttp::response<bhttp::string_body> msg(std::move(res.head));
  if (auto* text = std::get_if<std::string>(&res.body)) msg.body() = std::move(*text);
  msg.version(11);
  msg.prepare_payload();
  msg.keep_alive(false);
  std::ostringstream out;
  out << msg;
  return std::move(out).str();
}

asio::awaitable<void> Server::Impl::linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ig;
  stream.socket().shutdown(tcp::socket::shutdown_send, ig);
  stream.expires_after(settings.client_disconnect_timeout);
  char scratch[4096];
  std::size_t discarded = 0;
  while (discarded < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    discarded += n;
  }
  stream.close();
}

asio::awaitable<void> Server::Impl::finish_body(Conn& c) {
  c.stream.expires_after(settings.client_disconnect_timeout);
  while (!c.body_done) {
    auto& body = c.parser->get().body();
    body.data = c.body_window();
    body.size = kBodyWindow;
    if (co_await parse_some(c, Want::body)) break;
    if (c.parser->is_done()) c.body_done = true;
  }
  c.stream.expires_never();
  if (!c.body_done) c.body_failed = true;
}

asio::awaitable<bool> Server::Impl::taken_by_client(Conn& c) {
  const int fd = c.stream.socket().native_handle();
  asio::steady_timer pause(c.stream.get_executor());
  auto step = std::chrono::microseconds(200);
  StallMark pending(c.writing_since);
  while (true) {
    if (c.cut_off || !c.stream.socket().is_open()) co_return false;
    // Read before the state: a reset that comes after the last acknowledgement leaves the
    // count at 0, one that comes before leaves the bytes it refused counted.
    const std::optional<std::size_t> left = unacknowledged(fd);
    if (left && *left == 0) co_return true;
    if (!left || connection_broken(fd)) co_return false;
    pause.expires_after(step);
    step = std::min<decltype(step)>(step * 2, std::chrono::milliseconds(20));
    auto [ec] = co_await pause.async_wait(use_tuple);
    if (ec) co_return false;
  }
}

void Server::Impl::hold_keep_alive(Conn& c) {
  c.stream.expires_never();
  c.taking.emplace(c.writing_since);
  c.unacked_at = Clock::now();
  arm_keep_alive(c, settings.keep_alive);
}

bool Server::Impl::answer_taken_now(Conn& c, Clock::time_point now) {
  if (!c.taking) return true;
  if (unacknowledged(c.stream.socket().native_handle()).value_or(0) > 0) {
    c.unacked_at = now;
    return false;
  }
  c.taking.reset();
  c.answering = false;
  c.answer_since = kNotWaiting;
  c.idle_since = c.unacked_at;
  return true;
}

void Server::Impl::arm_keep_alive(Conn& c, Clock::duration after) {
  c.keep_alive_timer.expires_after(after);
  c.keep_alive_timer.async_wait([this, weak = c.self](boost::system::error_code ec) {
    const std::shared_ptr<Conn> conn = weak.lock();
    if (ec || !conn || !conn->idle || conn->cut_off) return;
    const Clock::time_point now = Clock::now();
    if (!answer_taken_now(*conn, now)) return arm_keep_alive(*conn, settings.keep_alive);
    if (const Clock::time_point due = conn->idle_since + settings.keep_alive; now < due)
      return arm_keep_alive(*conn, due - now);
    conn->stream.close();  // no request came in the keep-alive time
  });
}

void Server::Impl::connection_ended(Worker& w) {
  open.fetch_sub(1, std::memory_order_relaxed);
  w.connections.fetch_sub(1, std::memory_order_relaxed);
  if (w.stopping && !w.destroying && w.connections.load() == 0) w.ctx.stop();
}

asio::awaitable<void> Server::Impl::serve_connection(Worker& w, std::shared_ptr<App> app, std::shared_ptr<Conn> conn,
                                                     std::list<Conn*>::iterator held) {
  struct Leave {
    Impl* impl;
    Worker& w;
    std::list<Conn*>::iterator it;
    ~Leave() {
      w.conns.erase(it);
      impl->connection_ended(w);
    }
  } leave{this, w, held};

  boost::system::error_code ig;
  tcp::endpoint peer = conn->stream.socket().remote_endpoint(ig);
  conn->peer = peer;
  bool first = true;
  while (!w.stopping) {
    conn->idle = true;
    conn->idle_since = Clock::now();
    if (first)
      conn->stream.expires_after(settings.client_request_timeout);
    else
      hold_keep_alive(*conn);
    boost::system::error_code ec;
    do {
      // Empty lines before a request line are ignored, however many come (RFC 9112 2.2):
      // the parser refuses them, and is given the bytes again without them.
      new_parser(*conn);
      ec = co_await parse_some(*conn, Want::head);
    } while (ec && is_parse_error(ec) && skip_empty_lines(conn->buffer));
    conn->idle = false;
    conn->keep_alive_timer.cancel();
    conn->taking.reset();
    conn->answering = false;
    conn->answer_since = kNotWaiting;
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        co_await answer_and_close(*conn, too_large);
      } else if (ec == bhttp::error::bad_version && names_other_version(conn->buffer)) {
        co_await answer_and_close(*conn, kVersionNotSupported);
      } else if (is_parse_error(ec)) {
        co_await answer_and_close(*conn, kBadRequest);
      }
      break;
    }
    conn->stream.expires_never();

    auto& msg = conn->parser->get();
    if (!plain_framing(msg) || !settle_target(msg)) {
      co_await answer_and_close(*conn, kBadRequest);
      break;
    }
    conn->asked.assign(msg.method_string());
    conn->asked.append(" ").append(msg.target().substr(0, kAskedShown));
    const bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();
    const bool head_only = msg.method() == bhttp::verb::head;
    const bool has_body = !conn->parser->is_done();
    conn->body_done = !has_body;
    conn->parsed_ahead = 0;
    conn->body_failed = false;
    conn->continue_sent = false;
    conn->response_started = false;
    conn->expect_continue =
        has_body && beast::iequals(msg[bhttp::field::expect], "100-continue");
    conn->parser->eager(true);
    if (has_body && conn->parser->chunked() && conn->buffer.size() > 0) {
      // The chunks that came with the head are parsed now: a malformed one is refused
      // before the application runs, whether or not it would read the body.
      if (auto refusal = parse_ahead(*conn)) {
        co_await answer_and_close(*conn, *refusal);
        break;
      }
    }

    ++conn->requests;
    auto req = std::make_shared<Request>(std::move(msg.base()),
                                         has_body ? BodyPtr(new ConnBody(conn)) : nullptr);
    req->set_peer(peer);
    Response res;
    // A request with nothing more to read may have work end with its client (see
    // Request::ClientWatch); the socket is watched only while such work runs.
    conn->interim_allowed = version >= 11;
    if (!has_body && conn->buffer.size() == 0) req->set_client_link(conn.get());
    try {
      res = co_await app->handle(*req);
    } catch (const std::exception& e) {
      if (!conn->client_left) {
        VEX_EVENT(trace::Level::Error, VEX_SERVER_TARGET, "Request handling failed: {}",
                  e.what());
      }
      res = Response(Status::internal_server_error);
    }
    req->set_client_link(nullptr);  // a handler still running (past a deadline) watches no more
    stop_watching(*conn);
    if (conn->client_left) {
      co_return;  // the client went away: nobody to answer
    }
    req.reset();  // an unread body is now settled by the connection, or dropped
    // What has arrived of a body nobody reads is taken in now; a body with more to come
    // closes the connection after the answer instead of holding it.
    if (has_body && !conn->body_alive) drain_at_once(*conn);

    conn->response_started = true;
    while (conn->continue_writing) co_await conn->body_event.wait();
    // A body that nobody reads any more, or that the client was never asked to send, keeps
    // the connection from serving another request.
    bool reuse = keep_alive && !w.stopping;
    if (has_body && !finishable(*conn)) reuse = false;

    conn->answering = true;
    bool ok = co_await write_response(*conn, res, reuse, head_only, version);
    std::function<void()> delivered = std::move(res.on_delivered);
    res = Response{};  // releases the keepers: the response has ended
    if (delivered && !(ok && co_await taken_by_client(*conn))) {
      // An answer not known to be taken must never reach its client later, once whoever
      // waited to learn of its delivery has gone on without it: what is queued of it is
      // dropped with a reset before that callback goes.
      if (!conn->cut_off)
        VEX_EVENT(trace::Level::Info, VEX_SERVER_TARGET,
                  "Connection cut: its client did not take an answer whose delivery was awaited; {}",
                  cut_report(*conn));
      conn->cut();
      break;
    }
    if (!ok) break;
    if (delivered) delivered();
    // A handler that still reads the body (past its deadline) ends its read before the
    // connection goes on; a read that moves nothing is cut by the sweep.
    while (has_body && conn->body_alive && conn->reading_since != kNotWaiting) co_await conn->body_event.wait();
    if (has_body && conn->body_alive) drain_at_once(*conn);
    if (has_body && reuse && !conn->body_done) co_await finish_body(*conn);
    if (has_body && !conn->body_done) break;
    if (!reuse) break;
    first = false;
  }

  if (!conn->cut_off) co_await linger_close(conn->stream);
}

void Server::Impl::new_parser(Conn& c) {
  c.parser.emplace();
  c.head_checked = 0;
  c.head_begun = false;
  c.head_last = 0;
  c.head_line = 0;
  if (settings.max_body_size == std::numeric_limits<std::uint64_t>::max())
    c.parser->body_limit(boost::none);
  else
    c.parser->body_limit(settings.max_body_size);
  c.parser->header_limit(kHeaderLimit);
}

asio::awaitable<void> Server::Impl::answer_and_close(Conn& c, std::string_view text) {
  c.stream.expires_after(settings.client_disconnect_timeout);
  co_await asio::async_write(c.stream, asio::buffer(text), use_tuple);
}

std::optional<std::string_view> Server::Impl::parse_ahead(Conn& c) {
  auto& body = c.parser->get().body();
  body.data = c.body_window();
  body.size = kBodyWindow;
  boost::system::error_code ec;
  while (feed(c, ec) > 0 && !ec && c.buffer.size() > 0 && !c.parser->is_done()) {
  }
  c.parsed_ahead = window_filled(c);
  if (ec == bhttp::error::body_limit) return std::string_view(too_large);
  if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return kBadRequest;
  if (c.parser->is_done()) c.body_done = true;
  return std::nullopt;
}

}  // namespace vex::http
