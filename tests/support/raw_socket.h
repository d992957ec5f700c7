// A raw loopback client for the HTTP tests, where a library client would be too polite: it
// connects, sends bytes as given, reads until the server closes, or pumps a piece over and
// over until the server ends the connection. Header-only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "support/send_all.h"

namespace vex::testing {

class Socket {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the loopback port; a receive buffer, when given, is set before connecting so
  // that the window the server sees stays that small.
  explicit Socket(unsigned short port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) { return testing::send_all(fd_, bytes); }

  // Reads until the server closes (or resets) the connection or the bound passes; whether it
  // closed, and everything read.
  bool read_to_close(std::string& out, Clock::duration bound = std::chrono::seconds(60)) {
    const auto end = Clock::now() + bound;
    char buf[65536];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Sends `piece` over and over (the socket non-blocking) until the server ends the
  // connection, `cap` bytes went out, or the bound passes; what the server answered meanwhile
  // lands in `answer`. The bytes sent.
  std::uint64_t pump(const std::string& piece, std::uint64_t cap, std::string& answer) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::uint64_t sent = 0;
    std::size_t at = 0;
    char buf[65536];
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (sent < cap && Clock::now() < end) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if (p.revents & POLLIN) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      if (p.revents & (POLLERR | POLLHUP)) break;
      if (p.revents & POLLOUT) {
        ssize_t n = ::send(fd_, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) {
          sent += static_cast<std::uint64_t>(n);
          at = (at + static_cast<std::size_t>(n)) % piece.size();
        }
      }
    }
    // Whatever the server answered before it closed.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    read_to_close(answer, std::chrono::seconds(2));
    return sent;
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace vex::testing
