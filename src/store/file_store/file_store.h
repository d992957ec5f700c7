// FileStore: media files kept on the local file system, under one root directory.
//
// A stored file lies at root_dir / one directory per segment of a path-generator position
// (three-digit texts) / a fresh random UUID, and its identifier is that path relative to
// root_dir with '/' between the components ("001/042/<uuid>"). Each position names one
// directory for one file; the position is persisted as the repository setting "last-path"
// before it is used, so a restarted store goes on after the last one handed out.
//
// Copies are cheap and share the generator and the repository handle. Every file-system
// call runs on the blocking pool; a pool job that cannot complete is an I/O error of kind
// other, "background task failed". The content type given to a save is recorded in the
// save's span only: the store keeps nothing beside the bytes.
//
// A save creates its file exclusively (what is already at the path is never written over)
// and, when a later step fails, removes the file again and reports that step's failure.
// Readers are read 8 KiB at a time; the file is written in 256 KiB blocks, one pool job at
// a time, while the next block fills, so a large upload costs a few thousand pool round
// trips per GiB rather than one per 8 KiB.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/errors/file_error.h"
#include "file/file.h"
#include "repo/repo.h"
#include "store/file_store/shelfwise.h"
#include "store/start_error.h"
#include "store/store.h"
#include "sync/sync.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::store {

inline constexpr const char* kFileStoreTarget = "vexilo::store::file_store";

namespace detail {

// The write side of a save: whole blocks written in order by one blocking-pool job at a
// time, the next block being filled while the previous one is written. A write that
// accepts no bytes fails with "write zero".
class BlockWriter {
 public:
  explicit BlockWriter(std::shared_ptr<file::Fd> fd) : fd_(std::move(fd)) {}
  // Waits for the write before, then starts writing `block`.
  boost::asio::awaitable<Result<void, IoError>> write(Bytes block);
  // Waits for the last write.
  boost::asio::awaitable<Result<void, IoError>> finish();

 private:
  std::shared_ptr<file::Fd> fd_;
  std::optional<sync::JoinHandle<Result<void, IoError>>> pending_;
};

// The file a save is writing, removed again if the save is abandoned before its end (its
// coroutine destroyed or unwound while suspended: a client gone, a deadline passed), so no
// partial file stays behind. The creation itself runs on the blocking pool and may finish
// after the save was abandoned: it checks the shared flag once the file exists and removes
// the file itself when the flag is set, while the guard sets the flag before its own
// removal, so one of the two always sees the file. A save that reaches its end calls
// done() and leaves the outcome to finish_save; not_ours() is for a path that was taken.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();
  const std::shared_ptr<std::atomic<bool>>& abandoned() const noexcept { return abandoned_; }
  void done() noexcept { armed_ = false; }
  void not_ours() noexcept { armed_ = false; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  bool armed_ = true;
};

// Reads go through 8 KiB at a time (the reader's block size); writes go out in blocks of
// this size, so that the pool round trip of each write is paid once per block.
inline constexpr std::size_t kReadSize = 8192;
inline constexpr std::size_t kWriteBlock = 256 * 1024;

}  // namespace detail

// Creates the missing parent directories of `path` (nothing for a path without a parent).
// After a failure, ancestors made before it may remain.
boost::asio::awaitable<Result<void, FileError>> create_parent_dirs(std::filesystem::path path);

class FileStore : public Provided<FileStore> {
 public:
  // Resumes the generator from "last-path" (absent: a fresh one; undecodable: FileStore
  // carrying PathGenerator), then creates root_dir with its ancestors.
  static boost::asio::awaitable<Result<FileStore, StartError>> build(std::filesystem::path root_dir,
                                                                     repo::ArcRepo repo);

  const std::filesystem::path& root_dir() const noexcept { return root_dir_; }

  // ---- the store interface
  // Succeeds while root_dir can be reached (not checked to be a writable directory).
  StoreFuture<void> health_check() const;
  template <AsyncRead R>
  StoreFuture<Identifier> save_async_read(R reader, MediaType content_type) const;
  StoreFuture<Identifier> save_stream(IoStream stream, MediaType content_type) const;
  StoreFuture<Identifier> save_bytes(Bytes bytes, MediaType content_type) const;
  // The file store never has one: callers serve the bytes themselves.
  std::optional<config::Url> public_url(const Identifier&) const { return std::nullopt; }
  // The file, or from `from_start` (a seek) at most `len` bytes of it; an offset at or past
  // the end gives an empty stream. The stream owns the open file, not the store.
  StoreFuture<IoStream> to_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                  std::optional<std::uint64_t> len) const;
  StoreFuture<std::uint64_t> len(Identifier identifier) const;
  // Removes the file and then the directories this empties, never root_dir itself.
  StoreFuture<void> remove(Identifier identifier) const;

  // ---- paths
  // The full path for a new file; its position is already persisted. Creates nothing.
  StoreFuture<std::filesystem::path> next_file() const;
  // The directory part of the next new file's path.
  StoreFuture<std::filesystem::path> next_directory_path() const;
  // The path relative to root_dir as text; PrefixError outside root_dir, StringError for a
  // path that is not UTF-8.
  Result<Identifier, FileError> identifier_for_path(std::filesystem::path path) const;
  // root_dir joined with the identifier. An identifier that could name something outside
  // root_dir (absolute, a ".." component, or empty) is refused as an I/O error of kind
  // invalid input: identifiers come from the repository, which may have been imported.
  Result<std::filesystem::path, FileError> path_for_identifier(const Identifier& identifier) const;

  // Removes the file at `path` (a missing file is a failure), then prunes its parents.
  boost::asio::awaitable<Result<void, FileError>> safe_remove_file(std::filesystem::path path) const;
  // Removes the empty directories above `path`, bottom up, up to root_dir exclusive; stops
  // at the first one that cannot be removed. Never fails.
  boost::asio::awaitable<void> prune_empty_parents(std::filesystem::path path) const;

 private:
  FileStore(shelfwise::Generator gen, std::filesystem::path root_dir, repo::ArcRepo repo)
      : path_gen_(std::move(gen)), root_dir_(std::move(root_dir)), repo_(std::move(repo)) {}

  template <AsyncRead R>
  StoreFuture<Identifier> save_reader(R reader) const;
  StoreFuture<Identifier> save_from_bytes(Bytes bytes) const;
  template <AsyncRead R>
  boost::asio::awaitable<Result<void, FileError>> write_reader_to_path(std::filesystem::path path,
                                                                       R& reader,
                                                                       detail::PartialFile& partial) const;
  boost::asio::awaitable<Result<void, FileError>> write_bytes_to_path(std::filesystem::path path,
                                                                      Bytes bytes,
                                                                      detail::PartialFile& partial) const;
  // Makes the parent folders and opens a new file for writing, in one step that no prune of
  // emptied folders (by a removal elsewhere) can come between; FileExists when anything is at
  // the path already. When `abandoned` is set by the time the file exists, the file is
  // removed again and the creation fails.
  static boost::asio::awaitable<Result<std::shared_ptr<file::Fd>, FileError>> create_in_dirs(
      std::filesystem::path path, std::shared_ptr<std::atomic<bool>> abandoned);
  // The end of every save: the identifier, or the write's failure after removing the path.
  StoreFuture<Identifier> finish_save(std::filesystem::path path,
                                      Result<void, FileError> written) const;
  StoreFuture<IoStream> open_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                    std::optional<std::uint64_t> len) const;
  StoreFuture<std::uint64_t> file_len(Identifier identifier) const;
  StoreFuture<void> remove_file(Identifier identifier) const;

  static trace::Span save_async_read_span(const MediaType& content_type);

  shelfwise::Generator path_gen_;
  std::filesystem::path root_dir_;
  repo::ArcRepo repo_;
};

static_assert(StoreBackend<FileStore>);
static_assert(StoreBackend<ArcStore<FileStore>>);

// ---------------------------------------------------------------------------------------

template <AsyncRead R>
StoreFuture<Identifier> FileStore::save_async_read(R reader, MediaType content_type) const {
  trace::Span span = save_async_read_span(content_type);
  auto op = save_reader(std::move(reader));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

template <AsyncRead R>
StoreFuture<Identifier> FileStore::save_reader(R reader) const {
  StoreResult<std::filesystem::path> next = co_await next_file();
  if (!next.has_value()) co_return Err(std::move(next).error());
  std::filesystem::path path = std::move(next).value();
  detail::PartialFile partial(path);
  Result<void, FileError> written = co_await write_reader_to_path(path, reader, partial);
  partial.done();
  co_return co_await finish_save(std::move(path), std::move(written));
}

template <AsyncRead R>
boost::asio::awaitable<Result<void, FileError>> FileStore::write_reader_to_path(
    std::filesystem::path path, R& reader, detail::PartialFile& partial) const {
  Result<std::shared_ptr<file::Fd>, FileError> created = co_await create_in_dirs(path, partial.abandoned());
  if (!created.has_value()) {
    if (created.error().template is<FileError::FileExists>()) partial.not_ours();
    co_return Err(std::move(created).error());
  }
  detail::BlockWriter writer(std::move(created).value());
  BytesMut block(detail::kWriteBlock);
  for (;;) {
    if (block.size() >= detail::kWriteBlock) {
      Result<void, IoError> written = co_await writer.write(std::move(block).freeze());
      if (!written.has_value()) co_return Err(FileError(std::move(written).error()));
      block = BytesMut(detail::kWriteBlock);
    }
    std::span<std::byte> room = block.spare();
    Result<std::size_t, IoError> n = co_await reader.read_some(room.first(std::min(room.size(), detail::kReadSize)));
    if (!n.has_value()) {
      Result<void, IoError> ignored = co_await writer.finish();  // nothing may write after we return
      (void)ignored;
      co_return Err(FileError(std::move(n).error()));
    }
    if (n.value() == 0) break;
    block.commit(n.value());
  }
  if (!block.empty()) {
    Result<void, IoError> written = co_await writer.write(std::move(block).freeze());
    if (!written.has_value()) co_return Err(FileError(std::move(written).error()));
  }
  Result<void, IoError> flushed = co_await writer.finish();
  if (!flushed.has_value()) co_return Err(FileError(std::move(flushed).error()));
  co_return Result<void, FileError>();
}

}  // namespace vex::store
