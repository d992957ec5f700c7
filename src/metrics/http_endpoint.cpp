/*
 * Serves plain HTTP on one background thread. Starting binds the listener and constructs the
 * endpoint, whose thread then waits on both the listener and a wake pipe; the destructor writes to
 * that pipe to end the loop. Connections are answered one after another, with one request per
 * connection, and the handler runs on that same thread, so a slow handler delays the next client.
 */
#include "metrics/http_endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vex::metrics {

namespace {

std::string_view reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

// A send may take only part of the data, so the view shrinks until it is empty. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that could end the process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<HttpEndpoint>, std::string> HttpEndpoint::start(
    const config::SocketAddress& address, Handler handler) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (address.family() == config::SocketAddress::Family::V4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port());
    std::memcpy(&sa->sin_addr, address.bytes().data(), 4);
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port());
    std::memcpy(&sa->sin6_addr, address.bytes().data(), 16);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  }
  auto fail = [&](int fd) {
    // The error text is built before the close, which may change errno.
    std::string text = fmt::format("Failed to listen on {}: {}", address.to_string(),
                                   std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return Err(std::move(text));
  };
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(fd);
  if (::listen(fd, 64) != 0) return fail(fd);
  // Port 0 lets the system choose, so the real port is read back from the bound socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(fd);
  std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(fd, port, std::move(handler)));
}

HttpEndpoint::HttpEndpoint(int fd, std::uint16_t port, Handler handler)
    : listen_fd_(fd), port_(port), handler_(std::move(handler)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // The thread starts last because its loop uses the listener, the pipe and the handler.
  thread_ = std::thread([this] { run(); });
}

HttpEndpoint::~HttpEndpoint() {
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  // Descriptors are closed only after the join; the thread could otherwise poll or accept on a
  // number already reused.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void HttpEndpoint::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // A wake byte ends the loop even when a connection is waiting too.
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve(conn);
    ::close(conn);
  }
}

void HttpEndpoint::serve(int conn) {
  // A slow or silent client must not hold the endpoint: two seconds to send its head.
  timeval tv{2, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string head;
  char buf[2048];
  // The size is tested before each read, so the head can reach 16383 + 2048 = 18431 bytes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto line_end = head.find("\r\n");
  // A head cut short by a timeout, a disconnect or the size limit is still answered as long as its
  // request line is complete.
  if (line_end == std::string::npos) return;
  std::string_view line(head.data(), line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Without a question mark, find returns npos and substr keeps the whole target; /metrics?x=1
  // becomes /metrics.
  std::string_view path = target.substr(0, target.find('?'));
  EndpointResponse resp;
  if (method != "GET" && method != "HEAD") {
    resp = {405, "text/plain; charset=utf-8", "method not allowed\n"};
  } else {
    resp = handler_(path);
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      resp.status, reason(resp.status), resp.content_type, resp.body.size());
  // A HEAD answer keeps the Content-Length of the body it leaves out.
  if (method != "HEAD") out += resp.body;
  write_all(conn, out);
}

}  // namespace vex::metrics
