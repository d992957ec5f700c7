#include "http/tcp_received.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include <linux/tcp.h>

namespace vex::http {
namespace {

// The socket's tcp_info, with the length the kernel filled (an older kernel fills a shorter
// record); none when the socket cannot be asked.
std::optional<::tcp_info> read_info(int fd, ::socklen_t& len) {
  ::tcp_info info{};
  len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return info;
}

}  // namespace

std::optional<std::uint64_t> tcp_bytes_received(int fd) {
  ::socklen_t len = 0;
  const auto info = read_info(fd, len);
  if (!info || len < offsetof(::tcp_info, tcpi_bytes_received) + sizeof info->tcpi_bytes_received) return std::nullopt;
  return info->tcpi_bytes_received;
}

std::optional<std::uint64_t> tcp_bytes_acked(int fd) {
  ::socklen_t len = 0;
  const auto info = read_info(fd, len);
  if (!info || len < offsetof(::tcp_info, tcpi_bytes_acked) + sizeof info->tcpi_bytes_acked) return std::nullopt;
  return info->tcpi_bytes_acked;
}

}  // namespace vex::http
