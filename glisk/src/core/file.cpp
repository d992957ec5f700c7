/*
 * Owns a POSIX file descriptor and turns failed system calls into `Error::io` results. Reads and
 * writes name their offset, so they neither use nor move the descriptor's file position. A
 * negative `fd_` means nothing is held and nothing gets closed.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace glisk {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far would leak if not closed here; the self-assignment test keeps it
    // from being closed and then kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open_rw(const std::filesystem::path& p, bool create, bool exclusive) {
  int flags = O_RDWR | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  // O_EXCL needs O_CREAT, so `exclusive` implies creation even when `create` is false; an existing
  // file then fails as `AlreadyExists`.
  if (exclusive) flags |= O_CREAT | O_EXCL;
  int fd = ::open(p.c_str(), flags, 0666);
  if (fd < 0) return Error::io(IoError::last_os_error());
  return File(fd, p);
}

Result<File> File::open_read(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::io(IoError::last_os_error());
  return File(fd, p);
}

// A count below the buffer size means the end of the file was reached, not an error.
Result<std::size_t> File::read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    // Continues after a short read: for 4096 bytes at 8192, a first result of 1000 leads to a
    // request for 3096 at 9192.
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // An interrupted call transferred nothing, so `done` still holds and the same range is
      // retried.
      if (errno == EINTR) continue;
      return Error::io(IoError::last_os_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> File::read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  GLISK_TRY_ASSIGN(std::size_t n, read_at(buf, offset));
  if (n != buf.size()) return Error::io(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  return ok();
}

// On failure, parts written by earlier rounds stay in the file.
Result<void> File::write_all_at(std::span<const std::uint8_t> buf, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(IoError::last_os_error());
    }
    // Without this exit, a write that makes no progress would loop forever.
    if (n == 0) return Error::io(IoError(IoKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<std::uint64_t> File::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::io(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::set_len(std::uint64_t len) const {
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return Error::io(IoError::last_os_error());
  return ok();
}

Result<void> File::sync_all() const {
  if (::fsync(fd_) != 0) return Error::io(IoError::last_os_error());
  return ok();
}

Result<void> File::sync_data() const {
  if (::fdatasync(fd_) != 0) return Error::io(IoError::last_os_error());
  return ok();
}

}  // namespace glisk
