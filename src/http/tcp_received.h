// tcp_bytes_received: what the kernel has received on a TCP socket, read or not.
//
// In a translation unit of its own: the count lies in the part of Linux's tcp_info that the C
// library's <netinet/tcp.h> does not declare, and the two headers cannot be included together.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vex::http {

// The bytes the kernel has received on the socket `fd` so far (whether read by the process
// or not), or none when the kernel does not tell.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace vex::http
