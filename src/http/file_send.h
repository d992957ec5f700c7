// Sending a span of an open file to a connection's socket in the kernel (sendfile), without
// copying the bytes through the service.
//
// The socket is non-blocking: a send that finds it full waits for it to become writable on
// the event loop, under the connection's stall mark, so a client that reads slowly holds no
// thread and one that stops reading is cut by the stall sweep (the wait then ends with an
// error); the sweep renews the mark while the client acknowledges bytes. A piece of the file the page cache does not hold whole is sent from the blocking
// pool instead, so no event loop waits on the disk, under the stall mark too; the pool's send
// uses a duplicate of the socket, which a cut on the loop cannot close under it. A socket
// closed by a cut fails the next send. Between pieces the loop runs its
// other work. The file descriptor is held only while the send runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "file/file.h"
#include "http/stall_mark.h"

namespace vex::http {

struct FileSent {
  // Bytes of the span that reached the socket.
  std::uint64_t sent = 0;
  // The socket failed (or was cut): the connection cannot go on. When false and `sent` is
  // short of the length asked, the file ended first.
  bool broken = false;
};

// Sends at most `length` bytes of `span` (less when the span or the file ends first).
boost::asio::awaitable<FileSent> send_file_span(boost::asio::ip::tcp::socket& socket, file::FileSpan span,
                                                std::uint64_t length, StallClock::time_point& writing_since);

}  // namespace vex::http
