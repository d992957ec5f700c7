/*
 * Puts bytes into a temporary file that a tool can open by path. write_tmp_input gets the path
 * from the TmpDir, then makes the parent folders, creates the file and writes to it, in that
 * order, awaiting each step and marking a failure with the step it came from.
 */
#include "discover/tmp_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "file/file.h"
#include "sync/blocking_io.h"
#include "sync/sync.h"

namespace vex::discover {

namespace asio = boost::asio;

asio::awaitable<Result<void, FileError>> create_parent_dirs(std::filesystem::path path) {
  auto parent = path.parent_path();
  // A bare file name has no parent folder to make, and create_directories reports an error for an
  // empty path.
  if (parent.empty()) co_return Result<void, FileError>();
  auto lost = [] { return FileError(IoError::other("background task failed")); };
  // The optional carries the handle out of the try block, so that the catch covers starting the
  // job and the wait comes after it.
  std::optional<sync::JoinHandle<Result<void, IoError>>> job;
  try {
    job.emplace(sync::unblock([parent = std::move(parent)]() -> Result<void, IoError> {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return Err(IoError::from_error_code(ec));
      return {};
    }));
  } catch (const sync::SpawnError&) {
    co_return Err(lost());
  }
  auto joined = co_await job->join();
  // Two results are nested: the outer one fails when the job is lost, the inner one when the
  // folders could not be made.
  if (!joined) co_return Err(lost());
  if (!*joined) co_return Err(FileError(std::move(*joined).error()));
  co_return Result<void, FileError>();
}

asio::awaitable<Result<std::pair<TmpFile, File>, IoError>> create_tmp_file(TmpFile tmp) {
  using Created = Result<std::pair<TmpFile, File>, IoError>;
  // The TmpFile travels into the job and back out with the open File; `mutable` is what lets the
  // lambda move it out again.
  auto create_job = [tmp = std::move(tmp)]() mutable -> Created {
    int fd;
    // A signal can interrupt open() before it does anything, so EINTR means another try, not a
    // failure.
    do {
      fd = ::open(tmp.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(IoError::last_os_error());
    File file = File::from_fd(fd);
    return std::pair<TmpFile, File>(std::move(tmp), std::move(file));
  };
  Created created = co_await sync::blocking_io(std::move(create_job));
  co_return created;
}

asio::awaitable<Result<TmpFile, TmpInputError>> write_tmp_input(std::shared_ptr<TmpDir> tmp_dir,
                                                                Bytes bytes) {
  using Step = TmpInputError::Step;
  TmpFile tmp = tmp_dir->tmp_file();
  if (auto dirs = co_await create_parent_dirs(tmp.path()); !dirs)
    co_return Err(TmpInputError{Step::CreateDir, std::move(dirs).error(), {}});
  auto created = co_await create_tmp_file(std::move(tmp));
  if (!created) co_return Err(TmpInputError{Step::CreateFile, {}, std::move(created).error()});
  auto& [input, file] = *created;
  auto written = co_await file.write_from_bytes(std::move(bytes));
  if (!written) co_return Err(TmpInputError{Step::Write, {}, std::move(written).error()});
  (void)co_await std::move(file).close();
  co_return std::move(input);
}

}  // namespace vex::discover
