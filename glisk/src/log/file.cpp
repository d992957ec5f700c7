/*
 * Implements the File and Fs interfaces on Linux system calls, reporting failures as errno values,
 * with 0 for success. An optional process-wide hook sees the calls that change or sync storage,
 * and opens, and can make them fail; plain reads, listings, lengths and mkdirs bypass it. PosixFs
 * opens files that close their own descriptor, while file_over_fd borrows one. The free functions
 * below add full-length reads and writes on top of single calls, which may transfer less than
 * asked.
 */
#include "log/file.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace glisk::disk {
namespace {

// Not owned: an installed hook must outlive the calls that may still be using it. The release
// store and acquire loads ensure that a thread seeing the pointer also sees the object it points
// to.
std::atomic<Hook*> installed_hook{nullptr};

// Runs `op` (returning an errno) under the hook, if one is installed.
template <class Op>
int hooked(const CallInfo& info, Op op) {
  // Loaded once, so before and after reach the same hook even if another is installed meanwhile.
  Hook* hook = installed_hook.load(std::memory_order_acquire);
  if (!hook) return op();
  // An error from the hook replaces the call, which then never runs. `after` is told only of calls
  // that succeeded.
  if (int err = hook->before(info)) return err;
  int err = op();
  if (!err) hook->after(info);
  return err;
}

// `owned_` decides whether the destructor closes the descriptor. When it is borrowed, `owner_`
// keeps the real owner alive so that the number stays valid.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd, std::string path, bool owned = true, std::shared_ptr<const void> owner = nullptr)
      : fd_(fd), path_(std::move(path)), owned_(owned), owner_(std::move(owner)) {}
  ~PosixFile() override {
    if (owned_) ::close(fd_);
  }

  int pread(std::span<std::uint8_t> buf, std::uint64_t offset, std::size_t& got) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  // Does not use `hooked`, because the hook must learn how much was really written: if 1000 of
  // 4096 bytes go out, `after` gets the first 1000. An interrupted write is retried without
  // calling `before` again.
  int pwrite(std::span<const std::uint8_t> buf, std::uint64_t offset, std::size_t& put) override {
    Hook* hook = installed_hook.load(std::memory_order_acquire);
    if (hook) {
      if (int err = hook->before(CallInfo{Call::Pwrite, path_, OpenMode::Read, offset, buf})) return err;
    }
    for (;;) {
      ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) {
        put = static_cast<std::size_t>(n);
        if (hook) hook->after(CallInfo{Call::Pwrite, path_, OpenMode::Read, offset, buf.first(put)});
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  // fdatasync may leave out metadata not needed to read the data back, such as timestamps; sync
  // below flushes that too.
  int datasync() override {
    return hooked({Call::Datasync, path_}, [&] { return retry([&] { return ::fdatasync(fd_); }); });
  }
  int sync() override {
    return hooked({Call::Sync, path_}, [&] { return retry([&] { return ::fsync(fd_); }); });
  }
  int truncate(std::uint64_t length) override {
    return hooked({Call::Truncate, path_, OpenMode::Read, length},
                  [&] { return retry([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }); });
  }
  int zero_range(std::uint64_t offset, std::uint64_t len) override {
    // A hole reads back as the same zeros without rewriting every free segment at each open.
    // Under a test hook the zeros are written, so that it sees them.
    if (installed_hook.load(std::memory_order_acquire)) return File::zero_range(offset, len);
    std::uint64_t size = 0;
    if (int err = length(size)) return err;
    // The hole is punched only inside the current file, as KEEP_SIZE would not grow it. For a
    // 4096-byte file, offset 4096 with length 512 ends at 4608, so real zeros are written and
    // extend it. A refused fallocate takes the same path.
    if (offset + len <= size &&
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(len)) == 0) {
      return 0;
    }
    return File::zero_range(offset, len);
  }
  int length(std::uint64_t& length) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    length = static_cast<std::uint64_t>(st.st_size);
    return 0;
  }

 private:
  template <class F>
  static int retry(F f) {
    for (;;) {
      if (f() == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
  int fd_;
  std::string path_;
  bool owned_;
  std::shared_ptr<const void> owner_;
};

class PosixFs final : public Fs {
 public:
  int open(const std::string& path, OpenMode mode, std::unique_ptr<File>& out) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      // Creates a missing file but keeps the content of an existing one, unlike CreateTruncate.
      case OpenMode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
      case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
      case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    CallInfo info{Call::Open, path, mode};
    return hooked(info, [&] {
      int fd;
      do {
        fd = ::open(path.c_str(), flags, 0644);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return errno;
      // `out` is set only on success; a failed open leaves it as it was.
      out = std::make_unique<PosixFile>(fd, path);
      return 0;
    });
  }
  int rename(const std::string& from, const std::string& to) override {
    CallInfo info{Call::Rename, from};
    info.to = &to;
    return hooked(info, [&] { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; });
  }
  int unlink(const std::string& path) override {
    return hooked({Call::Unlink, path}, [&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
  }
  int list(const std::string& dir, std::vector<std::string>& names) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno;
    names.clear();
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call, since the work in the loop body may set it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
      errno = 0;
    }
    // Saved before closedir, which could overwrite it.
    int err = errno;
    ::closedir(d);
    return err;
  }
  int mkdirs(const std::string& dir) override {
    if (dir.empty()) return 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    std::string parent = parent_dir(dir);
    // Builds the parents first: for "a/b/c" it recurses to "a/b", then "a". The comparison stops
    // the recursion at "/", which is its own parent.
    if (!parent.empty() && parent != dir) {
      if (int err = mkdirs(parent)) return err;
    }
    // Someone else may create the directory between the stat and this call, so EEXIST is not an
    // error.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
  }
  int sync_dir(const std::string& dir) override {
    return hooked({Call::SyncDir, dir}, [&] { return sync_dir_now(dir); });
  }

 private:
  static int sync_dir_now(const std::string& dir) {
    // An empty name means the current directory, matching parent_dir, which returns "" for a bare
    // file name.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    ::close(fd);
    return err;
  }
};

}  // namespace

int File::zero_range(std::uint64_t offset, std::uint64_t len) {
  std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(len, 1 << 20), 0);
  for (std::uint64_t done = 0; done < len;) {
    std::uint64_t n = std::min<std::uint64_t>(zeros.size(), len - done);
    if (int err = pwrite_all(*this, std::span<const std::uint8_t>(zeros.data(), n), offset + done)) return err;
    done += n;
  }
  return 0;
}

std::shared_ptr<File> file_over_fd(int fd, std::shared_ptr<const void> owner, std::string path) {
  return std::make_shared<PosixFile>(fd, std::move(path), false, std::move(owner));
}

void set_hook(Hook* hook) { installed_hook.store(hook, std::memory_order_release); }

// The function-local static is built once, on first use, even with several threads calling, so its
// address can be kept in a LogConfig.
Fs& posix_fs() {
  static PosixFs fs;
  return fs;
}

// Reaching the end of the file is not an error: it returns 0 with `got` below the buffer size, so
// callers must check `got`.
int pread_fill(File& f, std::span<std::uint8_t> buf, std::uint64_t offset, std::size_t& got) {
  got = 0;
  while (got < buf.size()) {
    std::size_t n = 0;
    if (int err = f.pread(buf.subspan(got), offset + got, n)) {
      if (err == EINTR) continue;
      return err;
    }
    if (n == 0) break;
    got += n;
  }
  return 0;
}

int pwrite_all(File& f, std::span<const std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = 0;
    if (int err = f.pwrite(buf.subspan(done), offset + done, n)) {
      if (err == EINTR) continue;
      return err;
    }
    // A write that makes no progress becomes EIO; otherwise this loop could run forever.
    if (n == 0) return EIO;
    done += n;
  }
  return 0;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "a/b" gives "a", "/db" gives "/", and "db" gives "".
std::string parent_dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace glisk::disk
