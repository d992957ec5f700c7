// Server: the HTTP/1.1 server.
//
// One accept thread hands each accepted socket to one of N worker threads; every worker runs
// its own single-threaded io_context, builds its own App with the factory (on its own thread)
// and serves its connections with it, so nothing of a request crosses threads.
//
// Request bodies are not read before the handler asks: a handler reads them as a stream, and
// "Expect: 100-continue" is answered when it first does. After the response, whatever of the
// body is still unread must be read by someone (the payload draining) before the connection
// can serve its next request; a body dropped unread closes the connection instead.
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
#include <functional>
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
