// File: the service's asynchronous file handle. Every file-system call runs on the
// blocking pool, so no task thread waits on the disk.
//
// Writes go straight to the file (no user-space buffer), so when a write operation
// reports success its bytes are in the file, and close() has nothing left to flush.
// Reading hands the file out as a stream of chunks of at most 8192 bytes; one pool job
// reads a large block (128 KiB) that the chunks share without copying.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/file_error.h"
#include "core/io_error.h"
#include "core/result.h"
#include "rivlet/stream.h"

namespace vex::file {

inline constexpr std::size_t kChunkSize = 8192;
inline constexpr std::size_t kReadBlock = 256 * 1024;
inline constexpr std::size_t kCopyBuffer = 8192;

using IoStream = rivlet::BoxStream<Result<Bytes, IoError>>;

namespace detail {
// Whether streams may read page-cached blocks on the task thread (tests switch it off to
// exercise the blocking-pool path).
extern std::atomic<bool> cached_reads_enabled;
}  // namespace detail

// An open file descriptor, closed when the last user (the File, a stream, a pool job in
// flight) lets go.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The rest of a file a stream would have read: from `offset`, at most `length` bytes (to the
// end of the file when none). What a writer that moves bytes between descriptors in the
// kernel (sendfile to a socket) takes instead of the chunks.
struct FileSpan {
  std::shared_ptr<Fd> fd;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

// A stream that can hand over its file instead of reading it. take_file_span() gives the
// span only while the stream has handed out nothing; the stream is then at its end.
class FileSpanSource {
 public:
  virtual std::optional<FileSpan> take_file_span() = 0;

 protected:
  ~FileSpanSource() = default;
};

// The file span of a stream that is (or forwards to) a FileSpanSource; none for any other.
template <class T>
std::optional<FileSpan> take_file_span(rivlet::Stream<T>* stream) {
  auto* source = dynamic_cast<FileSpanSource*>(stream);
  return source ? source->take_file_span() : std::nullopt;
}

// One pool round trip: writes all of `data` at the file's position ("write zero" when the
// file accepts no bytes).
boost::asio::awaitable<Result<void, IoError>> write_all(std::shared_ptr<Fd> fd, Bytes data);

// One pool round trip: copies the bytes of `span` (to the end of its file when it has no
// length) to the file's position, within the kernel where the file systems allow it.
boost::asio::awaitable<Result<void, IoError>> write_span(std::shared_ptr<Fd> fd, FileSpan span);

class File {
 public:
  // Opens for reading.
  static boost::asio::awaitable<Result<File, IoError>> open(const std::filesystem::path& path);
  // Opens for writing, creating the file or truncating it to length 0.
  static boost::asio::awaitable<Result<File, IoError>> create(const std::filesystem::path& path);

  // Adopts an open descriptor.
  static File from_fd(int fd) { return File(std::make_shared<Fd>(fd)); }

  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  boost::asio::awaitable<Result<void, IoError>> write_from_bytes(Bytes data) {
    return write_all(fd_, std::move(data));
  }

  // Writes every chunk in order. The stream of a file is copied from that file in one pool
  // job; any other stream's chunks are gathered into blocks of up to 256 KiB, one pool job
  // each. An error item ends the write with that error, unchanged, once the chunks before it
  // are written; the rest of the stream is dropped unread. E must be constructible from
  // IoError.
  template <class E>
  boost::asio::awaitable<Result<void, E>> write_from_stream(
      rivlet::BoxStream<Result<Bytes, E>> stream) {
    auto fd = fd_;
    if (std::optional<FileSpan> span = take_file_span(stream.get())) {
      auto copied = co_await write_span(fd, std::move(*span));
      if (!copied.has_value()) co_return Err(E(std::move(copied).error()));
      co_return Result<void, E>();
    }
    BytesMut block;
    while (auto item = co_await stream->next()) {
      if (!item->has_value()) {
        if (!block.empty()) (void)co_await write_all(fd, std::move(block).freeze());
        co_return Err(std::move(*item).error());
      }
      Bytes chunk = std::move(*item).value();
      if (block.empty() && chunk.size() >= kReadBlock) {
        auto written = co_await write_all(fd, std::move(chunk));
        if (!written.has_value()) co_return Err(E(std::move(written).error()));
        continue;
      }
      if (block.capacity() == 0) block = BytesMut(kReadBlock);
      block.extend(chunk.span());
      if (block.size() >= kReadBlock) {
        auto written = co_await write_all(fd, std::exchange(block, BytesMut()).freeze());
        if (!written.has_value()) co_return Err(E(std::move(written).error()));
      }
    }
    if (!block.empty()) {
      auto written = co_await write_all(fd, std::move(block).freeze());
      if (!written.has_value()) co_return Err(E(std::move(written).error()));
    }
    co_return Result<void, E>();
  }

  // Copies an async reader (an object with
  // `awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte>)`, 0 at its
  // end) into the file through one 8192-byte buffer.
  template <class Reader>
  boost::asio::awaitable<Result<void, IoError>> write_from_async_read(Reader& reader) {
    auto fd = fd_;
    BytesMut buf(kCopyBuffer);
    for (;;) {
      auto n = co_await reader.read_some(buf.spare().first(kCopyBuffer));
      if (!n.has_value()) co_return Err(std::move(n).error());
      if (*n == 0) co_return Result<void, IoError>();
      buf.commit(*n);
      // The written block is handed to the pool, so the next read needs a new one.
      Bytes block = buf.split_freeze();
      Result<void, IoError> written = co_await write_all(fd, std::move(block));
      if (!written.has_value()) co_return written;
      buf = BytesMut(kCopyBuffer);
    }
  }

  // Releases the file. Every byte written through it is already in the file.
  boost::asio::awaitable<Result<void, IoError>> close() &&;

  // The file, or bytes [from_start, from_start + len) of it, as a stream of chunks of at
  // most 8192 bytes. A seek error fails here as FileError::Io; a read error is one error
  // item. The stream owns the file, and is a FileSpanSource.
  boost::asio::awaitable<Result<IoStream, FileError>> read_to_stream(
      std::optional<std::uint64_t> from_start, std::optional<std::uint64_t> len) &&;

  int native_handle() const noexcept { return fd_->get(); }

 private:
  explicit File(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<Fd> fd_;
};

}  // namespace vex::file

namespace vex {
using file::File;
}  // namespace vex
