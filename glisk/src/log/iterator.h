// Log iteration at open: the header scan that orders the valid segments and finds where the
// log was torn, and `LogIter`, which yields the logged items in lsn order.
//
// `next` tells three things apart: an item, the end of the valid log (torn or stale data,
// a missing segment, the recovery tip) and a real read failure. Only the end of the valid
// log lets recovery zero what follows; a failure fails the open and touches nothing.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "log/format.h"
#include "log/log_config.h"

namespace glisk {

struct LogItem {
  LogKind kind;
  PageId pid;
  Lsn lsn;
  DiskPointer ptr;
  std::uint64_t length;
};

class LogIter {
 public:
  LogIter(LogConfig config, std::optional<Lsn> max_lsn, std::map<Lsn, LogOffset> segments,
          bool skip_corrupted_segments)
      : config_(std::move(config)),
        max_lsn_(max_lsn),
        segments_(std::move(segments)),
        skip_corrupted_segments_(skip_corrupted_segments) {}

  // The next item; nothing at the end of the valid log; an error on a real read failure.
  Result<std::optional<LogItem>> next();

  std::optional<Lsn> max_lsn() const { return max_lsn_; }
  std::optional<Lsn> cur_lsn() const { return cur_lsn_; }
  // Offset of the loaded segment, if one is loaded.
  std::optional<LogOffset> loaded_segment() const {
    return loaded_ ? std::optional<LogOffset>(loaded_offset_) : std::nullopt;
  }
  // Segments not loaded yet.
  const std::map<Lsn, LogOffset>& segments() const { return segments_; }

 private:
  // Ok(true) loaded, Ok(false) end of the valid log.
  Result<bool> read_segment();

  LogConfig config_;
  std::optional<Lsn> max_lsn_;
  std::optional<Lsn> cur_lsn_;
  std::map<Lsn, LogOffset> segments_;
  bool loaded_ = false;
  std::vector<std::uint8_t> segment_buffer_;
  LogOffset loaded_offset_ = 0;
  bool skip_corrupted_segments_;
};

struct RecoveryScan {
  std::map<Lsn, LogOffset> ordering;
  Lsn max_header_stable_lsn = 0;
  Lsn first_tip = 0;
  Lsn recovery_tip = -1;
};

// Scans every segment slot's header, finds the tear, runs the strict first pass and returns
// the replay iterator (from `lsn` rounded down to its segment).
Result<LogIter> start_recovery_scan(Lsn lsn, const LogConfig& config, RecoveryScan* details = nullptr);

}  // namespace glisk
