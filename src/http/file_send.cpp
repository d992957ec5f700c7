#include "http/file_send.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/sync.h"

// The page-cache query of Linux 6.5 and later; older C library headers lack its number (the
// same on every architecture) and its structures.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

namespace vex::http {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The most one send moves before the loop runs its other connections.
constexpr std::uint64_t kPiece = 1 << 20;

struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

// Whether the page cache holds every page of [offset, offset + len) of the file. False when
// the kernel cannot tell: the piece then goes through the pool.
bool resident(int fd, std::uint64_t offset, std::uint64_t len) {
  static std::atomic<bool> supported{true};
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (!supported.load(std::memory_order_relaxed)) return false;
  CachestatRange range{offset, len};
  Cachestat stat{};
  if (::syscall(__NR_cachestat, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) supported.store(false, std::memory_order_relaxed);
    return false;
  }
  const std::uint64_t pages = (offset + len + page - 1) / page - offset / page;
  return stat.nr_cache >= pages;
}

// What one sendfile call did: bytes moved, or the errno of its failure.
struct Moved {
  ssize_t n;
  int error;
};

Moved send_once(int socket, int fd, std::uint64_t& offset, std::uint64_t want) {
  while (true) {
    off_t off = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, fd, &off, static_cast<std::size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) offset += static_cast<std::uint64_t>(n);
    return {n, n < 0 ? errno : 0};
  }
}

// The same call on the blocking pool, through a duplicate of the socket; EAGAIN-like errors
// come back as they are. A pool that refuses the job is reported as EIO.
asio::awaitable<Moved> send_on_pool(int socket, std::shared_ptr<file::Fd> fd, std::uint64_t& offset,
                                    std::uint64_t want) {
  const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return Moved{-1, errno};
  auto job = [copy, fd = std::move(fd), from = offset, want]() {
    std::uint64_t at = from;
    Moved moved = send_once(copy, fd->get(), at, want);
    ::close(copy);
    return moved;
  };
  std::optional<sync::JoinHandle<Moved>> pending;
  try {
    pending.emplace(sync::unblock(std::move(job)));
  } catch (const sync::SpawnError&) {
    ::close(copy);
    co_return Moved{-1, EIO};
  }
  auto joined = co_await pending->join();
  if (!joined.has_value()) co_return Moved{-1, EIO};
  if (joined->n > 0) offset += static_cast<std::uint64_t>(joined->n);
  co_return *joined;
}

}  // namespace

asio::awaitable<FileSent> send_file_span(asio::ip::tcp::socket& socket, file::FileSpan span,
                                         std::uint64_t length, StallClock::time_point& writing_since) {
  if (span.length) length = std::min(length, *span.length);
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return FileSent{0, true};
  const int fd = span.fd->get();
  std::uint64_t offset = span.offset;
  FileSent out;
  while (out.sent < length) {
    if (!socket.is_open()) {  // cut by the stall sweep
      out.broken = true;
      break;
    }
    const std::uint64_t want = std::min(length - out.sent, kPiece);
    const std::uint64_t before = offset;
    Moved moved{};
    if (resident(fd, offset, want)) {
      moved = send_once(socket.native_handle(), fd, offset, want);
    } else {
      // A disk that keeps the piece for the idle limit stalls the response like a client
      // that reads nothing: the sweep cuts the connection, and the next send finds it closed.
      StallMark pending(writing_since);
      moved = co_await send_on_pool(socket.native_handle(), span.fd, offset, want);
    }
    if (moved.n == 0) break;  // the file ended
    if (moved.n > 0) {
      out.sent += offset - before;
      // Other connections of this loop get their turn between pieces.
      if (out.sent < length) co_await asio::post(socket.get_executor(), asio::use_awaitable);
      continue;
    }
    if (moved.error != EAGAIN && moved.error != EWOULDBLOCK) {
      out.broken = true;
      break;
    }
    StallMark pending(writing_since);
    auto [wait_error] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    if (wait_error || !socket.is_open()) {
      out.broken = true;
      break;
    }
  }
  co_return out;
}

}  // namespace vex::http
