// tcp_bytes_received, tcp_bytes_acked: what the kernel counts of a TCP socket's bytes, received
// (read or not) and acknowledged by the other end.
//
// In a translation unit of its own: the counts lie in the part of Linux's tcp_info that the C
// library's <netinet/tcp.h> does not declare, and the two headers cannot be included together.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vex::http {

// The bytes the kernel has received on the socket `fd` so far (whether read by the process
// or not), or none when the kernel does not tell.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

// The bytes written to the socket `fd` that the other end has acknowledged so far: what its
// client has taken in, however much the process still has queued. None when the kernel does
// not tell.
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

}  // namespace vex::http
