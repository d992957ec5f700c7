// Segment accounting: the state of every segment of "db" (Free -> Active -> Inactive ->
// Draining -> Free), where the log writes its next segment, which segments are cleaned,
// when a drained segment may be reused, and when the file shrinks.
//
// The invariant that makes tear detection safe: a segment is deactivated only behind the
// stable lsn carried by a *written* segment header, and a drained segment is freed only after
// the segment holding its latest replacement was deactivated. So no segment at or above the
// recovery scan's first_tip is ever freed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/oneshot.h"
#include "core/pid_set.h"
#include "core/result.h"
#include "core/snapshot_body.h"
#include "core/types.h"
#include "log/cache_info.h"
#include "log/format.h"
#include "log/log_config.h"

namespace glisk {

class Segment {
 public:
  enum class State { Free, Active, Inactive, Draining };

  bool is_free() const { return state_ == State::Free; }
  bool is_active() const { return state_ == State::Active; }
  bool is_inactive() const { return state_ == State::Inactive; }
  bool is_draining() const { return state_ == State::Draining; }
  State state() const { return state_; }

  Lsn lsn() const;
  std::optional<Lsn> previous_lsn() const { return previous_lsn_; }
  std::uint64_t rss() const { return rss_; }
  std::uint64_t max_pids() const { return max_pids_; }
  std::uint64_t replaced_pids() const { return replaced_pids_; }
  Lsn latest_replacement_lsn() const { return latest_replacement_lsn_; }
  std::size_t pid_count() const { return pids_.size(); }
  bool has_pid(PageId pid) const { return pids_.count(pid) != 0; }

  void free_to_active(Lsn new_lsn);
  Result<std::unordered_set<Lsn>> active_to_inactive(Lsn lsn);
  // The ids the segment still holds, in ascending order.
  std::vector<PageId> inactive_to_draining(Lsn lsn);
  Lsn draining_to_free(Lsn lsn);
  void activate_for_recovery(Lsn lsn);
  void insert_pid(PageId pid, Lsn lsn, std::uint64_t size);
  void remove_pid(PageId pid, Lsn replacement_lsn, std::uint64_t size);
  void defer_free_lsn(Lsn lsn);

  void fmt_debug(std::string& out) const;

 private:
  State state_ = State::Free;
  std::optional<Lsn> previous_lsn_;
  Lsn lsn_ = 0;
  std::uint64_t rss_ = 0;
  std::uint64_t deferred_replaced_rss_ = 0;
  PidSet deferred_replaced_pids_;
  PidSet pids_;
  Lsn latest_replacement_lsn_ = 0;
  std::unordered_set<Lsn> can_free_upon_deactivation_;
  std::uint64_t max_pids_ = 0;
  std::uint64_t replaced_pids_ = 0;
};

// Pages still to be moved out of draining segments, lowest segment first. A segment's ids
// are kept in one sorted array and handed out from its front: a segment starts draining
// with thousands of ids, which a node-based set would allocate one by one.
class CleanQueue {
 public:
  // `pids` ascending.
  void add(LogOffset offset, std::vector<PageId> pids);
  // The lowest segment's smallest pid; nothing (once) when that segment's set is empty.
  std::optional<std::pair<PageId, LogOffset>> pop();
  void remove(LogOffset offset);
  std::size_t segments() const;

 private:
  struct Pending {
    std::vector<PageId> pids;
    std::size_t next = 0;  // the first id not handed out yet
  };
  mutable std::mutex mu_;
  std::map<LogOffset, Pending> map_;
};

class SegmentAccountant {
 public:
  static Result<std::unique_ptr<SegmentAccountant>> start(LogConfig config, const Snapshot& snapshot,
                                                          std::shared_ptr<CleanQueue> to_clean);
  SegmentAccountant(LogConfig config, std::shared_ptr<CleanQueue> to_clean)
      : config_(std::move(config)), to_clean_(std::move(to_clean)), taken_over_(config_.segment_size) {}
  // Waits for queued truncations: none may touch the file once the accountant is gone.
  ~SegmentAccountant() { (void)wait_for_truncations(); }
  SegmentAccountant(const SegmentAccountant&) = delete;
  SegmentAccountant& operator=(const SegmentAccountant&) = delete;

  // The slot for the segment at `lsn`. `taken_over` gets every segment of this run whose slot
  // was taken over so far, this one's included, which the new segment's first messages name
  // (see log/format.h).
  Result<LogOffset> next(Lsn lsn, SegmentRuns* taken_over = nullptr);
  Result<void> stabilize(Lsn stable_lsn);
  // Removes the blob files of replaced fragments whose replacement is at or below the
  // log's stable lsn: recovery reaches the replacement, so nothing needs them again.
  void remove_replaced_blobs(Lsn stable_lsn);
  std::size_t pending_blob_removals() const { return replaced_blobs_.size(); }
  void mark_link(PageId pid, const CacheInfo& info);
  Result<void> mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_infos, const CacheInfo& new_info);
  Result<void> possibly_clean_or_free_segment(std::size_t idx, Lsn lsn);
  Result<void> free_segment(LogOffset offset);

  const std::vector<Segment>& segments() const { return segments_; }
  const std::set<LogOffset>& free_list() const { return free_; }
  LogOffset tip() const { return tip_; }
  Lsn max_stabilized_lsn() const { return max_stabilized_lsn_; }
  const std::map<Lsn, LogOffset>& ordering() const { return ordering_; }
  // Waits for every queued truncation; the first failure is returned.
  Result<void> wait_for_truncations();

 private:
  Segment& grow(std::size_t idx);
  std::size_t index_of(LogOffset offset) const { return static_cast<std::size_t>(offset / config_.segment_size); }
  Lsn segment_lsn(Lsn lsn) const { return lsn - lsn % static_cast<Lsn>(config_.segment_size); }

  LogConfig config_;
  std::shared_ptr<CleanQueue> to_clean_;
  std::vector<Segment> segments_;
  std::set<LogOffset> free_;
  LogOffset tip_ = 0;
  Lsn max_stabilized_lsn_ = -1;
  // Where this run's log began (none for an accountant not started from a snapshot): a
  // segment from here up freed during the run keeps its slot in the file until a later
  // segment takes it over; every segment begun from then on names it, so that recovery can
  // tell a freed segment's absence from a lost one's.
  Lsn run_start_ = INT64_MAX;
  SegmentRuns taken_over_;
  std::multimap<Lsn, Lsn> replaced_blobs_;  // replacement lsn -> blob lsn no longer needed after it
  std::map<Lsn, LogOffset> ordering_;
  std::map<LogOffset, OneShot<Result<void>>> pending_truncations_;
};

}  // namespace glisk
