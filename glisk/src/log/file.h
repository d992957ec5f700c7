// The file layer under the log: every byte the log, the blob store and the snapshots put on
// disk goes through `File` and `Fs`, so that tests can swap in a simulated disk that records
// each write, sync, truncate and rename, fails chosen calls, and produces crash images.
//
// Calls report a POSIX errno (0 on success) and never throw; higher layers turn the code into
// the engine's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace glisk::disk {

class File {
 public:
  virtual ~File() = default;
  // One positional read; `got` is 0 at end of file.
  virtual int pread(std::span<std::uint8_t> buf, std::uint64_t offset, std::size_t& got) = 0;
  // One positional write; `put` may be short.
  virtual int pwrite(std::span<const std::uint8_t> buf, std::uint64_t offset, std::size_t& put) = 0;
  // Makes the file's data and its length durable.
  virtual int datasync() = 0;
  // Makes data and all metadata durable.
  virtual int sync() = 0;
  virtual int truncate(std::uint64_t length) = 0;
  virtual int length(std::uint64_t& length) = 0;
  // Makes [offset, offset + len) read as zeros; the file does not shrink.
  virtual int zero_range(std::uint64_t offset, std::uint64_t len);
};

enum class OpenMode {
  Read,           // existing file, read only
  ReadWrite,      // existing file, or created when missing
  CreateNew,      // created; fails with EEXIST when present
  CreateTruncate  // created, or emptied when present
};

class Fs {
 public:
  virtual ~Fs() = default;
  virtual int open(const std::string& path, OpenMode mode, std::unique_ptr<File>& out) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  // Names (not paths) of the entries of a directory, in no particular order.
  virtual int list(const std::string& dir, std::vector<std::string>& names) = 0;
  // Creates the directory and every missing parent.
  virtual int mkdirs(const std::string& dir) = 0;
  // Makes creations, renames and removals inside the directory durable.
  virtual int sync_dir(const std::string& dir) = 0;
};

// The real file system.
Fs& posix_fs();

// A file over a descriptor someone else owns; `owner` keeps it open while this lives.
// `path` names it to the test hook.
std::shared_ptr<File> file_over_fd(int fd, std::shared_ptr<const void> owner, std::string path = {});

// A test's window on the real file system: every changing call the posix layer makes is
// shown to the installed hook, which may fail it with an errno (or throw) before it runs,
// and sees it again once it has succeeded. None is installed outside tests.
enum class Call { Open, Pwrite, Datasync, Sync, Truncate, Rename, Unlink, SyncDir };
struct CallInfo {
  Call call;
  const std::string& path;
  OpenMode mode = OpenMode::Read;              // Open
  std::uint64_t offset = 0;                    // Pwrite; Truncate: the new length
  std::span<const std::uint8_t> bytes = {};    // Pwrite: the bytes written
  const std::string* to = nullptr;             // Rename
};
class Hook {
 public:
  virtual ~Hook() = default;
  virtual int before(const CallInfo&) { return 0; }
  virtual void after(const CallInfo&) {}
};
// Installs `hook` (none: nullptr) for every thread; the caller keeps it alive until removed.
void set_hook(Hook* hook);

// Loops over short transfers and EINTR.
// Fills `buf` from `offset` until it is full or the file ends; `got` is the total read.
int pread_fill(File& f, std::span<std::uint8_t> buf, std::uint64_t offset, std::size_t& got);
// Writes all of `buf`; a write that makes no progress fails with EIO.
int pwrite_all(File& f, std::span<const std::uint8_t> buf, std::uint64_t offset);

std::string join_path(const std::string& dir, const std::string& name);
std::string parent_dir(const std::string& path);

}  // namespace glisk::disk
