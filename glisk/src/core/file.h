// glisk open file: an owned descriptor with whole-range positional reads and
// writes, length, set-length, fsync and the advisory whole-file lock. Failures
// are returned as Error::Io.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"

namespace glisk {

class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  ~File();

  // Opens for reading and writing; `create` creates when absent, `exclusive` fails
  // when the file exists. Mode 0666 less the umask.
  static Result<File> open_rw(const std::filesystem::path& p, bool create, bool exclusive = false);
  static Result<File> open_read(const std::filesystem::path& p);

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Reads exactly buf.size() bytes at offset; a short file is an UnexpectedEof Io error.
  Result<void> read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  // Reads up to buf.size() bytes at offset; returns how many.
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  Result<void> write_all_at(std::span<const std::uint8_t> buf, std::uint64_t offset) const;
  Result<std::uint64_t> len() const;
  Result<void> set_len(std::uint64_t len) const;
  Result<void> sync_all() const;
  Result<void> sync_data() const;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace glisk
