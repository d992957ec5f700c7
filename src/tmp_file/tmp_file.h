// The process's private temporary directory and the temporary files and folders in it.
//
// TmpDir is made once at start-up (mode 0700: uploads pass through it), shared by every
// user, and removed at shutdown: by TmpDir::cleanup from the last holder, or when the last
// reference goes. A process killed before that leaves its directory behind: the next
// TmpDir made in the same parent removes the directories of processes that are gone
// (each process holds a lock for its own, see tmp_file.cpp). TmpFile names a file inside it
// (nothing is created); TmpFolder is a
// directory made for one tool run. Both are removed in the background when dropped, by a
// job on the blocking pool; the outcome of that removal is ignored.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/io_error.h"
#include "core/result.h"

namespace vex {

class TmpFile {
 public:
  explicit TmpFile(std::shared_ptr<const std::filesystem::path> path) noexcept
      : path_(std::move(path)) {}
  TmpFile(TmpFile&&) noexcept = default;
  TmpFile& operator=(TmpFile&&) noexcept;
  TmpFile(const TmpFile&) = delete;
  TmpFile& operator=(const TmpFile&) = delete;
  // Starts the removal of the file ("remove-tmpfile"); a file never written is fine.
  ~TmpFile();

  const std::filesystem::path& path() const noexcept { return *path_; }
  operator const std::filesystem::path&() const noexcept { return *path_; }

 private:
  std::shared_ptr<const std::filesystem::path> path_;
};

class TmpFolder {
 public:
  explicit TmpFolder(std::shared_ptr<const std::filesystem::path> path) noexcept
      : path_(std::move(path)) {}
  TmpFolder(TmpFolder&&) noexcept = default;
  TmpFolder& operator=(TmpFolder&&) noexcept;
  TmpFolder(const TmpFolder&) = delete;
  TmpFolder& operator=(const TmpFolder&) = delete;
  // Starts the removal of the folder and its content ("remove-tmpfolder").
  ~TmpFolder();

  const std::filesystem::path& path() const noexcept { return *path_; }
  operator const std::filesystem::path&() const noexcept { return *path_; }

 private:
  std::shared_ptr<const std::filesystem::path> path_;
};

class TmpDir {
 public:
  // Makes the process directory: $TMPDIR (or "/tmp") joined with a fresh random UUID.
  static boost::asio::awaitable<Result<std::shared_ptr<TmpDir>, IoError>> init();
  // The same under another parent, which must exist.
  static boost::asio::awaitable<Result<std::shared_ptr<TmpDir>, IoError>> init_in(
      std::filesystem::path parent);

  // Removes the directory tree when `path` is still present; errors are ignored.
  ~TmpDir();
  TmpDir(const TmpDir&) = delete;
  TmpDir& operator=(const TmpDir&) = delete;

  // A new path directly inside the directory: a fresh UUID followed by `extension` exactly
  // as given (with its dot: ".png").
  std::shared_ptr<const std::filesystem::path> tmp_path(
      std::optional<std::string_view> extension = std::nullopt) const;
  TmpFile tmp_file(std::optional<std::string_view> extension = std::nullopt) const;
  // Makes a new folder inside the directory.
  boost::asio::awaitable<Result<TmpFolder, IoError>> tmp_folder() const;

  // Gives up `self`. The last holder removes the tree (on the blocking pool) and returns
  // the outcome; any other holder returns success and the tree goes with the last one.
  static boost::asio::awaitable<Result<void, IoError>> cleanup(std::shared_ptr<TmpDir> self);

  const std::filesystem::path& path() const;
  std::string log_form() const;

 private:
  explicit TmpDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> path_;
  int owner_fd_ = -1;  // holds the lock that marks the directory as in use
};

}  // namespace vex
