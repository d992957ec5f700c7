// Server: the HTTP/1.1 server.
//
// One accept thread hands each accepted socket to one of N worker threads; every worker runs
// its own single-threaded io_context, builds its own App with the factory (on its own thread)
// and serves its connections with it, so nothing of a request crosses threads.
//
// Request bodies are not read before the handler asks: a handler reads them as a stream, and
// "Expect: 100-continue" is answered when it first does. A body nobody reads any more is
// taken in at once, as far as it has arrived; when a small rest of known length is still on
// its way, it is read after the answer within the client disconnect timeout, and otherwise
// (a large or chunked rest, a client that trickles it) the connection closes after the
// answer, so that no connection is parked behind a body nobody reads.
//
// While watched work of a bodiless request's handler runs (Request::ClientWatch), the socket
// is watched: a reset ends that work alone. A client that closes its sending side after its
// request (a half-close) is answered. A response may ask to learn that the client took it
// (Response::on_delivered): every byte of it acknowledged by the client's end before any reset
// (what the client does after that does not undo it). One whose delivery is not confirmed is
// reset, its queued bytes dropped, before the callback is let go: it never reaches the client
// later.
//
// Every connection makes progress or ends. A request head must arrive within the client
// request timeout (the keep-alive time for the heads after the first, counted from when the
// client has acknowledged the whole answer before them, or sent more); a body read that moves
// no byte, or a response its client acknowledges no byte of, for the idle timeout (long enough
// for TCP to get through a short link outage) cuts the connection, logged at INFO with the
// client, its request and the bytes moved (each worker sweeps its connections for stalled
// transfers, so a transfer costs no timer of its own; every socket read that brings bytes
// counts, however the body is framed, and so does every byte the client's end acknowledges,
// however long the socket stays full).
// Every byte of a client reaches the parser through one guarded step: a head, a chunk header
// and a chunked body's trailer may take at most 32 KiB (a longer one is refused with 400,
// never buffered), a head line ending with a bare LF is refused with 400 however the head is
// split, and no exception of the parser leaves a connection unanswered.
// A streamed body that can hand over its file (file::FileSpanSource) and whose length the
// handler announced goes from the file to the socket in the kernel (http/file_send.h), under
// the same stall limit; its head waits to leave with the first bytes of the file.
// A request body longer than the body limit is refused: a Content-Length over it before any
// of the body is read, a chunked body where it passes the limit; either way the connection
// closes. A Transfer-Encoding other than "chunked", and a malformed chunk among the bytes that
// came with the head, answer 400 before the application sees the request.
//
// At start the soft descriptor limit is raised to the hard one, and the open connections are
// capped below it (each may hold a second descriptor, the file it streams, and the rest of
// the service keeps a reserve, as do the newcomers past the cap). A connection past the cap,
// once its client has sent something, takes the place of one on whichever worker that has
// waited for a request head without a byte of it for a while (new and silent, or idle between
// requests; the longest first, closed), else of a transfer stalled for a while, else of a
// client reading its answer slower than a floor rate (the slowest first; these are cut and
// logged); never of one part-way through its head. A connection handed to a worker holds its
// place from then on. With none such it is answered 503 and closed, as is a newcomer that
// sends nothing, or that comes while as many newcomers look for places as the reserve holds:
// every newcomer is answered. The refusals are logged once per interval, not one line each.
// The memory of connections that have ended is handed back to the system, so that a flood
// leaves none held behind it.
//
// A graceful stop (SIGTERM) closes the listening socket and idle connections at once and lets
// running requests finish, up to the shutdown timeout; a forced stop (SIGINT, SIGQUIT) ends
// every worker at once. Both report success.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "core/io_error.h"
#include "core/result.h"
#include "http/router.h"

namespace vex::http {

struct ServerSettings {
  // 0: one per available processor, 2 when that number is unknown.
  unsigned workers = 0;
  int backlog = 1024;
  std::size_t max_connections_per_worker = 25600;
  // How long an idle keep-alive connection waits for its next request.
  std::chrono::milliseconds keep_alive{5000};
  // How long a new connection may take to send a complete request head.
  std::chrono::milliseconds client_request_timeout{5000};
  // How long a closing connection waits for the client to close its side.
  std::chrono::milliseconds client_disconnect_timeout{1000};
  // How long a graceful stop lets running requests finish.
  std::chrono::milliseconds shutdown_timeout{30000};
  // How long a request body read or a response write may move no byte before the connection
  // is cut: past what TCP's retransmissions take to get through a link outage of 15 s, so that
  // an honest transfer outlives one (each try waits twice as long as the one before, so the
  // first after an outage may come up to twice its length after it began).
  std::chrono::milliseconds idle_timeout{40000};
  // At the cap, which connections a newcomer may replace: one that has sent nothing of a
  // request (new, or idle between requests) for `silent_at_cap`, one whose transfer has moved
  // nothing for `stalled_at_cap`, and one whose client has taken its answer at less than
  // `read_floor` bytes a second over `stalled_at_cap` at least.
  std::chrono::milliseconds silent_at_cap{1000};
  std::chrono::milliseconds stalled_at_cap{5000};
  std::uint64_t read_floor = 4096;
  // The longest request body accepted, in bytes.
  std::uint64_t max_body_size = std::numeric_limits<std::uint64_t>::max();
  // The answer to a body over that limit; a bare 400 when unset.
  std::function<Response()> body_too_large;
};

// Builds a worker's application; called once on each worker thread, as the first task of the
// worker's local task set (rt::local_executor() and sync::spawn work inside it).
using AppFactory = std::function<App()>;

class Server {
 public:
  explicit Server(AppFactory factory, ServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. A failure (address in use, say) starts nothing.
  Result<void, IoError> bind(const boost::asio::ip::tcp::endpoint& address);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Starts the accept thread and the workers; bind first.
  void start();
  // Stops the server; safe from any thread and more than once.
  void stop(bool graceful);
  // Blocks until every thread of the server has ended.
  void wait();

  // Starts the server and serves until SIGTERM (graceful), SIGINT or SIGQUIT (forced), or a
  // call of stop(); resolves once every thread has ended. Runs on the caller's executor,
  // which handles the signals. `on_ready` runs once the signals are handled and the server
  // has started: a signal sent by whoever it tells about the server is never missed.
  boost::asio::awaitable<void> run(std::function<void()> on_ready = {});

  unsigned worker_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vex::http
