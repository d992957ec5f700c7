/*
 * Moves each slot of the log file through its states and picks the slot the log writes next.
 * `SegmentAccountant::next` activates a slot, `mark_link` and `mark_replace` add and take away
 * page bytes as messages land, and `stabilize` deactivates segments that lie far enough behind the
 * stable lsn. `possibly_clean_or_free_segment` then starts draining a sparse segment, and its page
 * ids go to the shared `CleanQueue`, which has a mutex of its own. Once those pages have been
 * rewritten elsewhere, `free_segment` puts the slot on the free list or cuts it off the file.
 * `ordering_` ties this together by mapping a segment's base lsn to its slot, so it has to change
 * along with the segment states.
 */
#include "log/segment.h"

#include <algorithm>

#include "core/fatal.h"
#include "core/logging.h"
#include <system_error>
#include <thread>
#include "log/blob_io.h"

namespace glisk {
namespace {
constexpr const char* kTarget = "glisk::pagecache::segment";

// The counters are unsigned, so taking away more bytes than were added would wrap to a huge value
// and make a nearly empty segment look full. The assertion stops at the first such mismatch.
std::uint64_t checked_sub(std::uint64_t a, std::uint64_t b) {
  GLISK_ASSERT(a >= b, "called `Option::unwrap()` on a `None` value");
  return a - b;
}
}  // namespace

void Segment::fmt_debug(std::string& out) const {
  switch (state_) {
    case State::Free: out += format("Free(Free { previous_lsn: {:?} })", previous_lsn_); break;
    case State::Active:
      out += format("Active(Active { lsn: {}, rss: {}, deferred_replaced_rss: {}, pids: {}, latest_replacement_lsn: {} })",
                    lsn_, rss_, deferred_replaced_rss_, pids_.size(), latest_replacement_lsn_);
      break;
    case State::Inactive:
      out += format("Inactive(Inactive { lsn: {}, rss: {}, pids: {}, max_pids: {}, replaced_pids: {}, latest_replacement_lsn: {} })",
                    lsn_, rss_, pids_.size(), max_pids_, replaced_pids_, latest_replacement_lsn_);
      break;
    case State::Draining:
      out += format("Draining(Draining { lsn: {}, max_pids: {}, replaced_pids: {}, latest_replacement_lsn: {} })", lsn_,
                    max_pids_, replaced_pids_, latest_replacement_lsn_);
      break;
  }
}

// A reset segment has `lsn_` 0, which is also the valid base of the log's first segment, so a Free
// segment must not be asked.
Lsn Segment::lsn() const {
  GLISK_ASSERT(state_ != State::Free, "called lsn on Segment::Free");
  return lsn_;
}

// Starts from a blank segment, which also forgets `previous_lsn_`. Whoever needs the lsn the slot
// held before must read it first, as `next` does.
void Segment::free_to_active(Lsn new_lsn) {
  GLISK_TRACE(kTarget, "setting Segment to Active with new lsn {}", new_lsn);
  GLISK_ASSERT(is_free(), "assertion failed: self.is_free()");
  *this = Segment{};
  state_ = State::Active;
  lsn_ = new_lsn;
}

// Settles what was put off while the segment was Active and returns the lsns of the segments whose
// freeing waited for this one. The caller has to free them, since the list is emptied here. `lsn`
// is only checked, not stored.
Result<std::unordered_set<Lsn>> Segment::active_to_inactive(Lsn lsn) {
  GLISK_TRACE(kTarget, "setting Segment with lsn {} to Inactive", lsn_);
  if (!is_active()) GLISK_FATAL("called active_to_inactive on {:?}", *this);
  GLISK_ASSERT(lsn >= lsn_, "assertion failed: lsn >= active.lsn");
  rss_ = checked_sub(rss_, deferred_replaced_rss_);
  // Taken before the replaced ids are erased, because the segment is done when `replaced_pids_`
  // reaches this number. With 10 ids of which 3 were replaced, `max_pids_` is 10, `replaced_pids_`
  // starts at 3 and 7 ids stay in the set.
  max_pids_ = pids_.size();
  deferred_replaced_pids_.for_each([&](PageId p) { pids_.erase(p); });
  replaced_pids_ = deferred_replaced_pids_.size();
  deferred_replaced_pids_.clear();
  deferred_replaced_rss_ = 0;
  state_ = State::Inactive;
  auto out = std::move(can_free_upon_deactivation_);
  // A moved-from set is valid but its content is unspecified, so it is emptied explicitly.
  can_free_upon_deactivation_.clear();
  return out;
}

// Hands the remaining ids over for cleaning. `max_pids_` and `replaced_pids_` stay as they are,
// since from here on they alone tell when the last page has left. The sort gives `CleanQueue::add`
// the ascending order it expects.
std::vector<PageId> Segment::inactive_to_draining(Lsn lsn) {
  GLISK_TRACE(kTarget, "setting Segment with lsn {} to Draining", lsn_);
  if (!is_inactive()) GLISK_FATAL("called inactive_to_draining on {:?}", *this);
  GLISK_ASSERT(lsn >= lsn_, "assertion failed: lsn >= inactive.lsn");
  std::vector<PageId> out;
  out.reserve(pids_.size());
  pids_.for_each([&](PageId p) { out.push_back(p); });
  std::sort(out.begin(), out.end());
  pids_.clear();
  rss_ = 0;
  state_ = State::Draining;
  return out;
}

// Returns the base lsn of the latest segment that holds a replacement for a page from here, which
// decides whether the slot may be reused yet. Both lsns are copied out before the reset wipes
// them, and the segment's own one lives on as `previous_lsn_`.
Lsn Segment::draining_to_free(Lsn lsn) {
  GLISK_TRACE(kTarget, "setting Segment with lsn {} to Free", lsn_);
  if (!is_draining()) GLISK_FATAL("called draining_to_free on {:?}", *this);
  GLISK_ASSERT(lsn >= lsn_, "assertion failed: lsn >= old_lsn");
  Lsn latest = latest_replacement_lsn_;
  Lsn old = lsn_;
  *this = Segment{};
  previous_lsn_ = old;
  return latest;
}

// Does nothing on a segment that is already in use, so recovery can call it for each fragment it
// finds in a slot. A fragment with a different base lsn is caught by the `insert_pid` that
// follows.
void Segment::activate_for_recovery(Lsn lsn) {
  if (!is_free()) return;
  GLISK_TRACE(kTarget, "(snapshot) recovering segment with base lsn {}", lsn);
  free_to_active(lsn);
}

void Segment::insert_pid(PageId pid, Lsn lsn, std::uint64_t size) {
  if (!is_active()) GLISK_FATAL("called insert_pid on {:?}", *this);
  if (lsn != lsn_) {
    GLISK_FATAL("assertion `left == right` failed: insert_pid specified lsn {} for pid {} in segment {:?}", lsn, pid,
                *this);
  }
  // The id goes into a set but the size is added each time: fragments of 100 and 50 bytes of one
  // page count as one id and 150 bytes.
  pids_.insert(pid);
  rss_ += size;
}

// `replacement_lsn` is the base lsn of the segment holding the new message, not the message's own
// lsn. If it equals `lsn_`, the page still lives in this segment: its old bytes go, but the page
// does not count as replaced. The caller must make one call per page and segment for a
// replacement, because each call can raise `replaced_pids_` by one.
void Segment::remove_pid(PageId pid, Lsn replacement_lsn, std::uint64_t size) {
  GLISK_TRACE(kTarget, "removing pid {} at lsn {} from segment {:?}", pid, replacement_lsn, *this);
  switch (state_) {
    case State::Free: GLISK_FATAL("called remove pid {} on Segment::Free", pid);
    case State::Active:
      GLISK_ASSERT(lsn_ <= replacement_lsn, "assertion failed: active.lsn <= replacement_lsn");
      // An Active segment may still receive messages, so ids and bytes are only noted here and
      // `active_to_inactive` applies them.
      if (replacement_lsn != lsn_) deferred_replaced_pids_.insert(pid);
      deferred_replaced_rss_ += size;
      break;
    case State::Inactive:
      GLISK_ASSERT(lsn_ <= replacement_lsn, "assertion failed: *lsn <= replacement_lsn");
      if (replacement_lsn != lsn_) {
        pids_.erase(pid);
        ++replaced_pids_;
      }
      rss_ = checked_sub(rss_, size);
      break;
    case State::Draining:
      GLISK_ASSERT(lsn_ <= replacement_lsn, "assertion failed: *lsn <= replacement_lsn");
      // The ids and `rss_` were already cleared when draining began, so only the count is left to
      // keep.
      if (replacement_lsn != lsn_) ++replaced_pids_;
      break;
  }
  latest_replacement_lsn_ = std::max(latest_replacement_lsn_, replacement_lsn);
}


// `lsn` names an already emptied segment that waits for this one; `stabilize` frees it when this
// one is deactivated.
void Segment::defer_free_lsn(Lsn lsn) {
  if (!is_active()) GLISK_FATAL("called defer_free_lsn on segment {:?}", *this);
  can_free_upon_deactivation_.insert(lsn);
}

void CleanQueue::add(LogOffset offset, std::vector<PageId> pids) {
  std::lock_guard lk(mu_);
  auto [it, inserted] = map_.emplace(offset, Pending{std::move(pids), 0});
  GLISK_ASSERT(inserted, "assertion failed: prev.is_none()");
}

// An empty result does not mean an empty queue, since it also marks the end of one segment. With
// ids 3 and 5 at offset 0 and id 4 at offset 8192, the calls give 3, 5, nothing, 4, nothing. The
// exhausted entry is erased on the way, so the next call moves on to the next segment.
std::optional<std::pair<PageId, LogOffset>> CleanQueue::pop() {
  std::lock_guard lk(mu_);
  if (map_.empty()) return std::nullopt;
  auto it = map_.begin();
  Pending& pending = it->second;
  if (pending.next == pending.pids.size()) {
    map_.erase(it);
    return std::nullopt;
  }
  return std::pair{pending.pids[pending.next++], it->first};
}

// An offset that is not queued is ignored, so `free_segment` can call this for segments that never
// went through cleaning.
void CleanQueue::remove(LogOffset offset) {
  std::lock_guard lk(mu_);
  map_.erase(offset);
}

std::size_t CleanQueue::segments() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

// New slots start out Free. Resizing may move the vector, so a `Segment&` obtained earlier must
// not be used after a call that can grow it.
Segment& SegmentAccountant::grow(std::size_t idx) {
  if (idx >= segments_.size()) segments_.resize(idx + 1);
  return segments_[idx];
}

Result<LogOffset> SegmentAccountant::next(Lsn lsn, SegmentRuns* taken_over) {
  const auto ss = static_cast<Lsn>(config_.segment_size);
  if (lsn % ss != 0) GLISK_FATAL("assertion `left == right` failed: unaligned Lsn provided to next!");
  GLISK_TRACE(kTarget, "evaluating free list {:?} in SA::next", std::vector<LogOffset>(free_.begin(), free_.end()));
  // Taking a slot over that held a segment of this run adds that segment to what every later
  // segment's notes name. The notes name them all, so that recovery checks every segment the
  // run may be missing: a slot whose segment would add a stretch the notes have no room for
  // waits (its segment stays in place, freed) until a neighbour's takeover lets it join one,
  // and the file grows meanwhile.
  auto counted = [&](LogOffset slot) -> std::optional<Lsn> {
    // Gives the lsn of the segment the slot held before, if that segment belongs to this run. A
    // slot without one, or with one from before `run_start_`, costs no room in the notes.
    auto prev = segments_[index_of(slot)].previous_lsn();
    if (prev && *prev >= run_start_) return prev;
    return std::nullopt;
  };
  const bool room = segment_runs_fit(taken_over_.runs().size() + 1, config_.segment_size);
  auto reusable = free_.begin();
  // Runs only when one more stretch might not fit. It then walks up from the lowest free slot to
  // the first one that adds no stretch; otherwise the lowest slot is taken straight away.
  while (reusable != free_.end() && !room) {
    auto prev = counted(*reusable);
    if (!prev || taken_over_.joins(*prev)) break;
    ++reusable;
  }
  LogOffset offset;
  if (reusable != free_.end()) {
    offset = *reusable;
    free_.erase(reusable);
    // Must come before `free_to_active` below, which erases the lsn that `counted` reads.
    if (auto prev = counted(offset)) taken_over_.add(*prev);
  } else {
    // A truncation to `tip_` or beyond that is still running could cut off the segment about to be
    // written there, so it has to finish first. On failure `tip_` has not moved yet and the entry
    // is already gone, so a later call does not wait on it again.
    while (!pending_truncations_.empty() && std::prev(pending_truncations_.end())->first >= tip_) {
      auto it = pending_truncations_.lower_bound(tip_);
      auto shot = std::move(it->second);
      pending_truncations_.erase(it);
      auto r = std::move(shot).wait();
      GLISK_ASSERT(r.has_value(), "called `Option::unwrap()` on a `None` value");
      if (r->is_err()) {
        GLISK_ERROR(kTarget, "failed to shrink file: {:?}", r->error());
        return std::move(*r).error();
      }
    }
    offset = tip_;
    tip_ += config_.segment_size;
    GLISK_TRACE(kTarget, "advancing file tip from {} to {}", offset, tip_);
  }
  if (taken_over) *taken_over = taken_over_;
  grow(index_of(offset)).free_to_active(lsn);
  ordering_[lsn] = offset;
  GLISK_DEBUG(kTarget, "segment accountant returning offset: {} for lsn {} on deck: {:?}", offset, lsn,
              std::vector<LogOffset>(free_.begin(), free_.end()));
  if (lsn < static_cast<Lsn>(offset)) GLISK_FATAL("lsn {} should always be greater than or equal to lid {}", lsn, offset);
  return offset;
}

// The segment's base lsn is worked out from the message: with 1000-byte segments, lsn 2500 belongs
// to 2000. If the slot now holds another segment, the bytes would be charged to the wrong one,
// hence the fatal check.
void SegmentAccountant::mark_link(PageId pid, const CacheInfo& info) {
  GLISK_TRACE(kTarget, "mark_link pid {} at cache info {:?}", pid, info);
  Segment& seg = grow(index_of(info.pointer.lid()));
  Lsn expected = segment_lsn(info.lsn);
  Lsn actual = seg.lsn();
  if (actual != expected) {
    GLISK_FATAL(
        "assertion `left == right` failed: segment somehow got reused by the time a link was marked on it. expected lsn: {} actual: {}",
        expected, actual);
  }
  seg.insert_pid(pid, expected, info.log_size);
}

// Charges the new location before taking the old ones away. `mark_link` thereby also makes sure
// that the segment receiving the replacement is still Active.
Result<void> SegmentAccountant::mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_infos,
                                             const CacheInfo& new_info) {
  mark_link(pid, new_info);
  Lsn seg_lsn = segment_lsn(lsn);
  GLISK_TRACE(kTarget, "mark_replace pid {} from cache infos {:?} to cache info {:?} with lsn {}", pid, old_infos,
              new_info, seg_lsn);
  std::size_t new_idx = index_of(new_info.pointer.lid());
  grow(new_idx);
  // A cleaning rewrite of a page kept as one blob logs a new message naming the same blob
  // file: that blob stays. Every other replaced blob goes once the replacement is stable.
  std::optional<Lsn> kept;
  // Stays empty for an inline replacement. An empty optional equals no blob lsn, so then each old
  // blob is queued for removal.
  if (new_info.pointer.is_blob()) kept = new_info.pointer.blob_lsn();
  // The replaced bytes per segment, in the order the segments first appear: a page has a
  // few fragments, so a short list searched in place serves.
  using Share = std::pair<std::size_t, std::uint64_t>;
  Share on_stack[16];
  std::vector<Share> on_heap;
  Share* sizes = on_stack;
  // A fragment adds at most one share, so the number of fragments bounds the list. `on_heap` gets
  // its full size here and is not resized later, which keeps `sizes` valid.
  if (old_infos.size() > std::size(on_stack)) {
    on_heap.resize(old_infos.size());
    sizes = on_heap.data();
  }
  std::size_t count = 0;
  for (const CacheInfo& old : old_infos) {
    if (old.pointer.is_blob() && old.pointer.blob_lsn() != kept) {
      GLISK_TRACE(kTarget, "queueing blob removal for {:?} once lsn {} is stable", old.pointer, lsn);
      replaced_blobs_.emplace(lsn, old.pointer.blob_lsn());
    }
    std::size_t idx = index_of(old.pointer.lid());
    grow(idx);
    Share* end = sizes + count;
    Share* at = std::find_if(sizes, end, [&](const Share& e) { return e.first == idx; });
    if (at == end) {
      sizes[count++] = Share{idx, old.log_size};
    } else {
      at->second += old.log_size;
    }
  }
  // Fragments of 100 bytes in slot 2, 40 in slot 5 and 60 in slot 2 become the shares (2, 160) and
  // (5, 40). Calling `remove_pid` per fragment instead would count the page twice in slot 2, and
  // that slot could be freed while it still holds other pages.
  for (std::size_t i = 0; i < count; ++i) {
    auto [idx, size] = sizes[i];
    segments_[idx].remove_pid(pid, seg_lsn, size);
    GLISK_TRY(possibly_clean_or_free_segment(idx, new_info.lsn));
  }
  return ok();
}

// Both steps can happen in one call: a sparse Inactive segment starts draining and, if all its
// pages were already replaced, is emptied at once. The segment at `idx` must not be Free.
Result<void> SegmentAccountant::possibly_clean_or_free_segment(std::size_t idx, Lsn lsn) {
  GLISK_ASSERT(idx < segments_.size(), "index out of bounds: the len is {} but the index is {}", segments_.size(), idx);
  LogOffset offset = idx * config_.segment_size;
  Segment& seg = segments_[idx];
  // The integer division rounds down. With 8192-byte segments, 4177 live bytes give 50 and start
  // draining, while 4178 give 51 and do not.
  if (seg.is_inactive() && seg.rss() * 100 / config_.segment_size < 51) {
    GLISK_TRACE(kTarget, "SA inserting {} into to_clean from possibly_clean_or_free_segment", offset);
    to_clean_->add(offset, seg.inactive_to_draining(lsn));
  }
  if (seg.is_free()) GLISK_FATAL("called lsn on Segment::Free");
  if (!seg.is_draining() || seg.replaced_pids() != seg.max_pids()) return ok();

  // Read first, because `lsn()` asserts once the segment is Free.
  Lsn seg_lsn = seg.lsn();
  Lsn replacement = seg.draining_to_free(seg_lsn);
  auto it = ordering_.find(replacement);
  // No entry means that the segment with the latest replacement has itself been freed since, so
  // there is nothing to wait for.
  if (it == ordering_.end()) return free_segment(offset);
  // `seg` may dangle after this `grow` and is not used again.
  Segment& holder = grow(index_of(it->second));
  if (!holder.is_active()) {
    GLISK_ASSERT(replacement <= max_stabilized_lsn_, "assertion failed: replacement_lsn <= self.max_stabilized_lsn");
    return free_segment(offset);
  }
  GLISK_TRACE(kTarget, "deferring free of segment {} in possibly_clean_or_free_segment", offset);
  // The segment is now Free by state but not yet in `free_`, so `next` cannot hand its slot out.
  // Its `ordering_` entry also stays, since `stabilize` looks the slot up there by this lsn.
  holder.defer_free_lsn(seg_lsn);
  return ok();
}

void SegmentAccountant::remove_replaced_blobs(Lsn stable_lsn) {
  // `upper_bound` includes a replacement exactly at the stable lsn: with replacements at 100, 200
  // and 300 and a stable lsn of 200, the first two blobs go.
  auto end = replaced_blobs_.upper_bound(stable_lsn);
  for (auto it = replaced_blobs_.begin(); it != end; ++it) {
    GLISK_TRACE(kTarget, "removing blob {} replaced at stable lsn {}", it->second, it->first);
    remove_blob_file(it->second, config_);
  }
  replaced_blobs_.erase(replaced_blobs_.begin(), end);
}

// Deactivates segments up to the one before the segment that contains `stable_lsn`. With 1000-byte
// segments, 3500 normalizes to 2000, so the segment at 3000 stays Active. 1200 normalizes to 0 and
// deactivates the first segment; 500 gives -1000, which is below the initial -1, and the call
// returns early.
Result<void> SegmentAccountant::stabilize(Lsn stable_lsn) {
  const auto ss = static_cast<Lsn>(config_.segment_size);
  // Signed division: a stable lsn in the first segment gives a negative value.
  Lsn normalized = ss * (stable_lsn / ss - 1);
  GLISK_TRACE(kTarget, "stabilize({}), normalized: {}, last: {}", stable_lsn, normalized, max_stabilized_lsn_);
  if (max_stabilized_lsn_ >= normalized) {
    GLISK_TRACE(kTarget, "expected stabilization lsn {} to be greater than the previous value of {}", normalized,
                max_stabilized_lsn_);
    return ok();
  }
  // The lsns are copied out because freeing segments in the loop below erases entries from
  // `ordering_`, which could invalidate an iterator over it.
  std::vector<Lsn> lsns;
  for (auto it = ordering_.upper_bound(max_stabilized_lsn_); it != ordering_.end() && it->first <= normalized; ++it) {
    lsns.push_back(it->first);
  }
  for (Lsn lsn : lsns) {
    // Advanced per segment, so a failure part-way leaves the rest for the next call.
    max_stabilized_lsn_ = std::max(max_stabilized_lsn_, lsn);
    auto it = ordering_.find(lsn);
    GLISK_ASSERT(it != ordering_.end(), "no entry found for key");
    LogOffset offset = it->second;
    std::size_t idx = index_of(offset);
    grow(idx);
    GLISK_TRACE(kTarget, "deactivating segment with lid {} lsn {}: {:?}", offset, lsn, segments_[idx]);
    if (segments_[idx].is_active()) {
      GLISK_TRY_ASSIGN(auto deferred, segments_[idx].active_to_inactive(lsn));
      for (Lsn d : deferred) {
        // The waiting segment's entry is still present; `free_segment` erases it.
        auto dit = ordering_.find(d);
        GLISK_ASSERT(dit != ordering_.end(), "no entry found for key");
        GLISK_ASSERT(dit->second != offset, "assertion `left != right` failed");
        GLISK_TRY(free_segment(dit->second));
      }
    }
    GLISK_TRY(possibly_clean_or_free_segment(idx, lsn));

    std::uint64_t frees = 0, inactive = 0;
    std::optional<std::size_t> highest_inactive;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i].is_free()) ++frees;
      if (segments_[i].is_inactive()) {
        ++inactive;
        highest_inactive = i;
      }
    }
    // Second reason to clean: many free slots between used ones. With 6 inactive segments, 7 free
    // ones give 700 / 14 = 50 and trigger it, while 6 give 600 / 13 = 46 and do not. The highest
    // inactive segment is drained however full it is, because `free_segment` can shrink the file
    // only from its end.
    if (inactive >= 6 && frees * 100 / (frees + inactive + 1) >= 50) {
      Segment& s = segments_[*highest_inactive];
      to_clean_->add(*highest_inactive * config_.segment_size, s.inactive_to_draining(s.lsn()));
    }
  }
  // `normalized` can lie above the last segment handled, or there may have been none in the range.
  max_stabilized_lsn_ = std::max(max_stabilized_lsn_, normalized);
  return ok();
}

// The segment must already be in state Free; this adds its slot to the free list and drops it from
// the clean queue and `ordering_`. Trailing free slots are then cut off the file.
Result<void> SegmentAccountant::free_segment(LogOffset offset) {
  GLISK_DEBUG(kTarget, "freeing segment {}", offset);
  to_clean_->remove(offset);
  std::size_t idx = index_of(offset);
  Segment& seg = grow(idx);
  if (offset >= tip_) GLISK_FATAL("freed a segment at {} above our current file tip {}, please report this bug!", offset, tip_);
  GLISK_ASSERT(seg.is_free(), "assertion failed: self.segments[idx].is_free()");
  GLISK_ASSERT(!free_.count(offset), "double-free of a segment occurred");
  free_.insert(offset);
  if (auto prev = seg.previous_lsn()) {
    GLISK_TRACE(kTarget, "removing segment {} with lsn {} from ordering", offset, *prev);
    ordering_.erase(*prev);
  }
  const std::uint64_t ss = config_.segment_size;
  auto keeps_slot = [&](LogOffset slot) {
    auto prev = segments_[index_of(slot)].previous_lsn();
    return prev && *prev >= run_start_;
  };
  // At least one free slot is kept for `next`. With 8192-byte segments, a tip of 40960 and free
  // slots 8192, 24576 and 32768, none of them from this run, the loop cuts 32768 and then 24576,
  // leaving slot 8192 and a tip of 24576.
  while (tip_ != 0 && free_.size() >= 2 && free_.count(tip_ - ss) && !keeps_slot(tip_ - ss)) {
    LogOffset new_len = tip_ - ss;
    free_.erase(new_len);
    GLISK_TRACE(kTarget, "asynchronously truncating file to length {}", new_len);
    tip_ = new_len;
    GLISK_ASSERT(!free_.count(new_len), "double-free of a segment occurred");
    // A thread of its own, not the IO pool: `next` may wait for this while holding the
    // accountant's lock, and every pool thread may be a buffer write queued on that lock.
    auto db = config_.db;
    bool temporary = config_.temporary;
    auto [filler, shot] = OneShot<Result<void>>::pair();
    try {
      // The detached thread gets its own copies and not `this`, so it does not touch the
      // accountant's state.
      std::thread([db = std::move(db), new_len, temporary, filler = std::move(filler)]() mutable {
        GLISK_DEBUG(kTarget, "truncating file to length {}", new_len);
        Result<void> r;
        if (int err = db->truncate(new_len)) {
          r = io_error(err);
        } else if (!temporary) {
          if (int err2 = db->sync()) r = io_error(err2);
        }
        // Let go of the file before reporting: the waiter may be the database's last owner.
        db.reset();
        std::move(filler).fill(std::move(r));
      }).detach();
    } catch (const std::system_error& e) {
      return io_error(e.code().value());
    }
    // Keyed by the new length. The tip can only return to a length after `next` has waited for the
    // truncation to it, so a duplicate means the bookkeeping is broken.
    auto [it, inserted] = pending_truncations_.emplace(new_len, std::move(shot));
    if (!inserted) GLISK_FATAL("somehow segment {} was truncated before the previous truncation completed", new_len);
  }
  return ok();
}

// Waits for all of them even after a failure, so none is still running on return. The error
// reported is the one with the smallest length.
Result<void> SegmentAccountant::wait_for_truncations() {
  auto pending = std::move(pending_truncations_);
  pending_truncations_.clear();
  std::optional<Error> first;
  for (auto& [len, shot] : pending) {
    auto r = std::move(shot).wait();
    GLISK_ASSERT(r.has_value(), "threadpool should not crash");
    if (r->is_err() && !first) first = std::move(*r).error();
  }
  if (first) return std::move(*first);
  return ok();
}

// Rebuilds the accounting in a fixed order: slots from the file length, the segment writing
// resumes in, the pages' bytes, the tip, the free slots, and last `ordering_`. Recovered segments
// all begin as Active, and later `stabilize` calls deactivate them.
Result<std::unique_ptr<SegmentAccountant>> SegmentAccountant::start(LogConfig config, const Snapshot& snapshot,
                                                                    std::shared_ptr<CleanQueue> to_clean) {
  auto sa = std::make_unique<SegmentAccountant>(std::move(config), std::move(to_clean));
  const std::uint64_t ss = sa->config_.segment_size;
  std::uint64_t len = 0;
  if (int err = sa->config_.db->length(len)) return io_error(err);
  // Rounds up so that a partial last segment gets a slot: 20000 bytes with 8192-byte segments make
  // 3.
  sa->segments_.resize((len + ss - 1) / ss);
  sa->run_start_ = sa->segment_lsn(snapshot.stable_lsn.value_or(0));
  if (snapshot.active_segment) {
    std::size_t tip_idx = sa->index_of(*snapshot.active_segment);
    // Writing may resume right behind the last slot in the file, which then gets a new slot;
    // anything further out is refused.
    if (tip_idx == sa->segments_.size()) sa->segments_.emplace_back();
    if (tip_idx >= sa->segments_.size()) {
      GLISK_ERROR(kTarget, "failed to properly initialize segments, suspected disk corruption");
      return Error::corruption_found(
          format("{} at file offset {}: expected the segment writing resumes in, within or right after the file's {} slots",
                 sa->config_.db_path(), *snapshot.active_segment, sa->segments_.size()),
          DiskPointer::inline_at(*snapshot.active_segment));
    }
    Lsn base = sa->segment_lsn(snapshot.stable_lsn.value_or(0));
    GLISK_TRACE(kTarget, "setting segment for tip_lid {} to stable_lsn {}", *snapshot.active_segment, base);
    // This segment may hold no live page yet. Without this step it would count as free below and
    // be zeroed or cut off.
    sa->segments_[tip_idx].activate_for_recovery(base);
  }
  auto add = [&](PageId pid, Lsn lsn, std::uint64_t size, LogOffset offset) {
    std::size_t idx = sa->index_of(offset);
    GLISK_TRACE(kTarget, "adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery", lsn, offset, size,
                pid, idx);
    Lsn seg_lsn = sa->segment_lsn(lsn);
    Segment& seg = sa->grow(idx);
    seg.activate_for_recovery(seg_lsn);
    seg.insert_pid(pid, seg_lsn, size);
  };
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& st = snapshot.pt[pid];
    if (st.is_present()) {
      add(pid, st.base.lsn, st.base.size, st.base.pointer.lid());
      for (const Frag& f : st.frags) add(pid, f.lsn, f.size, f.pointer.lid());
    } else if (st.is_free()) {
      // The record of a freed page still occupies its segment, so it is charged a fixed 32 bytes
      // and keeps that slot from being taken as free.
      add(pid, st.base.lsn, 32, st.base.pointer.lid());
    }
  }
  std::vector<LogOffset> frees;
  for (std::size_t i = 0; i < sa->segments_.size(); ++i) {
    LogOffset offset = i * ss;
    if (offset >= sa->tip_) {
      sa->tip_ = offset + ss;
      GLISK_TRACE(kTarget, "raised self.tip to {} during SA initialization", sa->tip_);
    }
    if (sa->segments_[i].is_free()) frees.push_back(offset);
  }
  // Starts only after `tip_` covers all slots. `free_segment` cuts at `tip_`, so freeing while the
  // tip was still rising could cut a slot in the middle of the file.
  for (LogOffset offset : frees) {
    GLISK_TRY(sa->free_segment(offset));
    // A segment the free just cut off the end of the file needs no zeros.
    if (offset >= sa->tip_) continue;
    // Wipes whatever the slot held, so that a later scan finds no old segment header in it.
    if (int err = sa->config_.db->zero_range(offset, ss)) return io_error(err);
  }
  GLISK_TRY(sa->wait_for_truncations());
  // Slots freed above were never activated here and have no lsn to record, so only segments in use
  // are entered.
  for (std::size_t i = 0; i < sa->segments_.size(); ++i) {
    if (!sa->segments_[i].is_free()) sa->ordering_[sa->segments_[i].lsn()] = i * ss;
  }
  if (!sa->free_.empty() && *sa->free_.rbegin() >= sa->tip_) {
    GLISK_FATAL("expected recovered tip {} to be above max item in recovered free list {:?}", sa->tip_,
                std::vector<LogOffset>(sa->free_.begin(), sa->free_.end()));
  }
  GLISK_DEBUG(kTarget, "SA starting with tip {} stable {} free {:?}", sa->tip_, sa->max_stabilized_lsn_,
              std::vector<LogOffset>(sa->free_.begin(), sa->free_.end()));
  return sa;
}

}  // namespace glisk
