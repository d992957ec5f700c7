#include "tmp_file/tmp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/uuid.h"
#include "sync/blocking_io.h"
#include "sync/sync.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

Result<void, IoError> make_private_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return Err(IoError::last_os_error());
  return {};
}

// Starts a removal in the background; if the pool is gone (shutdown), removes it here.
template <class Remove>
void remove_later(sync::TaskName name, std::shared_ptr<const fs::path> path, Remove remove) {
  try {
    sync::spawn_blocking(name, [path, remove] { remove(*path); }).detach();
  } catch (...) {
    try {
      remove(*path);
    } catch (...) {
    }
  }
}

// Each process's directory has a companion "<uuid>.owner" directory next to it, locked
// (flock) by the process for as long as it runs. A companion nobody holds belongs to a process
// that is gone: its directory is a leftover of a crash and is removed at the next start.
// Only directories made this way are ever touched; the companion is locked under a staging
// name before it gets its final one, so a starting process is never taken for a dead one.
constexpr std::string_view kOwnerSuffix = ".owner";

fs::path owner_of(const fs::path& dir) { return fs::path(dir.string() + std::string(kOwnerSuffix)); }

// Opens and locks `path` (a directory); -1 when it is locked elsewhere or cannot be opened.
int lock_dir(const fs::path& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the directories of processes that are gone from `parent`; errors are ignored.
void remove_abandoned(const fs::path& parent) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path owner = it->path();
    const std::string name = owner.filename().string();
    if (name.size() <= kOwnerSuffix.size() || !name.ends_with(kOwnerSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - kOwnerSuffix.size());
    if (!Uuid::try_parse(stem)) continue;
    struct stat st{};
    if (::lstat(owner.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    int fd = lock_dir(owner, false);
    if (fd < 0) continue;  // its process is running
    std::error_code ignored;
    fs::remove_all(parent / stem, ignored);
    fs::remove(owner, ignored);
    ::close(fd);
  }
}

// Makes the directory and its locked companion; the descriptor holding the lock.
Result<int, IoError> make_owned_dir(const fs::path& path) {
  const fs::path staging(path.string() + ".owning");
  if (auto made = make_private_dir(staging); !made.has_value()) return Err(std::move(made).error());
  int fd = lock_dir(staging, true);
  if (fd < 0) {
    IoError e = IoError::last_os_error();
    std::error_code ignored;
    fs::remove(staging, ignored);
    return Err(std::move(e));
  }
  std::error_code ec;
  fs::rename(staging, owner_of(path), ec);
  Result<void, IoError> made = ec ? Result<void, IoError>(Err(IoError::from_error_code(ec))) : make_private_dir(path);
  if (made.has_value()) return fd;
  std::error_code ignored;
  fs::remove(staging, ignored);
  fs::remove(owner_of(path), ignored);
  ::close(fd);
  return Err(std::move(made).error());
}

// Gives up the lock and the companion once the directory is gone.
void release_owner(const fs::path& dir, int fd) {
  if (fd < 0) return;
  std::error_code ignored;
  fs::remove(owner_of(dir), ignored);
  ::close(fd);
}

}  // namespace

TmpFile& TmpFile::operator=(TmpFile&& o) noexcept {
  if (this != &o) {
    TmpFile old(std::move(*this));
    path_ = std::move(o.path_);
  }
  return *this;
}

TmpFile::~TmpFile() {
  if (!path_) return;
  remove_later("remove-tmpfile", std::move(path_), [](const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
  });
}

TmpFolder& TmpFolder::operator=(TmpFolder&& o) noexcept {
  if (this != &o) {
    TmpFolder old(std::move(*this));
    path_ = std::move(o.path_);
  }
  return *this;
}

TmpFolder::~TmpFolder() {
  if (!path_) return;
  remove_later("remove-tmpfolder", std::move(path_), [](const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
  });
}

boost::asio::awaitable<Result<std::shared_ptr<TmpDir>, IoError>> TmpDir::init() {
  fs::path parent("/tmp");
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env != '\0') parent = env;
  // Made absolute once, here: the paths handed out go to tools that run elsewhere or take
  // only absolute paths (the kept ExifTool session), and stay right if the process changes
  // its working directory.
  std::error_code ec;
  if (fs::path absolute = fs::absolute(parent, ec); !ec) parent = std::move(absolute);
  co_return co_await init_in(std::move(parent));
}

boost::asio::awaitable<Result<std::shared_ptr<TmpDir>, IoError>> TmpDir::init_in(
    fs::path parent) {
  fs::path path = parent / Uuid::new_v4().to_string();
  // Temporaries inside a co_await operand are mishandled by g++ 12: keep them named.
  auto mkdir_job = [parent, path] {
    remove_abandoned(parent);
    return make_owned_dir(path);
  };
  Result<int, IoError> made = co_await sync::blocking_io(std::move(mkdir_job));
  if (!made.has_value()) co_return Err(std::move(made).error());
  auto dir = std::shared_ptr<TmpDir>(new TmpDir(std::move(path)));
  dir->owner_fd_ = made.value();
  co_return dir;
}

TmpDir::~TmpDir() {
  if (path_) {
    std::error_code ec;  // removed from outside, or unremovable: nothing to report to
    fs::remove_all(*path_, ec);
    release_owner(*path_, owner_fd_);
  } else if (owner_fd_ >= 0) {
    ::close(owner_fd_);
  }
}

std::shared_ptr<const fs::path> TmpDir::tmp_path(std::optional<std::string_view> ext) const {
  std::string name = Uuid::new_v4().to_string();
  if (ext) name += *ext;
  return std::make_shared<const fs::path>(path() / name);
}

TmpFile TmpDir::tmp_file(std::optional<std::string_view> ext) const {
  return TmpFile(tmp_path(ext));
}

boost::asio::awaitable<Result<TmpFolder, IoError>> TmpDir::tmp_folder() const {
  // The job hands over the folder as its owner: when the wait for it was cancelled, nobody
  // takes the result and the folder is removed with it.
  auto mkdir_job = [p = tmp_path()]() -> Result<TmpFolder, IoError> {
    if (auto made = make_private_dir(*p); !made.has_value()) return Err(std::move(made).error());
    return TmpFolder(p);
  };
  Result<TmpFolder, IoError> made = co_await sync::blocking_io(std::move(mkdir_job));
  co_return made;
}

boost::asio::awaitable<Result<void, IoError>> TmpDir::cleanup(std::shared_ptr<TmpDir> self) {
  if (!self) co_return Result<void, IoError>();
  if (self.use_count() > 1) {
    self.reset();  // the last holder removes the tree
    co_return Result<void, IoError>();
  }
  std::optional<fs::path> path = std::exchange(self->path_, std::nullopt);
  const int owner = std::exchange(self->owner_fd_, -1);
  self.reset();
  if (!path) co_return Result<void, IoError>();
  auto remove_job = [p = std::move(*path), owner]() -> Result<void, IoError> {
    std::error_code ec;
    const auto removed = fs::remove_all(p, ec);
    release_owner(p, owner);
    if (removed == 0 && !ec) return Err(IoError::from_errno(ENOENT));
    if (ec) return Err(IoError::from_error_code(ec));
    return {};
  };
  Result<void, IoError> removed = co_await sync::blocking_io(std::move(remove_job));
  co_return removed;
}

const fs::path& TmpDir::path() const {
  if (!path_) throw std::logic_error("tmp path exists");
  return *path_;
}

std::string TmpDir::log_form() const {
  return path_ ? fmt::format("TmpDir {{ path: Some({:?}) }}", path_->string())
               : std::string("TmpDir { path: None }");
}

}  // namespace vex
