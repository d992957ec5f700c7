// glisk page cache <-> log seam (namespace glisk::cache). The page cache reaches the write-ahead log only
// through these two interfaces, so it can run over the real log or an in-memory one.
//
//   LogStarter::recover_snapshot / start        open: recovered page states, then the log
//   Log::reserve(pid, kind, item)                a message slot (blob first when large)
//   Reservation::complete / abort / destructor   finish, give back, or leave it Canceled
//   Log::read(lsn, pointer)                      one logged fragment with its header
//   Log::queue_replace_mark / push_link_mark     segment accounting of a swap
//   Log::clean_pop                               the next page to move out of a draining segment
//   Log::roll_iobuf / seal_iobuf_of / flush      sealing, write batches, durability
//   Log::sync_file                               fsync of "db" for the periodic flusher
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/epoch.h"
#include "core/result.h"
#include "core/snapshot_body.h"
#include "core/update.h"
#include "log/cache_info.h"
#include "log/format.h"

namespace glisk::cache {

// A reserved log message. Exactly one of complete, abort or write_batch_manifest
// finishes it; destroying it unfinished writes it as a Canceled message (a failure
// of that is stored as the database's global error by the log).
class Reservation {
 public:
  virtual ~Reservation() = default;
  virtual Lsn lsn() const = 0;
  virtual DiskPointer pointer() const = 0;
  // Bytes the message occupies in the log (header plus body).
  virtual std::uint64_t log_size() const = 0;
  virtual Result<void> complete() = 0;
  virtual Result<void> abort() = 0;
  // Completes a batch manifest with the highest lsn the batch needs stable.
  virtual Result<void> write_batch_manifest(Lsn required) = 0;
};

// One logged message as read back for a page.
struct LogRead {
  enum class Status { Inline, Blob, Canceled, Cap, Corrupted, DanglingBlob, BatchManifest };
  // What the body holds; `Other` for kinds that are never a page fragment.
  enum class Content { Node, Link, Meta, Counter, Free, Other };
  Status status = Status::Corrupted;
  Content content = Content::Other;
  // The message kind's debug name ("InlineNode", "Canceled", ...).
  std::string kind_name;
  PageId pid = 0;
  std::uint64_t segment_number = 0;
  std::vector<std::uint8_t> body;

  bool is_message() const { return status == Status::Inline || status == Status::Blob; }
  void fmt_debug(std::string& out) const {
    out += format("LogRead {{ kind: {}, pid: {}, segment_number: {}, len: {} }}", kind_name, pid, segment_number,
                  body.size());
  }
};

class Log {
 public:
  virtual ~Log() = default;

  // `item` is the update to log (absent for Free); the log decides inline or blob.
  virtual Result<std::unique_ptr<Reservation>> reserve(PageId pid, LogKind kind, const Update* item,
                                                       const Guard& guard) = 0;
  // A message for `pid` that points at the existing blob named by `blob_lsn`.
  virtual Result<std::unique_ptr<Reservation>> reserve_blob_rewrite(PageId pid, Lsn blob_lsn, const Guard& guard) = 0;
  // A batch manifest under BATCH_MANIFEST_PAGE_ID.
  virtual Result<std::unique_ptr<Reservation>> reserve_batch_manifest(const Guard& guard) = 0;

  virtual Result<LogRead> read(PageId pid, Lsn lsn, DiskPointer pointer) = 0;

  // Accounting of a replacement: old fragments are freed, the new one charged.
  virtual Result<void> queue_replace_mark(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                                          const CacheInfo& new_cache_info, const Guard& guard) = 0;
  // Accounting of an appended link fragment (always queued).
  virtual void push_link_mark(PageId pid, const CacheInfo& new_cache_info) = 0;
  virtual std::optional<std::pair<PageId, LogOffset>> clean_pop() = 0;

  // Seals the current IO buffer when it holds claimed bytes; returns their number.
  virtual Result<std::uint64_t> roll_iobuf(const Guard& guard) = 0;
  // Seals the IO buffer that holds `r`, unless its header changed meanwhile.
  virtual Result<void> seal_iobuf_of(const Reservation& r, const Guard& guard) = 0;
  // Makes every reserved lsn durable; returns how far the stable lsn moved.
  virtual Result<std::uint64_t> flush() = 0;
  virtual Lsn highest_reserved_lsn() const = 0;
  // Every lsn at or below it is on disk and synced.
  virtual Lsn stable_lsn() const = 0;
  virtual Result<void> sync_file() = 0;
};

class LogStarter {
 public:
  virtual ~LogStarter() = default;
  virtual Result<Snapshot> recover_snapshot(const RunningConfig& config) = 0;
  virtual Result<std::unique_ptr<Log>> start(const RunningConfig& config, const Snapshot& snapshot) = 0;
};

}  // namespace glisk::cache
