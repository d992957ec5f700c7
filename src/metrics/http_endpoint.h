// A very small HTTP/1.1 endpoint on a thread of its own, for the process's own read-only
// pages (the Prometheus scrape, the runtime diagnostics): every GET is answered by one
// handler and the connection is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/socket_address.h"
#include "core/result.h"

namespace vex::metrics {

struct EndpointResponse {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

class HttpEndpoint {
 public:
  using Handler = std::function<EndpointResponse(std::string_view path)>;

  // Binds and listens on `address` (port 0 picks a free port) and starts serving. The error
  // text names the address and the system's reason.
  static Result<std::unique_ptr<HttpEndpoint>, std::string> start(
      const config::SocketAddress& address, Handler handler);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  std::uint16_t port() const noexcept { return port_; }

 private:
  HttpEndpoint(int fd, std::uint16_t port, Handler handler);
  void run();
  void serve(int conn);

  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::uint16_t port_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace vex::metrics
