/*
 * Keeps each stored file as a plain file in nested folders under one root directory, and uses its
 * path relative to that root as its identifier. A save asks the path generator for a folder, adds
 * a fresh UUID as the name, creates the file exclusively, writes it and turns the path into an
 * identifier; a save that fails or is dropped removes its partial file. Reads, lengths and
 * removals first turn the identifier back into a path, which refuses forms that would leave the
 * root. Blocking calls go to the blocking pool, but opening for reading and looking up a length
 * first try the kernel's caches on the calling thread. Saves and folder pruning meet at one
 * process-wide lock.
 */
#include "store/file_store/file_store.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/utf8.h"
#include "core/uuid.h"
#include "store/last_path.h"
#include "sync/sync.h"

namespace vex::store {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Stands for a pool job whose own result never arrived: it could not be started, or joining it
// gave no value.
IoError lost_task() { return IoError::other("background task failed"); }

// Runs one file-system call (returning Result<T, IoError>) on the blocking pool.
template <class F>
auto on_pool(F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Declared outside the try so that the handle outlives it. The catch then covers only the start
  // of the job, not the wait for it.
  std::optional<sync::JoinHandle<R>> job;
  try {
    job.emplace(sync::unblock(std::move(fn)));
  } catch (const sync::SpawnError&) {
    co_return Err(lost_task());
  }
  // Two layers: the join tells whether the job delivered a result at all, and the value inside is
  // the job's own success or error, passed on unchanged.
  auto joined = co_await job->join();
  if (!joined.has_value()) co_return Err(lost_task());
  co_return std::move(*joined);
}

// A directory that already exists counts as success, so two saves heading for the same folder can
// both call this.
Result<void, IoError> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(IoError::from_error_code(ec));
  return {};
}

// Held shared while a save makes its folders and creates its file in them, and exclusively
// by each folder removal of a prune: a removal that empties a shelf cannot take the folder a
// save has just made before the save's file is in it (under many saves and removals at once,
// making the folders again each time could lose that race every time).
std::shared_mutex& folder_lock() {
  static auto* m = new std::shared_mutex;  // never destroyed: pool jobs may run at exit
  return *m;
}

// Follows a symbolic link at the path. errno is read straight after the call, before anything else
// can change it.
Result<struct stat, IoError> stat_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(IoError::last_os_error());
  return st;
}

// Opens `path` on the calling thread when the kernel resolves it from its caches alone, so
// that no disk access can hold up an event loop; none when it would have to look further
// (or the kernel cannot tell), and the pool opens the file instead.
std::optional<Result<int, IoError>> open_cached(const fs::path& path, int flags) {
#if defined(SYS_openat2) && defined(RESOLVE_CACHED)
  // One flag for the whole process. Relaxed order is enough because it guards no other data: a
  // thread that still sees the old value makes one more failing call and then falls back too.
  static std::atomic<bool> supported{true};
  if (!supported.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_CACHED;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Result<int, IoError>(static_cast<int>(fd));
  // Only this lookup was not cached, so the flag stays set and the next call tries again.
  if (errno == EAGAIN) return std::nullopt;
  // These errors switch the fast path off for the whole process, not just for this path; later
  // calls return none without a system call.
  if (errno == ENOSYS || errno == EINVAL || errno == E2BIG || errno == EPERM) {
    supported.store(false, std::memory_order_relaxed);  // an older kernel or a filter
    return std::nullopt;
  }
  // Other errors, such as a missing file, are a real answer. They come back as an error, not as
  // none, so the caller does not repeat the lookup on the pool.
  return Result<int, IoError>(Err(IoError::last_os_error()));
#else
  (void)path;
  (void)flags;
  return std::nullopt;
#endif
}

// stat_path() on the calling thread when the kernel has the path cached; none otherwise.
std::optional<Result<struct stat, IoError>> stat_cached(const fs::path& path) {
  // O_PATH gives a descriptor that fstat accepts without opening the file for reading, so the
  // length of a file without read permission can still be found, as with a plain stat.
  std::optional<Result<int, IoError>> fd = open_cached(path, O_PATH);
  if (!fd) return std::nullopt;
  if (!fd->has_value()) return Result<struct stat, IoError>(Err(std::move(*fd).error()));
  struct stat st {};
  // The error number is saved before close, which may overwrite errno.
  int err = ::fstat(fd->value(), &st) != 0 ? errno : 0;
  ::close(fd->value());
  if (err != 0) return Result<struct stat, IoError>(Err(IoError::from_errno(err)));
  return Result<struct stat, IoError>(st);
}

// A stored position that cannot be decoded is reported as an error of its own, so the store does
// not start with a generator that begins again from nothing.
awaitable<Result<shelfwise::Generator, StoreError>> resume_file_generator(const repo::FullRepo& repo) {
  Result<ResumedGenerator, StoreError> resumed = co_await resume_path_generator(repo);
  if (!resumed.has_value()) co_return Err(std::move(resumed).error());
  if (auto* e = std::get_if<PathDecodeError>(&resumed.value())) {
    co_return Err(StoreError::from_file_error(FileError(FileError::PathGenerator{DynError(std::move(*e))})));
  }
  co_return std::get<shelfwise::Generator>(std::move(resumed).value());
}

// One form for root_dir, so that component comparisons see no trailing empty element.
fs::path normalise_root(fs::path root) {
  root = root.lexically_normal();
  // "/data/files/" still ends in an empty element after normalising, and its parent path is
  // "/data/files". The bare root "/" has no relative part and is kept as it is.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  return root;
}

// True when `path` has every component of `root` first and at least one more.
bool strictly_below(const fs::path& path, const fs::path& root) {
  // Whole components are compared, not characters: with root "/data", "/data/ab" is below it,
  // while "/data" itself and "/database/x" are not.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

std::string option_text(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

awaitable<Result<void, FileError>> create_parent_dirs(fs::path path) {
  fs::path parent = path.parent_path();
  // A bare file name has no parent and "/" is its own parent; both succeed without a pool job.
  if (parent.empty() || parent == path) co_return Result<void, FileError>();
  auto job = [parent = std::move(parent)] { return make_dirs(parent); };
  Result<void, IoError> made = co_await on_pool(std::move(job));
  if (!made.has_value()) co_return Err(FileError(std::move(made).error()));
  co_return Result<void, FileError>();
}

namespace detail {

// Returns once the block's job has started, not once it is written, so the caller can fetch the
// next block meanwhile. Waiting for the previous job first keeps one write in flight and the
// blocks in order. A block's error therefore shows up at the next write or at finish, and a caller
// must call finish after the last block.
awaitable<Result<void, IoError>> BlockWriter::write(Bytes block) {
  Result<void, IoError> before = co_await finish();
  if (!before.has_value()) co_return before;
  // An empty block starts no job, but the outcome of the block before it has still been collected.
  if (block.empty()) co_return before;
  // The job holds its own reference to the descriptor and owns the block, so both last until it
  // ends, even if the writer is gone by then.
  auto job = [fd = fd_, block = std::move(block)]() mutable -> Result<void, IoError> {
    while (!block.empty()) {
      ssize_t n = ::write(fd->get(), block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::last_os_error());
      }
      // Without this a write that takes nothing would keep the loop running for ever.
      if (n == 0) return Err(IoError::write_zero());
      // A write may take only part of the block: if 60 of 100 bytes go out, the next turn writes
      // the remaining 40.
      block.advance(static_cast<std::size_t>(n));
    }
    return {};
  };
  try {
    pending_.emplace(sync::unblock(std::move(job)));
  } catch (const sync::SpawnError&) {
    co_return Err(lost_task());
  }
  co_return before;
}

awaitable<Result<void, IoError>> BlockWriter::finish() {
  if (!pending_) co_return Result<void, IoError>();
  auto joined = co_await pending_->join();
  // Cleared before the outcome is looked at, so an error is reported once and the next write does
  // not join the same job again.
  pending_.reset();
  if (!joined.has_value()) co_return Err(lost_task());
  co_return std::move(joined).value();
}

}  // namespace detail

// ---- construction and paths

awaitable<Result<FileStore, StartError>> FileStore::build(fs::path root_dir, repo::ArcRepo repo) {
  auto span = VEX_SPAN(trace::Level::Info, kFileStoreTarget, "build",
                       {"root_dir", root_dir.string()});
  // Everything the coroutine needs comes in as parameters, which live in its own frame, so it
  // depends on no captured state.
  auto steps = [](fs::path root_dir, repo::ArcRepo repo) -> awaitable<Result<FileStore, StartError>> {
    // Resumed before the directory is made, so a repository failure leaves no new folder on disk.
    Result<shelfwise::Generator, StoreError> gen = co_await resume_file_generator(*repo);
    if (!gen.has_value()) co_return Err(StartError(std::move(gen).error()));
    fs::path root = normalise_root(std::move(root_dir));
    // Captured as a copy, because the store takes the root itself afterwards.
    auto job = [root] { return make_dirs(root); };
    Result<void, IoError> made = co_await on_pool(std::move(job));
    if (!made.has_value()) co_return Err(StartError(std::move(made).error()));
    co_return FileStore(std::move(gen).value(), std::move(root), std::move(repo));
  };
  auto op = steps(std::move(root_dir), std::move(repo));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

// Each segment of the position becomes one folder level: "a" and "b" under "/data" give
// "/data/a/b". No folder is made here; create_in_dirs does that under the lock.
StoreFuture<fs::path> FileStore::next_directory_path() const {
  StoreResult<shelfwise::Path> position = co_await next_position(path_gen_, *repo_);
  if (!position.has_value()) co_return Err(std::move(position).error());
  fs::path dir = root_dir_;
  for (std::string& segment : position.value().to_strings()) dir /= segment;
  co_return dir;
}

// The path is only a proposal. Nothing reserves it, and the exclusive creation later decides
// whether it was free.
StoreFuture<fs::path> FileStore::next_file() const {
  StoreResult<fs::path> dir = co_await next_directory_path();
  if (!dir.has_value()) co_return Err(std::move(dir).error());
  co_return std::move(dir).value() / Uuid::new_v4().to_string();
}

// The reverse of path_for_identifier: with root "/data", "/data/a/b/f" becomes "a/b/f". A path
// outside the root gives PrefixError, and one that is not valid UTF-8 gives StringError, since
// identifiers are text.
Result<Identifier, FileError> FileStore::identifier_for_path(fs::path path) const {
  auto p = path.begin();
  for (auto r = root_dir_.begin(); r != root_dir_.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return Err(FileError(FileError::PrefixError{}));
  }
  std::string id;
  for (; p != path.end(); ++p) {
    if (!id.empty()) id += '/';
    id += p->native();
  }
  if (!utf8::is_valid(std::string_view(id))) return Err(FileError(FileError::StringError{}));
  return id;
}

Result<fs::path, FileError> FileStore::path_for_identifier(const Identifier& identifier) const {
  fs::path rel(identifier);
  // Joining a path that has a root would replace root_dir_ altogether, and an empty identifier
  // would name the root directory itself.
  bool escapes = identifier.empty() || rel.has_root_path();
  // Any ".." is refused, even in "a/../b", which would end up inside the root again.
  for (const fs::path& part : rel) escapes = escapes || part == "..";
  if (escapes) {
    return Err(FileError(IoError::custom(IoErrorKind::InvalidInput, "Invalid file identifier")));
  }
  return root_dir_ / rel;
}

// ---- saving

detail::PartialFile::~PartialFile() {
  if (!armed_) return;
  // The flag must be set before the unlink, because the creating job may still be queued or
  // running. A file created before the unlink is removed by it; one created after it belongs to a
  // job that then finds the flag set and removes the file itself.
  abandoned_->store(true);
  auto unlink_it = [path = std::move(path_)] { ::unlink(path.c_str()); };
  try {
    // The job gets a copy, so the catch below still has the path. It is detached because a
    // destructor cannot wait for it.
    sync::unblock(unlink_it).detach();
  } catch (...) {
    unlink_it();  // no pool (shutting down): one quick call on this thread instead
  }
}

trace::Span FileStore::save_async_read_span(const MediaType& content_type) {
  return VEX_SPAN(trace::Level::Info, kFileStoreTarget, "save_async_read",
                  {"_content_type", content_type.to_string()});
}

StoreFuture<Identifier> FileStore::save_stream(IoStream stream, MediaType content_type) const {
  auto op = save_async_read(StreamReader(std::move(stream)), std::move(content_type));
  co_return co_await std::move(op);
}

// The content type is only recorded in the span; neither the path nor the stored bytes depend on
// it.
StoreFuture<Identifier> FileStore::save_bytes(Bytes bytes, MediaType content_type) const {
  auto span = VEX_SPAN(trace::Level::Info, kFileStoreTarget, "save_bytes",
                       {"_content_type", content_type.to_string()});
  auto op = save_from_bytes(std::move(bytes));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

StoreFuture<Identifier> FileStore::save_from_bytes(Bytes bytes) const {
  StoreResult<fs::path> next = co_await next_file();
  if (!next.has_value()) co_return Err(std::move(next).error());
  fs::path path = std::move(next).value();
  // Set up before the file exists, so that a save dropped at any point of the write is covered.
  detail::PartialFile partial(path);
  Result<void, FileError> written = co_await write_bytes_to_path(path, std::move(bytes), partial);
  // From here a failed write is cleaned up by finish_save, and a successful one must keep its
  // file, so the guard lets go first.
  partial.done();
  co_return co_await finish_save(std::move(path), std::move(written));
}

awaitable<Result<void, FileError>> FileStore::write_bytes_to_path(fs::path path, Bytes bytes,
                                                                 detail::PartialFile& partial) const {
  Result<std::shared_ptr<file::Fd>, FileError> created = co_await create_in_dirs(path, partial.abandoned());
  if (!created.has_value()) {
    // The file at the path belongs to someone else, so the guard must not delete it if this save
    // is dropped before done().
    if (created.error().is<FileError::FileExists>()) partial.not_ours();
    co_return Err(std::move(created).error());
  }
  detail::BlockWriter writer(std::move(created).value());
  Result<void, IoError> written = co_await writer.write(std::move(bytes));
  if (!written.has_value()) co_return Err(FileError(std::move(written).error()));
  // The write above has only started the job; without this wait its error would be lost and a
  // short file reported as saved.
  Result<void, IoError> flushed = co_await writer.finish();
  if (!flushed.has_value()) co_return Err(FileError(std::move(flushed).error()));
  co_return Result<void, FileError>();
}

awaitable<Result<std::shared_ptr<file::Fd>, FileError>> FileStore::create_in_dirs(
    fs::path path, std::shared_ptr<std::atomic<bool>> abandoned) {
  // Created exclusively: what is already at the path (which a fresh UUID makes unlikely) is
  // never truncated, and no check can go stale before the creation.
  auto span = VEX_SPAN(trace::Level::Trace, "vexilo::file::async_file", "Create File");
  // The descriptor is owned from the moment it exists: when the wait for this job was
  // cancelled, the unclaimed result closes it (and the abandoned save removes the file).
  auto open_new = [path = std::move(path),
                   abandoned = std::move(abandoned)]() -> Result<std::shared_ptr<file::Fd>, IoError> {
    // Held from making the folders until the file is open, so no prune can come between the two.
    // It is shared, so saves do not hold each other up.
    std::shared_lock lock(folder_lock());
    if (auto made = make_dirs(path.parent_path()); !made.has_value()) return Err(std::move(made).error());
    int fd;
    do {
      // 0666 less the umask: stored files get the process's default permissions.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(IoError::last_os_error());
    auto owned = std::make_shared<file::Fd>(fd);
    // Checked after the creation, not before: an abandoned save's own unlink may already have run
    // and found nothing.
    if (abandoned && abandoned->load()) {
      ::unlink(path.c_str());
      return Err(IoError::other("save abandoned"));
    }
    return owned;
  };
  auto op = on_pool(std::move(open_new));
  Result<std::shared_ptr<file::Fd>, IoError> fd = co_await trace::instrument(std::move(span), std::move(op));
  if (!fd.has_value()) {
    // Kept apart from other errors so that the clean-up can tell another's file from a partial one
    // of its own.
    if (fd.error().kind() == IoErrorKind::AlreadyExists) co_return Err(FileError(FileError::FileExists{}));
    co_return Err(FileError(std::move(fd).error()));
  }
  co_return std::move(fd).value();
}

// The common end of a save: a failed write is cleaned up and its error passed on, a good one gets
// its identifier.
StoreFuture<Identifier> FileStore::finish_save(fs::path path, Result<void, FileError> written) const {
  if (!written.has_value()) {
    FileError failure = std::move(written).error();
    // Someone else's file: leave it alone.
    if (failure.is<FileError::FileExists>()) co_return Err(StoreError::from_file_error(std::move(failure)));
    // This also prunes the folders the failed save may have made and left empty.
    Result<void, FileError> removed = co_await safe_remove_file(path);
    // The step's own failure is what the caller needs. A removal that found nothing (the
    // step failed before the file existed) adds nothing to it; any other removal failure
    // means a partial file stayed behind, and that is reported instead.
    if (!removed.has_value()) {
      const FileError::Io* io = removed.error().get_if<FileError::Io>();
      if (!io || !io->error.is_not_found()) {
        co_return Err(StoreError::from_file_error(std::move(removed).error()));
      }
    }
    co_return Err(StoreError::from_file_error(std::move(failure)));
  }
  Result<Identifier, FileError> id = identifier_for_path(std::move(path));
  if (!id.has_value()) co_return Err(StoreError::from_file_error(std::move(id).error()));
  co_return std::move(id).value();
}

// ---- reading, length, removal, health

StoreFuture<IoStream> FileStore::to_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                           std::optional<std::uint64_t> len) const {
  auto span = VEX_SPAN(trace::Level::Info, kFileStoreTarget, "to_stream", {"identifier", identifier},
                       {"from_start", option_text(from_start)}, {"len", option_text(len)});
  auto op = open_stream(std::move(identifier), from_start, len);
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

StoreFuture<IoStream> FileStore::open_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                             std::optional<std::uint64_t> len) const {
  Result<fs::path, FileError> path = path_for_identifier(identifier);
  if (!path.has_value()) co_return Err(StoreError::from_file_error(std::move(path).error()));
  // The stream outlives this request, so its span is a root of its own.
  static const trace::Callsite file_stream_cs{"File Stream", kFileStoreTarget, trace::Level::Trace,
                                              __FILE__, __LINE__, true};
  trace::Span file_span = trace::Span::make_with_parent(file_stream_cs, trace::Span());
  std::optional<Result<File, IoError>> opened;
  // Three outcomes: a descriptor, a definite error that is final, or none, in which case
  // File::open does the work.
  if (auto fd = open_cached(path.value(), O_RDONLY)) {
    if (fd->has_value()) {
      // The raw descriptor is handed to the File; nothing in this method closes it.
      opened.emplace(File::from_fd(fd->value()));
    } else {
      opened.emplace(Err(std::move(*fd).error()));
    }
  } else {
    auto open_op = File::open(path.value());
    opened.emplace(co_await trace::instrument(file_span, std::move(open_op)));
  }
  if (!opened->has_value()) co_return Err(StoreError::from_file_error(FileError(std::move(*opened).error())));
  auto read_op = std::move(*opened).value().read_to_stream(from_start, len);
  Result<file::IoStream, FileError> s = co_await trace::instrument(file_span, std::move(read_op));
  if (!s.has_value()) co_return Err(StoreError::from_file_error(std::move(s).error()));
  co_return std::move(s).value();
}

StoreFuture<std::uint64_t> FileStore::len(Identifier identifier) const {
  auto span = VEX_SPAN(trace::Level::Info, kFileStoreTarget, "len", {"identifier", identifier});
  auto op = file_len(std::move(identifier));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

StoreFuture<std::uint64_t> FileStore::file_len(Identifier identifier) const {
  Result<fs::path, FileError> path = path_for_identifier(identifier);
  if (!path.has_value()) co_return Err(StoreError::from_file_error(std::move(path).error()));
  std::optional<Result<struct stat, IoError>> st = stat_cached(path.value());
  // None means the kernel could not answer from its caches, so the same question goes to the pool.
  if (!st) {
    auto job = [p = std::move(path).value()] { return stat_path(p); };
    st.emplace(co_await on_pool(std::move(job)));
  }
  if (!st->has_value()) co_return Err(StoreError::from_file_error(FileError(std::move(*st).error())));
  co_return static_cast<std::uint64_t>(st->value().st_size);
}

StoreFuture<void> FileStore::remove(Identifier identifier) const {
  auto span = VEX_SPAN(trace::Level::Info, kFileStoreTarget, "remove", {"identifier", identifier});
  auto op = remove_file(std::move(identifier));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

// A file that does not exist is an error here, whereas finish_save tolerates it after a failed
// write.
StoreFuture<void> FileStore::remove_file(Identifier identifier) const {
  Result<fs::path, FileError> path = path_for_identifier(identifier);
  if (!path.has_value()) co_return Err(StoreError::from_file_error(std::move(path).error()));
  Result<void, FileError> removed = co_await safe_remove_file(std::move(path).value());
  if (!removed.has_value()) co_return Err(StoreError::from_file_error(std::move(removed).error()));
  co_return StoreResult<void>();
}

awaitable<Result<void, FileError>> FileStore::safe_remove_file(fs::path path) const {
  auto span = VEX_SPAN(trace::Level::Debug, kFileStoreTarget, "safe_remove_file",
                       {"path", path.string()});
  // The lambda object stays in this frame until the wait below ends, which keeps its captured this
  // usable inside the coroutine.
  auto steps = [this](fs::path path) -> awaitable<Result<void, FileError>> {
    // unlink, not a general remove: a directory at the path is never taken for a file.
    auto job = [path]() -> Result<void, IoError> {
      if (::unlink(path.c_str()) != 0) return Err(IoError::last_os_error());
      return {};
    };
    Result<void, IoError> unlinked = co_await on_pool(std::move(job));
    // Folders are pruned only after a successful unlink.
    if (!unlinked.has_value()) co_return Err(FileError(std::move(unlinked).error()));
    // Gives no result on purpose of the contract: the file is already gone, so a folder that stays
    // does not make the removal fail.
    co_await prune_empty_parents(std::move(path));
    co_return Result<void, FileError>();
  };
  auto op = steps(std::move(path));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

// Walks upwards one folder at a time: with root "/data" and file "/data/a/b/f" it tries
// "/data/a/b", then "/data/a", and stops at "/data".
awaitable<void> FileStore::prune_empty_parents(fs::path path) const {
  fs::path current = std::move(path);
  for (;;) {
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) co_return;
    // root_dir itself, or anything not below it, is never removed.
    if (!strictly_below(parent, root_dir_)) co_return;
    auto job = [parent]() -> Result<void, IoError> {
      // Taken for one folder at a time and on a pool thread, so waiting saves can get in between
      // two removals and no event loop blocks on it.
      std::unique_lock lock(folder_lock());
      // rmdir refuses a folder that is not empty, so the check and the removal are one step and no
      // earlier listing can go stale.
      if (::rmdir(parent.c_str()) != 0) return Err(IoError::last_os_error());
      return {};
    };
    Result<void, IoError> gone = co_await on_pool(std::move(job));
    // Any failure ends the walk quietly. A folder that still has entries is the usual case, and
    // its parents then cannot be empty either.
    if (!gone.has_value()) co_return;
    current = std::move(parent);
  }
}

// Healthy means that the root directory can be looked up; no file is read or written.
StoreFuture<void> FileStore::health_check() const {
  auto span = VEX_SPAN(trace::Level::Debug, kFileStoreTarget, "health_check");
  auto probe = [](fs::path root) -> StoreFuture<void> {
    auto job = [root = std::move(root)] { return stat_path(root); };
    auto st = co_await on_pool(std::move(job));
    if (!st.has_value()) co_return Err(StoreError::from_file_error(FileError(std::move(st).error())));
    co_return StoreResult<void>();
  };
  // The root is passed by value, so the probe works on its own copy.
  auto op = probe(root_dir_);
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

}  // namespace vex::store
