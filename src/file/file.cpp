#include "file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "sync/blocking_io.h"
#include "sync/sync.h"
#include "trace/instrument.h"

namespace vex::file {

namespace detail {
std::atomic<bool> cached_reads_enabled{true};
}  // namespace detail

namespace {

constexpr const char* kTarget = "vexilo::file::async_file";

using sync::blocking_io;

IoError lost_task() { return sync::lost_background_task(); }

boost::asio::awaitable<Result<File, IoError>> open_with(std::filesystem::path path, int flags) {
  // The job hands over an owning File: when the wait for it was cancelled, nobody takes the
  // result and the descriptor closes with it.
  auto open_job = [path = std::move(path), flags]() -> Result<File, IoError> {
    int fd;
    do {
      // 0666 less the umask: new files get the process's default permissions.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(IoError::last_os_error());
    return File::from_fd(fd);
  };
  Result<File, IoError> file = co_await blocking_io(std::move(open_job));
  co_return file;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

boost::asio::awaitable<Result<void, IoError>> write_all(std::shared_ptr<Fd> fd, Bytes data) {
  if (data.empty()) co_return Result<void, IoError>();
  auto write_job = [fd = std::move(fd), data = std::move(data)]() mutable
      -> Result<void, IoError> {
    while (!data.empty()) {
      ssize_t n = ::write(fd->get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::last_os_error());
      }
      if (n == 0) return Err(IoError::write_zero());
      data.advance(static_cast<std::size_t>(n));
    }
    return {};
  };
  Result<void, IoError> written = co_await blocking_io(std::move(write_job));
  co_return written;
}

boost::asio::awaitable<Result<void, IoError>> write_span(std::shared_ptr<Fd> fd, FileSpan span) {
  auto copy_job = [fd = std::move(fd), span = std::move(span)]() -> Result<void, IoError> {
    auto off = static_cast<off_t>(span.offset);
    std::optional<std::uint64_t> left = span.length;
    bool in_kernel = true;
    std::optional<BytesMut> buffer;
    while (!left || *left > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left.value_or(kReadBlock), kReadBlock));
      ssize_t n = -1;
      if (in_kernel) {
        n = ::copy_file_range(span.fd->get(), &off, fd->get(), nullptr, want, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                      errno == EBADF)) {
          in_kernel = false;  // these two files are copied through memory
          continue;
        }
      } else {
        if (!buffer) buffer.emplace(kReadBlock);
        n = ::pread(span.fd->get(), buffer->data(), want, off);
        if (n > 0) {
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd->get(), buffer->data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return Err(IoError::last_os_error());
            if (w == 0) return Err(IoError::write_zero());
            done += w;
          }
          off += n;
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::last_os_error());
      }
      if (n == 0) break;  // the end of the source file
      if (left) *left -= static_cast<std::uint64_t>(n);
    }
    return {};
  };
  Result<void, IoError> copied = co_await blocking_io(std::move(copy_job));
  co_return copied;
}

boost::asio::awaitable<Result<File, IoError>> File::open(const std::filesystem::path& path) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "Open File");
  auto op = open_with(path, O_RDONLY);
  Result<File, IoError> file = co_await trace::instrument(std::move(span), std::move(op));
  co_return file;
}

boost::asio::awaitable<Result<File, IoError>> File::create(const std::filesystem::path& path) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "Create File");
  auto op = open_with(path, O_WRONLY | O_CREAT | O_TRUNC);
  Result<File, IoError> file = co_await trace::instrument(std::move(span), std::move(op));
  co_return file;
}

boost::asio::awaitable<Result<void, IoError>> File::close() && {
  // Writes are not buffered here, so nothing is in flight; the descriptor closes when its
  // last user lets go (a pool job cannot hold it: every operation awaited its job).
  fd_.reset();
  co_return Result<void, IoError>();
}

namespace {

class FileStream final : public rivlet::Stream<Result<Bytes, IoError>>, public FileSpanSource {
 public:
  FileStream(std::shared_ptr<Fd> fd, std::uint64_t offset, std::optional<std::uint64_t> remaining,
             std::size_t block)
      : fd_(std::move(fd)), offset_(offset), remaining_(remaining), block_size_(block) {}

  std::optional<FileSpan> take_file_span() override {
    if (started_ || done_) return std::nullopt;
    done_ = true;
    return FileSpan{std::move(fd_), offset_, remaining_};
  }

  boost::asio::awaitable<std::optional<Result<Bytes, IoError>>> next() override {
    started_ = true;
    using Item = Result<Bytes, IoError>;
    if (!block_.empty()) co_return std::optional<Item>(block_.split_to(kChunkSize));
    if (done_) co_return std::nullopt;
    std::optional<Item> got;
    bool from_pool = false;
    if (!pending_) got = read_cached();
    if (!got) {
      if (!pending_ && !start_read()) co_return std::optional<Item>(Item(Err(lost_task())));
      if (!pending_) {
        done_ = true;  // nothing left to read
        fd_.reset();
        co_return std::nullopt;
      }
      // A cancelled wait leaves the read in flight for the next call: nothing is lost.
      auto joined = co_await pending_->join();
      pending_.reset();
      if (!joined.has_value()) co_return std::optional<Item>(Item(Err(lost_task())));
      got.emplace(std::move(*joined));
      from_pool = true;
    }
    if (!got->has_value()) co_return got;
    Bytes block = std::move(*got).value();
    if (block.empty()) {
      done_ = true;
      fd_.reset();
      co_return std::nullopt;
    }
    offset_ += block.size();
    if (remaining_) *remaining_ -= block.size();
    block_ = std::move(block);
    // The data is not in memory: read the next block on the pool while this one is handed
    // out, so that the round trip overlaps the consumer's work. At most one block ahead; a
    // refusal here shows at the next call, once this block is out.
    if (from_pool && block_.size() == block_size_) (void)start_read();
    co_return std::optional<Item>(block_.split_to(kChunkSize));
  }

 private:
  // Reads the next block on this thread when the page cache holds it (RWF_NOWAIT never
  // waits on the disk); none when it would have to wait, so the pool does it instead.
  std::optional<Result<Bytes, IoError>> read_cached() {
#ifdef RWF_NOWAIT
    if (!cached_reads_ || !detail::cached_reads_enabled.load(std::memory_order_relaxed) ||
        (remaining_ && *remaining_ == 0))
      return std::nullopt;
    std::size_t want = block_size_;
    if (remaining_ && *remaining_ < want) want = static_cast<std::size_t>(*remaining_);
    BytesMut buf(want);
    struct iovec iov{buf.data(), want};
    ssize_t n;
    do {
      n = ::preadv2(fd_->get(), &iov, 1, static_cast<off_t>(offset_), RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN) cached_reads_ = false;  // unsupported here: always use the pool
      return std::nullopt;
    }
    buf.commit(static_cast<std::size_t>(n));
    return Result<Bytes, IoError>(std::move(buf).freeze());  // empty: the end of the file
#else
    return std::nullopt;
#endif
  }

  // Starts the read of the next block unless everything asked for was read (then no read
  // is pending). False when the pool refuses the job.
  bool start_read() {
    using Item = Result<Bytes, IoError>;
    if (remaining_ && *remaining_ == 0) return true;
    std::size_t want = block_size_;
    if (remaining_ && *remaining_ < want) want = static_cast<std::size_t>(*remaining_);
    auto read_job = [fd = fd_, offset = offset_, want]() -> Item {
      BytesMut buf(want);
      for (;;) {
        ssize_t n = ::pread(fd->get(), buf.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(IoError::last_os_error());
        buf.commit(static_cast<std::size_t>(n));
        return std::move(buf).freeze();
      }
    };
    try {
      pending_.emplace(sync::unblock(std::move(read_job)));
    } catch (const sync::SpawnError&) {
      return false;
    }
    return true;
  }

  std::shared_ptr<Fd> fd_;
  std::uint64_t offset_;
  std::optional<std::uint64_t> remaining_;
  std::size_t block_size_;
  Bytes block_;
  std::optional<sync::JoinHandle<Result<Bytes, IoError>>> pending_;
  bool cached_reads_ = true;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

boost::asio::awaitable<Result<IoStream, FileError>> File::read_to_stream(
    std::optional<std::uint64_t> from_start, std::optional<std::uint64_t> len) && {
  auto fd = std::move(fd_);
  std::uint64_t offset = 0;
  if (from_start) {
    // Positioning needs no disk access; it fails only for offsets the system refuses.
    if (::lseek(fd->get(), static_cast<off_t>(*from_start), SEEK_SET) < 0 ||
        *from_start > static_cast<std::uint64_t>(INT64_MAX))
      co_return Err(FileError(IoError::last_os_error()));
    offset = *from_start;
  } else {
    off_t cur = ::lseek(fd->get(), 0, SEEK_CUR);
    if (cur > 0) offset = static_cast<std::uint64_t>(cur);
  }
  // Size the read block to the file, so that small files do not cost a large buffer.
  std::size_t block = kReadBlock;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::uint64_t rest = static_cast<std::uint64_t>(st.st_size) > offset
                             ? static_cast<std::uint64_t>(st.st_size) - offset
                             : 0;
    if (len && *len < rest) rest = *len;
    if (rest < block) block = std::max<std::size_t>(static_cast<std::size_t>(rest), kChunkSize);
  }
  co_return IoStream(std::make_unique<FileStream>(std::move(fd), offset, len, block));
}

}  // namespace vex::file
