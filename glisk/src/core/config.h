// glisk engine configuration and database directory.
//   Config cfg = Config::new_config().path("dir").cache_capacity(64 << 20);
//   GLISK_TRY_ASSIGN(RunningConfig rc, cfg.open_running());   // validate, cap, conf, lock "db"
// `Config` is a shared handle on one `Inner` record; `RunningConfig` adds the
// open, locked "db" file and gives the global error slot (first fatal storage
// error of the database: set once, read as a copy, reset at page-cache start).
// Also: the settings file "conf", `sys_limits::memory_limit`, the temporary path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/epoch.h"
#include "core/file.h"
#include "core/result.h"

namespace glisk {

enum class Mode : std::uint8_t { LowSpace = 0, HighThroughput = 1 };

// The first fatal storage error of a database, shared by every copy of its record.
class GlobalErrorSlot {
 public:
  GlobalErrorSlot() = default;
  GlobalErrorSlot(const GlobalErrorSlot&) = delete;
  ~GlobalErrorSlot() { delete slot_.load(); }

  bool has_error() const { return slot_.load(std::memory_order_acquire) != nullptr; }
  // A copy of the stored error, if any. The caller holds an epoch guard.
  Result<void> get() const;
  // Stores `e` when the slot is empty; a later error is dropped.
  void set(Error e);
  void reset(const Guard& guard);
  const void* raw() const { return slot_.load(); }

 private:
  std::atomic<Error*> slot_{nullptr};
};

// Owns a temporary database directory; removes it when the last holder goes.
class TemporaryDir {
 public:
  explicit TemporaryDir(std::filesystem::path p) : path_(std::move(p)) {}
  ~TemporaryDir();

 private:
  std::filesystem::path path_;
};

struct Inner {
  std::uint64_t cache_capacity = 1024ULL * 1024 * 1024;
  std::optional<std::uint64_t> flush_every_ms = 500;
  std::uint64_t segment_size = 512 * 1024;
  std::filesystem::path path = "default.glisk";
  bool create_new = false;
  Mode mode = Mode::LowSpace;
  bool temporary = false;
  bool use_compression = false;
  std::int32_t compression_factor = 5;
  bool print_profile_on_drop = false;
  std::uint64_t idgen_persist_interval = 1'000'000;
  std::pair<std::uint64_t, std::uint64_t> version;
  std::filesystem::path tmp_path;
  std::shared_ptr<GlobalErrorSlot> global_error;
  // Set when the record is first used with `temporary`; shared by copies.
  mutable std::shared_ptr<TemporaryDir> temp_dir;

  Inner();
  void fmt_debug(std::string& out) const;
};

std::pair<std::uint64_t, std::uint64_t> engine_version();
inline constexpr const char* ENGINE_VERSION_TEXT = "0.36.0";
// The oldest format this engine still reads (same major version). A database of an older
// minor version within that range opens, and its settings file is upgraded to ours: from
// then on its log holds records that engine cannot read, and it refuses the file.
inline constexpr std::uint64_t OLDEST_READABLE_MINOR = 34;

class RunningConfig;

// What opening an existing database does to its folder only once recovery has accepted it.
struct DeferredDirectoryWork {
  bool blobs = false;  // create the missing "blobs" directory
  bool conf = false;   // write the missing or short "conf"
  // The "conf" as it was before an upgrade relabelled it, to put back if the open fails.
  std::optional<std::vector<std::uint8_t>> upgraded_from;
};

class Config {
 public:
  Config();
  static Config new_config() { return Config(); }

  // Builders. `path` changes the record in place; `cache_capacity` copies a
  // shared record first (logging that it was already shared).
  Config& path(std::filesystem::path p);
  Config& cache_capacity(std::uint64_t bytes);
  Config& flush_every_ms(std::optional<std::uint64_t> ms);
  Config& segment_size(std::uint64_t bytes);
  Config& create_new(bool v);
  Config& temporary(bool v);
  Config& use_compression(bool v);
  Config& compression_factor(std::int32_t v);
  Config& idgen_persist_interval(std::uint64_t v);
  Config& mode(Mode m);
  // The format label; opening refuses any but the engine's own.
  Config& version(std::uint64_t major, std::uint64_t minor);

  const Inner& inner() const { return *inner_; }
  const Inner* operator->() const { return inner_.get(); }
  long use_count() const { return inner_.use_count(); }

  Result<void> validate() const;
  std::filesystem::path get_path() const;
  std::filesystem::path blob_path(std::int64_t id) const;

  // Validates, caps the cache capacity, prepares the directory and locks "db".
  Result<RunningConfig> open_running() const;
  // open_running, then hands the RunningConfig to the database start.
  template <class Start>
  auto open(Start&& start) const -> decltype(start(std::declval<RunningConfig>()));

  // Prepares the directory, checks "conf", opens and locks "db". A new database gets its
  // "blobs" and "conf" at once; for an existing one, what is missing is left in `later` for
  // `RunningConfig::complete_directory`, so that an open that is refused changes nothing.
  Result<File> open_file(DeferredDirectoryWork* later = nullptr) const;
  // After a refused open: puts back the "conf" an upgrade had rewritten.
  void undo_directory_work(const DeferredDirectoryWork& work) const;

  void fmt_debug(std::string& out) const;

 private:
  Inner& make_mut();
  std::shared_ptr<Inner> inner_;
};

class RunningConfig {
 public:
  RunningConfig(Config inner, std::shared_ptr<File> file,
                std::shared_ptr<DeferredDirectoryWork> deferred = std::make_shared<DeferredDirectoryWork>())
      : inner_(std::move(inner)), file_(std::move(file)), deferred_(std::move(deferred)) {}

  const Config& config() const { return inner_; }
  const Inner* operator->() const { return &inner_.inner(); }
  const std::shared_ptr<File>& file() const { return file_; }
  std::filesystem::path get_path() const { return inner_.get_path(); }
  std::filesystem::path blob_path(std::int64_t id) const { return inner_.blob_path(id); }

  Result<std::vector<std::filesystem::path>> get_snapshot_files() const;
  // Does what the open left for after recovery (`DeferredDirectoryWork`); idempotent.
  Result<void> complete_directory() const;
  const std::shared_ptr<DeferredDirectoryWork>& deferred() const { return deferred_; }

  Result<void> global_error() const { return inner_->global_error->get(); }
  void set_global_error(Error e) const { inner_->global_error->set(std::move(e)); }
  void reset_global_error(const Guard& guard) const { inner_->global_error->reset(guard); }

  void fmt_debug(std::string& out) const;

 private:
  Config inner_;
  std::shared_ptr<File> file_;
  std::shared_ptr<DeferredDirectoryWork> deferred_;
};

template <class Start>
auto Config::open(Start&& start) const -> decltype(start(std::declval<RunningConfig>())) {
  auto rc = open_running();
  if (!rc) return std::move(rc).error();
  std::shared_ptr<DeferredDirectoryWork> work = rc->deferred();
  auto started = start(std::move(rc).value());
  if (!started) undo_directory_work(*work);
  return started;
}

struct Settings {
  std::uint64_t segment_size;
  bool use_compression;
  std::uint64_t major;
  std::uint64_t minor;
  // Where in the text each value begins, for naming it in a refusal.
  std::size_t segment_size_at = 0;
  std::size_t use_compression_at = 0;
  std::size_t version_at = 0;
};

// The "conf" text (without its checksum) for a record.
std::string settings_text(const Inner& inner);
Result<Settings> read_settings_file(std::string_view text);
Result<void> write_settings_file(const Inner& inner, const std::filesystem::path& conf);

namespace sys_limits {
std::uint64_t memory_limit();
// The probe with an explicit control-group file (for tests).
std::uint64_t memory_limit_from(const std::filesystem::path& cgroup_file);
}  // namespace sys_limits

// "/dev/shm/pagecache.tmp." followed by a fresh salt.
std::filesystem::path make_tmp_path();

}  // namespace glisk
