/*
 * Gathers a body through one memory block at a time and opens the temporary file when the next
 * chunk would push that block past the budget. From then on the block is a write buffer for the
 * file, so a finished body lives wholly in memory or wholly on disk, never split. Loading it back
 * consumes the body and drops the file.
 */
#include "ingest/spooled_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "file/file.h"
#include "sync/blocking_io.h"

namespace vex::ingest {

namespace {

// The whole file at `path`, which must hold exactly `len` bytes, read by the calling thread.
Result<Bytes, IoError> read_exactly(const std::filesystem::path& path, std::uint64_t len) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(IoError::last_os_error());
  file::Fd owned(fd);
  BytesMut buf(static_cast<std::size_t>(len));
  // A read may return fewer bytes than asked for, so the loop goes on until len bytes are in.
  while (buf.size() < len) {
    ssize_t n = ::read(fd, buf.spare().data(), static_cast<std::size_t>(len) - buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error());
    }
    // Without this return, a file that ends early would loop forever, as read keeps returning 0.
    if (n == 0) return Err(IoError::other("the spooled body is shorter than what was written"));
    buf.commit(static_cast<std::size_t>(n));
  }
  return std::move(buf).freeze();
}

}  // namespace

boost::asio::awaitable<Result<SpooledBody, Error>> SpooledBody::gather(std::shared_ptr<TmpDir> tmp_dir,
                                                                       ByteStream<Error> stream,
                                                                       std::size_t budget) {
  SpooledBody body;
  // Chunks are copied into one block of at most `budget` bytes: a chunk may be a slice of a
  // larger buffer that it would otherwise keep alive.
  BytesMut block;
  std::optional<File> out;
  auto flush = [&out](Bytes bytes) -> boost::asio::awaitable<Result<void, Error>> {
    Result<void, IoError> written = co_await out->write_from_bytes(std::move(bytes));
    if (!written.has_value()) co_return Err(Error(std::move(written).error()));
    co_return Result<void, Error>();
  };
  for (;;) {
    std::optional<Result<Bytes, Error>> item = co_await stream->next();
    if (!item) break;
    if (!item->has_value()) co_return Err(std::move(*item).error());
    Bytes chunk = std::move(*item).value();
    body.len_ += chunk.size();
    // With a 256 KiB budget, 200 KiB held and a 100 KiB chunk arriving, the 200 KiB go to the file
    // and the chunk starts a new block. A sum exactly at the budget stays in memory.
    if (block.size() + chunk.size() > budget) {
      if (!out) {
        body.file_.emplace(tmp_dir->tmp_file());
        Result<File, IoError> created = co_await File::create(body.file_->path());
        if (!created.has_value()) co_return Err(Error(std::move(created).error()));
        out.emplace(std::move(created).value());
      }
      if (!block.empty()) {
        Result<void, Error> flushed = co_await flush(std::exchange(block, BytesMut()).freeze());
        if (!flushed.has_value()) co_return Err(std::move(flushed).error());
      }
      // The older bytes are already written, so a chunk this large can go straight to the file in
      // order, without a copy.
      if (chunk.size() >= budget) {
        Result<void, Error> flushed = co_await flush(std::move(chunk));
        if (!flushed.has_value()) co_return Err(std::move(flushed).error());
        continue;
      }
    }
    // A small body gets a small block: a first chunk of 4 KiB reserves 8 KiB. Once the file is
    // open, a new block reserves the whole budget.
    if (block.capacity() == 0) block = BytesMut(out ? budget : std::min(budget, chunk.size() * 2));
    block.extend(chunk.span());
  }
  if (!out) {
    body.memory_.add_bytes(std::move(block).freeze());
    co_return std::move(body);
  }
  if (!block.empty()) {
    Result<void, Error> flushed = co_await flush(std::move(block).freeze());
    if (!flushed.has_value()) co_return Err(std::move(flushed).error());
  }
  Result<void, IoError> closed = co_await std::move(*out).close();
  if (!closed.has_value()) co_return Err(Error(std::move(closed).error()));
  co_return std::move(body);
}

boost::asio::awaitable<Result<Bytes, Error>> SpooledBody::into_bytes() && {
  if (!file_) co_return std::move(memory_).into_bytes();
  auto read_job = [path = file_->path(), len = len_] { return read_exactly(path, len); };
  Result<Bytes, IoError> read = co_await sync::blocking_io(std::move(read_job));
  // The file must exist until the job has read it; it is dropped here whether the read succeeded
  // or not.
  file_.reset();
  if (!read.has_value()) co_return Err(Error(std::move(read).error()));
  co_return std::move(read).value();
}

}  // namespace vex::ingest
