#include "tmp_file/tmp_file.h"

#include <sys/stat.h>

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
  co_return co_await init_in(std::move(parent));
}

boost::asio::awaitable<Result<std::shared_ptr<TmpDir>, IoError>> TmpDir::init_in(
    fs::path parent) {
  fs::path path = parent / Uuid::new_v4().to_string();
  // Temporaries inside a co_await operand are mishandled by g++ 12: keep them named.
  auto mkdir_job = [path] { return make_private_dir(path); };
  Result<void, IoError> made = co_await sync::blocking_io(std::move(mkdir_job));
  if (!made.has_value()) co_return Err(std::move(made).error());
  co_return std::shared_ptr<TmpDir>(new TmpDir(std::move(path)));
}

TmpDir::~TmpDir() {
  if (!path_) return;
  std::error_code ec;  // removed from outside, or unremovable: nothing to report to
  fs::remove_all(*path_, ec);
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
  auto p = tmp_path();
  auto mkdir_job = [p] { return make_private_dir(*p); };
  Result<void, IoError> made = co_await sync::blocking_io(std::move(mkdir_job));
  if (!made.has_value()) co_return Err(std::move(made).error());
  co_return TmpFolder(std::move(p));
}

boost::asio::awaitable<Result<void, IoError>> TmpDir::cleanup(std::shared_ptr<TmpDir> self) {
  if (!self) co_return Result<void, IoError>();
  if (self.use_count() > 1) {
    self.reset();  // the last holder removes the tree
    co_return Result<void, IoError>();
  }
  std::optional<fs::path> path = std::exchange(self->path_, std::nullopt);
  self.reset();
  if (!path) co_return Result<void, IoError>();
  auto remove_job = [p = std::move(*path)]() -> Result<void, IoError> {
    std::error_code ec;
    if (fs::remove_all(p, ec) == 0 && !ec) return Err(IoError::from_errno(ENOENT));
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
