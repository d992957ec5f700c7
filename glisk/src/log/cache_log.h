// The log as the page cache sees it: adapts `Log` and recovery to the page cache's log seam.
#pragma once

#include <memory>

#include "cache/log_port.h"
#include "log/log.h"

namespace glisk {

// The log settings of an open database.
LogConfig log_config_of(const RunningConfig& config);

// Holds no state: both calls derive a fresh LogConfig from the settings they are given. Call
// recover_snapshot first, since start needs a snapshot to continue from.
class CacheLogStarter final : public cache::LogStarter {
 public:
  Result<Snapshot> recover_snapshot(const RunningConfig& config) override;
  Result<std::unique_ptr<cache::Log>> start(const RunningConfig& config, const Snapshot& snapshot) override;
};

// Owns the running Log and forwards to it. The Guard arguments are part of the interface; this
// class does not use them.
class CacheLog final : public cache::Log {
 public:
  // `log` must not be null, because the methods dereference it without a check.
  explicit CacheLog(std::unique_ptr<glisk::Log> log) : log_(std::move(log)) {}

  Result<std::unique_ptr<cache::Reservation>> reserve(PageId pid, LogKind kind, const Update* item,
                                                      const Guard& guard) override;
  // Logs a page's existing blob again by its lsn, without its data.
  Result<std::unique_ptr<cache::Reservation>> reserve_blob_rewrite(PageId pid, Lsn blob_lsn, const Guard& guard) override;
  Result<std::unique_ptr<cache::Reservation>> reserve_batch_manifest(const Guard& guard) override;
  Result<cache::LogRead> read(PageId pid, Lsn lsn, DiskPointer pointer) override;
  Result<void> queue_replace_mark(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                                  const CacheInfo& new_cache_info, const Guard& guard) override;
  void push_link_mark(PageId pid, const CacheInfo& new_cache_info) override;
  // Returns nothing when no page is waiting to be cleaned.
  std::optional<std::pair<PageId, LogOffset>> clean_pop() override;
  Result<std::uint64_t> roll_iobuf(const Guard& guard) override;
  Result<void> seal_iobuf_of(const cache::Reservation& r, const Guard& guard) override;
  Result<std::uint64_t> flush() override;
  Lsn highest_reserved_lsn() const override;
  Lsn stable_lsn() const override;
  Result<void> sync_file() override;

  // Gives direct access to the log; the reference is valid only while this object lives.
  glisk::Log& log() { return *log_; }

 private:
  std::unique_ptr<glisk::Log> log_;
};

}  // namespace glisk
