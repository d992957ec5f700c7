// Writes all of `bytes` to a connected socket, as the raw-socket clients of the HTTP tests
// need; false when the peer closed or reset the connection first. Header-only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string_view>

namespace vex::testing {

inline bool send_all(int fd, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vex::testing
