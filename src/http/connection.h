// Conn: the state of one connection of the server, shared by the files that serve it (the
// session, the accept loop, the cap and the stall sweep), and what they share of the wire.
// Private to the server; worker thread only, save where a member says otherwise.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/local_event.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stall_mark.h"

#define VEX_SERVER_TARGET "vexilo::http::server"

namespace vex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = StallClock;

inline constexpr std::size_t kBodyWindow = 64 * 1024;
inline constexpr std::size_t kHeaderLimit = 32 * 1024;
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// The state of one connection, shared by its serving coroutine and the body of its current
// request (which may be read by a handler or by the payload draining).
struct Conn final : ClientLink {
  explicit Conn(tcp::socket s) : stream(std::move(s)), body_event(stream.get_executor()) {}

  // The client watch of the current request's handler (see Request::ClientWatch).
  void watch(ClientDeparture& departure) override;
  void unwatch(ClientDeparture& departure) override;
  bool left() const override { return client_left; }

  // The window request bodies are parsed into; made when the connection first reads a body.
  char* body_window() {
    if (!window) window = std::make_unique<char[]>(kBodyWindow);
    return window.get();
  }

  // Ends the connection at once, unsent bytes dropped (a reset): its client moved nothing for
  // the idle timeout, and what is queued for it would only hold memory, or what is queued must
  // never reach it.
  void cut() {
    cut_off = true;
    ::linger abort{1, 0};
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    stream.close();
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  LocalEvent body_event;
  std::unique_ptr<char[]> window;
  // Bytes at the start of the window already parsed (with the head) and not yet handed out.
  std::size_t parsed_ahead = 0;
  // Since when the pending body read and response write have waited (kNotWaiting: none is
  // pending); the worker's sweep cuts the connection when either waits too long.
  Clock::time_point reading_since = kNotWaiting;
  Clock::time_point writing_since = kNotWaiting;
  // The bytes of the answers its client had acknowledged when the sweep last looked: a write
  // whose client takes bytes is moving, however long the socket stays full.
  std::uint64_t acked_seen = 0;
  bool cut_off = false;
  // The bytes read from the socket so far: what the kernel received beyond them is on its
  // way in (a read completed but not yet handled holds it where nothing else shows it).
  std::uint64_t taken_in = 0;
  // Waiting for a request head; since when (the first head, or between requests).
  bool idle = false;
  Clock::time_point idle_since{};
  // The body of the current request.
  bool body_alive = false;
  bool body_done = true;
  bool body_failed = false;
  bool expect_continue = false;
  bool continue_sent = false;
  bool continue_writing = false;
  bool response_started = false;
  // While watched work of a bodiless request's handler runs, the socket is watched for its
  // client going away; what that work waits on besides itself.
  bool watching = false;
  std::vector<ClientDeparture*> departures;
  bool client_left = false;
  // Whether an interim response may still go out before the current request's answer.
  bool interim_allowed = false;
  std::uint64_t requests = 0;
  std::weak_ptr<Conn> self;
  // The clock of a kept connection's wait for its next request (see hold_keep_alive), and,
  // while the client may still be taking the answer before it, that answer's pending write
  // and when it was last seen unacknowledged.
  asio::steady_timer keep_alive_timer{stream.get_executor()};
  std::optional<StallMark> taking;
  Clock::time_point unacked_at{};
  // Whether an answer is on its way to the client; since when the stall sweep has seen its
  // write wait on the client (kNotWaiting: not yet), and what the client had acknowledged
  // then: its reading rate at the cap. Seen by the sweep, so that an answer costs no look at
  // the socket of its own.
  bool answering = false;
  Clock::time_point answer_since = kNotWaiting;
  std::uint64_t acked_at_answer = 0;
  // Who the client is and what it asked last (method and target), for the log of a cut.
  tcp::endpoint peer;
  std::string asked;
  // The request head's lines as they come, checked before the parser sees them: how far
  // into the buffer they were checked, whether the request line has begun (empty lines before
  // it are skipped), the byte before and the length of the current line.
  std::size_t head_checked = 0;
  bool head_begun = false;
  char head_last = 0;
  std::size_t head_line = 0;
};

// The bytes written to the socket that its client has not acknowledged yet, sent or not, or
// none when the socket cannot tell. A socket reset after the client acknowledged every byte
// still says 0.
std::optional<std::size_t> unacknowledged(int fd);

// Who the connection's client is, what it asked last, and the bytes written to its socket,
// acknowledged by its client and received from it: the log line of a cut says them.
// Before the connection's socket is closed.
std::string cut_report(Conn& c);

// The response as it goes on the wire, closing the connection.
std::string closing_text(Response res);

}  // namespace vex::http
