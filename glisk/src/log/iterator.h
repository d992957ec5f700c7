// Log iteration at open: the header scan that orders the valid segments and finds where the
// log was torn, and `LogIter`, which yields the logged items in lsn order.
//
// `next` tells three things apart: an item, the end of the valid log (torn or stale data,
// a missing segment, the recovery tip) and a failure: a real read failure, or damage below
// the durable mark (a torn tail lies above it; bytes below it were durable and must read
// back). Only the end of the valid log lets recovery zero what follows; a failure fails the
// open and touches nothing.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // A write batch begun at or below `durable_through` must show its end record: the log was
  // durable past its start, and that never happens before a batch's end record is durable.
  // `freed`: segments that notes of the log report freed (`RecoveryScan::freed`); nothing
  // when segments missing from the replay go unchecked. `run_noted`: the replayed run is
  // known to keep notes before its first note is read. `from`: the segment the replay
  // begins with, missing ones before the first segment in `segments` included. `run_note`:
  // where the replayed run's first note must be, when the run is known to keep notes.
  // `resumed`: the snapshot's resume point. A run that begins there starts with the stable
  // point just below it and every segment it begins records at least that in its header; a
  // segment at or past it recording less is a copy of an earlier run's torn tail.
  // `run_marks`: where the replayed run began (its first note), when its segments are known
  // to name it; then, and from any run's first note the walk reads on, every segment after
  // the one the replay resumed in must name that run or a later one, or begin one.
  LogIter(LogConfig config, std::optional<Lsn> max_lsn, std::map<Lsn, LogOffset> segments,
          bool skip_corrupted_segments, Lsn durable_through, std::optional<SegmentRuns> freed = std::nullopt,
          bool run_noted = false, std::optional<Lsn> from = std::nullopt, std::optional<Lsn> run_note = std::nullopt,
          std::optional<Lsn> resumed = std::nullopt, std::optional<Lsn> run_marks = std::nullopt)
      : config_(std::move(config)),
        max_lsn_(max_lsn),
        segments_(std::move(segments)),
        skip_corrupted_segments_(skip_corrupted_segments),
        durable_through_(durable_through),
        freed_(std::move(freed)),
        run_noted_(run_noted),
        from_(from),
        run_note_(run_note),
        resumed_(resumed) {
    at_.run_marks = run_marks;
  }

  // The next item; nothing at the end of the valid log; an error on a real read failure.
  Result<std::optional<LogItem>> next();

  std::optional<Lsn> max_lsn() const { return max_lsn_; }
  std::optional<Lsn> cur_lsn() const { return at_.cur_lsn; }
  // Offset of the loaded segment, if one is loaded.
  std::optional<LogOffset> loaded_segment() const {
    return at_.loaded ? std::optional<LogOffset>(at_.offset) : std::nullopt;
  }
  // Segments not loaded yet.
  const std::map<Lsn, LogOffset>& segments() const { return segments_; }

 private:
  // A position in the log. The iterator's own one consumes `segments_` as it loads them; a
  // look-ahead walks a copy that only steps through them (`next_segment`).
  struct Cursor {
    std::optional<Lsn> cur_lsn;
    bool loaded = false;
    std::shared_ptr<const std::vector<std::uint8_t>> buffer;
    LogOffset offset = 0;
    std::map<Lsn, LogOffset>::const_iterator next_segment;
    // The walk went on past a segment that is not there (its slot freed and taken over).
    bool passed_gap = false;
    // Where the run the walk is in began, once known: the segments it begins name it.
    std::optional<Lsn> run_marks;
  };
  // What one step over the log met. A batch record is reported with the cursor still on it.
  struct Step {
    enum class Kind { Item, BatchBegin, BatchEnd, End } kind = Kind::End;
    LogItem item{};
    Lsn begin = 0;  // BatchEnd: the lsn of its begin record
    std::uint64_t total = 0;
  };
  Result<Step> step(Cursor& c, bool look_ahead);
  // Ok(true) loaded, Ok(false) end of the valid log.
  // `expected`: the lsn the log goes on at, once a segment was read.
  Result<bool> read_segment(Cursor& c, bool look_ahead, std::optional<Lsn> expected);
  // Whether the batch begun at `begin`, above the durable point, counts: its end record
  // follows within the valid log.
  Result<bool> batch_is_whole(Lsn begin, Lsn after);
  // The error for bytes below the durable mark that do not read back as the log wrote them.
  Error damaged(LogOffset at, Lsn lsn, std::string_view expected) const;

  LogConfig config_;
  std::optional<Lsn> max_lsn_;
  std::map<Lsn, LogOffset> segments_;
  Cursor at_;
  bool skip_corrupted_segments_;
  Lsn durable_through_;
  // Segments whose slots later segments took over (their notes), and whether the replay has
  // read the note that begins a run.
  std::optional<SegmentRuns> freed_;
  bool run_noted_ = false;
  std::optional<Lsn> from_;
  std::optional<Lsn> run_note_;
  std::optional<Lsn> resumed_;
  // The batch begun at or below the durable point whose end the replay has not met yet: its
  // lsn and file offset.
  std::optional<std::pair<Lsn, LogOffset>> durable_batch_;
};

struct RecoveryScan {
  std::map<Lsn, LogOffset> ordering;
  // Every slot with a valid header: offset -> the lsn it holds; and the file's length.
  std::map<LogOffset, Lsn> headers;
  std::uint64_t file_len = 0;
  Lsn max_header_stable_lsn = 0;
  Lsn first_tip = 0;
  Lsn recovery_tip = -1;
  // Segments that notes of the log report freed, their slots taken over by later ones, and
  // whether a replayed run stopped accounting for them.
  SegmentRuns freed;
  bool unchecked_gaps = false;
  bool run_noted = false;
  // A segment past where the replayed run resumed names where that run began.
  bool run_marked = false;
};

// Scans every segment slot's header, finds the tear, runs the strict first pass and returns
// the replay iterator (from `lsn` rounded down to its segment).
Result<LogIter> start_recovery_scan(Lsn lsn, const LogConfig& config, RecoveryScan* details = nullptr);

}  // namespace glisk
