#include "log/iobuf.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>

#include "core/concurrency.h"
#include "core/epoch.h"
#include "core/fatal.h"
#include "core/logging.h"
#include "core/threadpool.h"
#include "log/snapshot.h"

namespace glisk {
namespace {
constexpr const char* kTarget = "glisk::pagecache::iobuf";
constexpr std::align_val_t kAlign{8192};

void free_marks(SegmentMark* m) {
  while (m) {
    SegmentMark* next = m->next;
    delete m;
    m = next;
  }
}
}  // namespace

BlockPool::~BlockPool() {
  for (std::uint8_t* b : blocks_) ::operator delete(b, kAlign);
}

std::uint8_t* BlockPool::take() {
  std::lock_guard lk(mu_);
  if (blocks_.empty()) return nullptr;
  std::uint8_t* b = blocks_.back();
  blocks_.pop_back();
  return b;
}

void BlockPool::give(std::uint8_t* block) {
  {
    std::lock_guard lk(mu_);
    if (blocks_.size() < kKept) {
      blocks_.push_back(block);
      return;
    }
  }
  ::operator delete(block, kAlign);
}

AlignedBuf::AlignedBuf(std::size_t n, std::shared_ptr<BlockPool> p) : len(n), pool(std::move(p)) {
  data = pool ? pool->take() : nullptr;
  if (data) return;
  data = static_cast<std::uint8_t*>(::operator new(n, kAlign, std::nothrow));
  if (!data) fatal("failed to allocate critical IO buffer");
  std::memset(data, 0, n);
}

AlignedBuf::~AlignedBuf() {
  if (pool) {
    pool->give(data);
  } else {
    ::operator delete(data, kAlign);
  }
}

void IoBuf::store_segment_header(Lsn l, Lsn max_stable_lsn) {
  GLISK_DEBUG(kTarget, "storing lsn {} in beginning of buffer", l);
  GLISK_ASSERT(capacity >= SEG_HEADER_LEN, "assertion failed: self.capacity >= SEG_HEADER_LEN");
  stored_max_stable_lsn = max_stable_lsn;
  lsn = l;
  SegmentHeader::encode(l, max_stable_lsn, std::span<std::uint8_t, SEG_HEADER_LEN>(bytes(), SEG_HEADER_LEN));
  header.store(SEG_HEADER_LEN, std::memory_order_release);
}

Result<std::shared_ptr<IoBufs>> IoBufs::start(LogConfig config, const Snapshot& snapshot) {
  std::shared_ptr<IoBufs> self(new IoBufs(std::move(config)));
  const std::uint64_t ss = self->config_.segment_size;
  GLISK_TRY_ASSIGN(self->sa_, SegmentAccountant::start(self->config_, snapshot, self->to_clean_));
  auto [offset, lsn] = resume_position(snapshot, ss);
  LogOffset next_lid;
  Lsn next_lsn;
  if (offset && lsn) {
    next_lid = *offset;
    next_lsn = *lsn;
    GLISK_DEBUG(kTarget, "starting log at recovered active offset {}, recovered lsn {}", next_lid, next_lsn);
  } else if (lsn) {
    next_lsn = *lsn;
    GLISK_TRY_ASSIGN(next_lid, self->sa_->next(next_lsn));
    GLISK_DEBUG(kTarget, "starting log at clean offset {}, recovered lsn {}", next_lid, next_lsn);
  } else if (!offset) {
    GLISK_DEBUG(kTarget, "starting log for a totally fresh system");
    next_lsn = 0;
    GLISK_TRY_ASSIGN(next_lid, self->sa_->next(0));
  } else {
    fatal("internal error: entered unreachable code");
  }
  GLISK_ASSERT(static_cast<Lsn>(next_lid) >= 0, "called `Result::unwrap()` on an `Err` value");
  GLISK_ASSERT(next_lsn >= static_cast<Lsn>(next_lid), "assertion failed: next_lsn >= Lsn::try_from(next_lid).unwrap()");
  GLISK_DEBUG(kTarget, "starting IoBufs with next_lsn: {} next_lid: {}", next_lsn, next_lid);

  self->blocks_ = std::make_shared<BlockPool>();
  auto buf = std::make_shared<IoBuf>();
  buf->buf = std::make_shared<AlignedBuf>(ss, self->blocks_);
  buf->base = next_lid % ss;
  buf->lid = next_lid;
  buf->lsn = next_lsn;
  buf->capacity = ss - buf->base;
  if (!snapshot.active_segment) buf->store_segment_header(next_lsn, next_lsn - 1);
  {
    // The run's first message notes where it began: from there on a missing segment is
    // damage unless a note says its slot was freed (see log/format.h).
    const std::uint64_t at = header::offset(buf->header.load(std::memory_order_relaxed));
    const Lsn note_lsn = next_lsn + static_cast<Lsn>(at);
    self->run_note_lsn_ = note_lsn;
    std::span<std::uint8_t> room(buf->bytes() + at, buf->capacity - at);
    if (room.size() >= MAX_MSG_HEADER_LEN + 8) {
      std::size_t n = write_log_note(room, SegmentNumber{static_cast<std::uint64_t>(note_lsn) / ss}, note_lsn - 1);
      buf->header.store(at + n, std::memory_order_release);
    }
  }
  if (!snapshot.stable_lsn) {
    // A fresh log gets its first header on disk at once: recovery can then tell a log
    // that was never written from one that lost its contents beside blobs it still names.
    if (int err = disk::pwrite_all(*self->config_.db, std::span<const std::uint8_t>(buf->bytes(), SEG_HEADER_LEN), next_lid))
      return io_error(err);
    if (!self->config_.temporary) {
      if (int err = self->config_.db->datasync()) return io_error(err);
    }
  }
  self->vouched_segment_ = next_lsn - next_lsn % static_cast<Lsn>(ss);
  self->vouched_slot_ = next_lid - next_lid % ss;
  self->intervals_.stable_lsn = next_lsn - 1;
  self->stable_lsn_ = next_lsn - 1;
  self->highest_reserved_lsn_ = next_lsn - 1;
  // The value actually written in the first header, so that no segment is deactivated
  // before a header at or above the resume point is on disk.
  self->max_header_stable_lsn_->store(next_lsn - 1);
  self->iobuf_.store(buf.get(), std::memory_order_release);
  self->current_ref_ = std::move(buf);
  return self;
}

std::shared_ptr<IoBuf> IoBufs::current() const {
  Guard guard = pin();
  return iobuf_.load(std::memory_order_acquire)->shared_from_this();
}

void IoBufs::install(std::shared_ptr<IoBuf> next) {
  std::shared_ptr<IoBuf> old = std::move(current_ref_);
  iobuf_.store(next.get(), std::memory_order_release);
  current_ref_ = std::move(next);
  Guard guard = pin();
  guard.defer([old] {});
  guard.flush();
}

IoBufs::~IoBufs() { free_marks(pending_segment_marks_.exchange(nullptr)); }

void IoBufs::wake_waiters() { wake_stable(true); }

void IoBufs::wait_stable(std::unique_lock<std::mutex>& lk, Lsn lsn) {
  StableWaiter w;
  auto it = stable_waiters_.emplace(lsn, &w);
  w.cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return w.woken; });
  stable_waiters_.erase(it);
}

void IoBufs::wake_stable_locked(bool everyone) {
  Lsn stable = stable_lsn_.load(std::memory_order_acquire);
  auto it = stable_waiters_.begin();
  for (; it != stable_waiters_.end() && (everyone || it->first <= stable); ++it) {
    it->second->woken = true;
    it->second->cv.notify_one();
  }
  if (it != stable_waiters_.end()) {
    it->second->woken = true;
    it->second->cv.notify_one();
  }
}

void IoBufs::wake_stable(bool everyone) {
  std::lock_guard lk(intervals_mu_);
  wake_stable_locked(everyone);
}

void IoBufs::raise_highest_reserved_lsn(Lsn lsn) {
  Lsn cur = highest_reserved_lsn_.load(std::memory_order_relaxed);
  while (cur < lsn && !highest_reserved_lsn_.compare_exchange_weak(cur, lsn, std::memory_order_acq_rel)) {
  }
}

void IoBufs::WritesInFlight::start() {
  std::lock_guard lk(mu);
  ++count;
}

void IoBufs::WritesInFlight::finish() {
  std::lock_guard lk(mu);
  if (--count == 0) done.notify_all();
}

Result<void> IoBufs::spawn_write(std::shared_ptr<IoBuf> buf, const char* target) {
  // While a write and sync round runs, its thread takes every buffer queued before it
  // lets go of the sync lock (it looks once more after), so a buffer sealed meanwhile only
  // joins the queue: no job, no thread woken per buffer. Transactions seal buffers at a
  // high rate, and each wake-up would cost the sealing thread more than its own writes.
  if (!sync_mu_.try_lock()) {
    // Counted as a write in flight until a round owns it, so that a wait for the writes
    // never slips in between.
    auto writes = writes_;
    writes->start();
    struct Finish {
      IoBufs::WritesInFlight& w;
      ~Finish() { w.finish(); }
    } finish{*writes};
    if (auto r = queue_write(buf); r.is_err()) {
      run_failed(r.error(), buf, target);
      return ok();
    }
    if (!sync_mu_.try_lock()) return ok();
    // The round ended in between: this buffer needs a round of its own.
    sync_mu_.unlock();
    return spawn_round(nullptr, target);
  }
  sync_mu_.unlock();
  return spawn_round(std::move(buf), target);
}

Result<void> IoBufs::spawn_round(std::shared_ptr<IoBuf> buf, const char* target) {
  auto writes = writes_;
  writes->start();
  auto shot = threadpool::spawn([self = shared_from_this(), buf = std::move(buf), target, writes]() mutable {
    if (buf) {
      self->run_write(buf, target);
    } else {
      self->sync_written();
    }
    buf.reset();
    self.reset();
    writes->finish();
  });
  if (!shot) {
    writes->finish();
    return std::move(shot).error();
  }
  return ok();
}

void IoBufs::run_failed(const Error& e, const std::shared_ptr<IoBuf>& buf, const char* target) {
  GLISK_ERROR(target, "hit error while writing iobuf with lsn {}: {:?}", buf->lsn, e);
  config_.global_error->set(e);
  wake_waiters();
}

void IoBufs::run_write(const std::shared_ptr<IoBuf>& buf, const char* target) {
  auto r = write_to_log(buf);
  if (r.is_err()) run_failed(r.error(), buf, target);
}

std::uint64_t IoBufs::write_len(const std::shared_ptr<IoBuf>& buf) const {
  std::uint64_t h = buf->header.load(std::memory_order_acquire);
  return header::is_maxed(h) ? buf->capacity : header::offset(h);
}

int IoBufs::write_runs(std::vector<std::shared_ptr<IoBuf>>& batch) {
  // Buffers cut one after another from one segment block are also adjacent in the file:
  // each run of them goes out as one write.
  std::sort(batch.begin(), batch.end(), [](const auto& x, const auto& y) { return x->lid < y->lid; });
  for (std::size_t i = 0; i < batch.size();) {
    const auto& first = batch[i];
    std::uint64_t len = write_len(first);
    std::size_t j = i + 1;
    for (; j < batch.size(); ++j) {
      const auto& next = batch[j];
      if (next->buf != first->buf || next->lid != first->lid + len || next->base != first->base + len) break;
      len += write_len(next);
    }
    if (int err = disk::pwrite_all(*config_.db, std::span<const std::uint8_t>(first->bytes(), len), first->lid)) return err;
    i = j;
  }
  return 0;
}

void IoBufs::sync_written() {
  // Whoever holds the sync lock writes and syncs for everyone: a buffer that finds it taken
  // stays on the list and its thread leaves. A burst of small buffers then costs a few
  // large writes and one sync per round instead of a thread blocked per buffer.
  for (;;) {
    std::unique_lock sl(sync_mu_, std::try_to_lock);
    if (!sl.owns_lock()) return;
    for (;;) {
      std::vector<std::shared_ptr<IoBuf>> batch;
      {
        std::lock_guard wl(to_write_mu_);
        batch.swap(to_write_);
      }
      if (batch.empty()) break;
      // After a failed write or sync nothing may be published as durable.
      if (config_.global_error->has_error()) {
        wake_waiters();
        continue;
      }
      int err = write_runs(batch);
      if (err == 0 && !config_.temporary) {
        syncs_active_.fetch_add(1, std::memory_order_acq_rel);
        err = config_.db->datasync();
        syncs_active_.fetch_sub(1, std::memory_order_acq_rel);
      }
      if (err) {
        GLISK_ERROR(kTarget, "hit error while writing the log: {:?}", io_error(err));
        config_.global_error->set(io_error(err));
        wake_waiters();
        continue;
      }
      for (const auto& buf : batch) {
        auto r = finish_write(buf);
        if (r.is_err()) {
          GLISK_ERROR(kTarget, "hit error after writing iobuf with lsn {}: {:?}", buf->lsn, r.error());
          config_.global_error->set(r.error());
          wake_waiters();
          break;
        }
      }
      // The lowest waiter holding back while this sync ran may seal now.
      wake_stable(false);
    }
    sl.unlock();
    // A buffer queued while the lock was still held saw it taken and left.
    std::lock_guard wl(to_write_mu_);
    if (to_write_.empty()) return;
  }
}

void IoBufs::wait_for_writes() {
  std::unique_lock lk(writes_->mu);
  writes_->done.wait(lk, [&] { return writes_->count == 0; });
}

Result<void> IoBufs::seal_iobuf(const std::shared_ptr<IoBuf>& buf, std::uint64_t h, bool for_reservation,
                                bool write_here) {
  const std::uint64_t ss = config_.segment_size;
  if (header::is_sealed(h) || header::offset(h) > buf->capacity) return ok();
  std::uint64_t off = header::offset(h);
  bool maxed = for_reservation || buf->capacity - off < MAX_MSG_HEADER_LEN;
  if (maxed) GLISK_TRACE(kTarget, "setting maxed to true for iobuf with lsn {}", buf->lsn);
  std::uint64_t sealed = h | header::SEALED | (maxed ? header::MAXED : 0);
  std::uint64_t expected = h;
  if (!buf->header.compare_exchange_strong(expected, sealed, std::memory_order_acq_rel)) return ok();
  GLISK_TRACE(kTarget, "sealed iobuf with lsn {}", buf->lsn);
  GLISK_ASSERT(buf->lid != UINT64_MAX, "sealing something that should never have been claimed (iobuf lsn {})", buf->lsn);

  auto next = std::make_shared<IoBuf>();
  if (!maxed) {
    GLISK_DEBUG(kTarget, "advancing offset within the current segment from {} to {}", buf->lid, buf->lid + off);
    next->buf = buf->buf;
    next->base = buf->base + off;
    next->lid = buf->lid + off;
    next->lsn = buf->lsn + static_cast<Lsn>(off);
    next->capacity = buf->capacity - off;
    GLISK_ASSERT(next->capacity != 0, "assertion failed: capacity != 0");
  } else {
    GLISK_DEBUG(kTarget, "rolling to new segment after clearing {}-{}", buf->lid, buf->lid + off);
    Lsn next_lsn = (buf->lsn / static_cast<Lsn>(ss) + 1) * static_cast<Lsn>(ss);
    SegmentRuns taken_over;
    Result<LogOffset> next_lid = [&] {
      std::lock_guard lk(sa_mu_);
      return sa_->next(next_lsn, &taken_over);
    }();
    if (!next_lid) {
      config_.global_error->set(next_lid.error());
      wake_waiters();
      return std::move(next_lid).error();
    }
    next->buf = std::make_shared<AlignedBuf>(ss, blocks_);
    next->base = 0;
    next->lid = *next_lid;
    next->capacity = ss;
    next->store_segment_header(next_lsn, stable_lsn_.load(std::memory_order_acquire));
    // The note naming where the run began, which tells the run's segments from an earlier
    // run's copy of the same one, and every segment of the run whose slot was taken over so
    // far (see log/format.h).
    std::size_t at = SEG_HEADER_LEN;
    at += write_segment_notes(std::span<std::uint8_t>(next->bytes() + at, ss - at), next_lsn, ss, run_note_lsn_,
                              taken_over);
    next->header.store(at, std::memory_order_release);
  }
  {
    std::lock_guard lk(intervals_mu_);
    install(std::move(next));
    wake_stable_locked(false);
  }
  if (header::writers(h) > 0) return ok();
  if (auto e = config_.global_error->get(); e.is_err()) return std::move(e).error();
  if (write_here) {
    run_write(buf, kTarget);
    return ok();
  }
  GLISK_TRACE(kTarget, "asynchronously writing iobuf with lsn {} to log from maybe_seal", buf->lsn);
  return spawn_write(buf, kTarget);
}

Result<std::uint64_t> IoBufs::roll_iobuf() {
  auto buf = current();
  std::uint64_t h = buf->header.load(std::memory_order_acquire);
  if (header::is_sealed(h)) {
    GLISK_TRACE(kTarget, "skipping roll_iobuf due to already-sealed header");
    return std::uint64_t{0};
  }
  if (header::offset(h) == 0) {
    GLISK_TRACE(kTarget, "skipping roll_iobuf due to empty segment");
    return std::uint64_t{0};
  }
  GLISK_TRACE(kTarget, "sealing ioubuf from  roll_iobuf");
  GLISK_TRY(seal_iobuf(buf, h, false));
  return header::offset(h);
}

Result<void> IoBufs::exit_reservation(const std::shared_ptr<IoBuf>& buf) {
  std::uint64_t h = buf->header.load(std::memory_order_acquire);
  for (;;) {
    GLISK_ASSERT(header::writers(h) != 0, "assertion `left != right` failed: writers must not be 0");
    if (buf->header.compare_exchange_weak(h, h - header::WRITER, std::memory_order_acq_rel)) break;
  }
  if (header::writers(h) == 1 && header::is_sealed(h)) {
    if (auto e = config_.global_error->get(); e.is_err()) {
      wake_waiters();
      return std::move(e).error();
    }
    GLISK_TRACE("glisk::pagecache::logger", "asynchronously writing iobuf with lsn {} to log from exit_reservation",
                buf->lsn);
    return spawn_write(buf, "glisk::pagecache::logger");
  }
  return ok();
}

Result<void> IoBufs::queue_write(const std::shared_ptr<IoBuf>& buf) {
  const std::uint64_t ss = config_.segment_size;
  std::uint64_t h = buf->header.load(std::memory_order_acquire);
  GLISK_ASSERT(ss != 0, "segment size must not be 0");
  GLISK_ASSERT(buf->lid % ss == static_cast<std::uint64_t>(buf->lsn) % ss, "assertion `left == right` failed: lid and lsn disagree");
  GLISK_ASSERT(buf->lid != UINT64_MAX, "created reservation for uninitialized slot");
  GLISK_ASSERT(header::is_sealed(h), "assertion failed: header::is_sealed(header)");
  std::uint64_t res_len = header::offset(h);
  bool maxed = header::is_maxed(h);
  GLISK_TRACE(kTarget, "write_to_log log_offset {} lsn {} len {}", buf->lid, buf->lsn, res_len);
  if (maxed) {
    write_segment_tail(std::span<std::uint8_t>(buf->bytes() + res_len, buf->capacity - res_len),
                       SegmentNumber{static_cast<std::uint64_t>(buf->lsn) / ss});
  }
  {
    std::lock_guard wl(to_write_mu_);
    to_write_.push_back(buf);
  }
  return ok();
}

Result<void> IoBufs::write_to_log(const std::shared_ptr<IoBuf>& buf) {
  GLISK_TRY(queue_write(buf));
  sync_written();
  return ok();
}

Result<void> IoBufs::finish_write(const std::shared_ptr<IoBuf>& buf) {
  const std::uint64_t ss = config_.segment_size;
  bool maxed = header::is_maxed(buf->header.load(std::memory_order_acquire));
  std::uint64_t total = write_len(buf);
  if (total != 0) {
    std::uint64_t complete_len =
        maxed ? static_cast<std::uint64_t>((buf->lsn / static_cast<Lsn>(ss) + 1) * static_cast<Lsn>(ss) - buf->lsn)
              : total;
    GLISK_DEBUG(kTarget, "wrote lsns {}-{} to disk at offsets {}-{}, maxed {} complete_len {}", buf->lsn,
                buf->lsn + static_cast<Lsn>(total) - 1, buf->lid, buf->lid + total - 1, maxed, complete_len);
    mark_interval(buf->lsn, complete_len, buf->lid);
  }
  Lsn header_lsn;
  {
    // Threads pinned before the header write may still use segments that stabilising on
    // this value deactivates; the raise waits for them.
    Guard guard = pin();
    auto cell = max_header_stable_lsn_;
    Lsn stored = buf->stored_max_stable_lsn;
    guard.defer([cell, stored] {
      GLISK_TRACE(kTarget, "bumping atomic header lsn to {}", stored);
      Lsn cur = cell->load();
      while (cur < stored && !cell->compare_exchange_weak(cur, stored)) {
      }
    });
    guard.flush();
    header_lsn = max_header_stable_lsn_->load(std::memory_order_acquire);
  }
  std::lock_guard lk(sa_mu_);
  GLISK_TRY(apply_pending_marks());
  sa_->remove_replaced_blobs(stable_lsn_.load(std::memory_order_acquire));
  return sa_->stabilize(header_lsn);
}

Result<void> IoBufs::apply_pending_marks() {
  SegmentMark* chain = pending_segment_marks_.exchange(nullptr, std::memory_order_acq_rel);
  std::unique_ptr<SegmentMark, void (*)(SegmentMark*)> owner(chain, free_marks);
  // Pushed last is applied first, as the stack hands them out.
  for (SegmentMark* m = chain; m; m = m->next) {
    if (m->is_replace) {
      GLISK_TRY(sa_->mark_replace(m->pid, m->lsn, m->old_infos, m->info));
    } else {
      sa_->mark_link(m->pid, m->info);
    }
  }
  return ok();
}

void IoBufs::queue_link_mark(PageId pid, const CacheInfo& info) {
  if (sa_mu_.try_lock()) {
    std::lock_guard lk(sa_mu_, std::adopt_lock);
    sa_->mark_link(pid, info);
    auto r = apply_pending_marks();
    if (r.is_err()) config_.global_error->set(r.error());
    return;
  }
  auto* m = new SegmentMark{false, pid, 0, {}, info, nullptr};
  m->next = pending_segment_marks_.load(std::memory_order_relaxed);
  while (!pending_segment_marks_.compare_exchange_weak(m->next, m, std::memory_order_acq_rel)) {
  }
}

Result<void> IoBufs::queue_replace_mark(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_infos,
                                        const CacheInfo& new_info) {
  if (!sa_mu_.try_lock()) {
    auto* m = new SegmentMark{true, pid, lsn, old_infos, new_info, nullptr};
    m->next = pending_segment_marks_.load(std::memory_order_relaxed);
    while (!pending_segment_marks_.compare_exchange_weak(m->next, m, std::memory_order_acq_rel)) {
    }
    return ok();
  }
  std::lock_guard lk(sa_mu_, std::adopt_lock);
  GLISK_TRY(sa_->mark_replace(pid, lsn, old_infos, new_info));
  return apply_pending_marks();
}

std::optional<Lsn> WriteIntervals::mark(Lsn lsn, std::uint64_t len) {
  Lsn low = lsn, high = lsn + static_cast<Lsn>(len) - 1;
  GLISK_TRACE(kTarget, "pushing interval {:?} into fsynced_ranges {:?}", std::pair{low, high}, fsynced_ranges);
  if (!fsynced_ranges.empty() && fsynced_ranges.back().first == high + 1) {
    fsynced_ranges.back().first = low;
  } else if (!fsynced_ranges.empty() && fsynced_ranges.back().second == low - 1) {
    fsynced_ranges.back().second = high;
  } else {
    fsynced_ranges.emplace_back(low, high);
  }
  std::sort(fsynced_ranges.begin(), fsynced_ranges.end(), std::greater<>());
  while (!fsynced_ranges.empty()) {
    auto [l, h] = fsynced_ranges.back();
    GLISK_ASSERT(l <= h, "assertion failed: low <= high");
    if (l <= stable_lsn) {
      GLISK_FATAL("somehow, we marked offset {} stable while interval {}-{} had not yet been applied!", stable_lsn, l, h);
    }
    if (l != stable_lsn + 1) break;
    GLISK_DEBUG(kTarget, "new highest interval: {} - {}", l, h);
    fsynced_ranges.pop_back();
    stable_lsn = h;
  }
  const Lsn s = stable_lsn;
  std::optional<Lsn> removed_high;
  while (!batches.empty()) {
    auto [l, h] = *batches.begin();
    GLISK_ASSERT(l < h, "expected batch low mark {} to be below high mark {}", l, h);
    if (h > s) break;
    if (removed_high) GLISK_ASSERT(*removed_high < h, "assertion failed: bsl < high");
    removed_high = h;
    batches.erase(batches.begin());
  }
  if (batches.empty()) return s;
  if (batches.begin()->first <= s) return batches.begin()->first - 1;
  return removed_high;
}

void WriteIntervals::add_batch(Lsn low, Lsn high) {
  GLISK_ASSERT(low > stable_lsn, "assertion failed: interval.0 > self.stable_lsn");
  batches[low] = high;
}

bool WriteIntervals::partially_stable(Lsn lsn) const {
  if (stable_lsn > lsn) return true;
  for (auto& [low, high] : fsynced_ranges) {
    if (low <= lsn && lsn < high) return true;
  }
  return false;
}

int IoBufs::vouch_durable(Lsn stable) {
  const auto ss = static_cast<Lsn>(config_.segment_size);
  const Lsn segment = stable - stable % ss;
  // A point within a segment's header promises nothing of that segment.
  if (stable <= vouched_lsn_ || stable - segment < static_cast<Lsn>(SEG_HEADER_LEN)) return 0;
  auto it = synced_segments_.find(segment);
  if (it == synced_segments_.end()) return 0;
  std::array<std::uint8_t, SEG_HEADER_LEN> header{};
  // Not synced: the bytes they vouch for already are, and kill -9 keeps them. A power cut
  // may lose them, and recovery then falls back on the lower marks they replaced.
  if (segment != vouched_segment_) {
    // The point enters a new segment: the header of the one that held it before vouches for
    // it too, so losing the new segment whole (a file cut at its start, its slot holding an
    // older copy) is refused instead of taken for a segment never written. That segment held
    // the published point until now, so its slot is not freed yet.
    SegmentHeader::encode(vouched_segment_, stable, header);
    if (int err = disk::pwrite_all(*config_.db, header, vouched_slot_)) return err;
    vouched_segment_ = segment;
    vouched_slot_ = it->second;
  }
  SegmentHeader::encode(segment, stable, header);
  if (int err = disk::pwrite_all(*config_.db, header, it->second)) return err;
  GLISK_TRACE(kTarget, "segment header at lid {} vouches for lsn {}", it->second, stable);
  vouched_lsn_ = stable;
  synced_segments_.erase(synced_segments_.begin(), it);
  return 0;
}

void IoBufs::mark_interval(Lsn lsn, std::uint64_t len, LogOffset lid) {
  GLISK_DEBUG(kTarget, "mark_interval({}, {})", lsn, len);
  if (len == 0) GLISK_FATAL("mark_interval called with an empty length at {}", lsn);
  const std::uint64_t ss = config_.segment_size;
  std::unique_lock lk(intervals_mu_);
  synced_segments_.emplace(lsn - lsn % static_cast<Lsn>(ss), lid - lid % ss);
  std::optional<Lsn> publish = intervals_.mark(lsn, len);
  first_batch_low_.store(intervals_.batches.empty() ? INT64_MAX : intervals_.batches.begin()->first,
                         std::memory_order_release);
  if (publish) {
    if (int err = vouch_durable(*publish)) {
      GLISK_ERROR(kTarget, "hit error while writing the durable mark of lsn {}: {:?}", *publish, io_error(err));
      config_.global_error->set(io_error(err));
      wake_stable_locked(true);
      return;
    }
    GLISK_TRACE(kTarget, "mark_interval new highest lsn {}", *publish);
    stable_lsn_.store(*publish, std::memory_order_release);
  }
  wake_stable_locked(false);
}

void IoBufs::mark_batch(Lsn low, Lsn high) {
  std::lock_guard lk(intervals_mu_);
  intervals_.add_batch(low, high);
  first_batch_low_.store(intervals_.batches.begin()->first, std::memory_order_release);
}

void IoBufs::close_batch(Lsn low, Lsn high) {
  std::lock_guard lk(intervals_mu_);
  auto it = intervals_.batches.find(low);
  GLISK_ASSERT(it != intervals_.batches.end(), "closing write batch {} that is not open", low);
  it->second = high;
}

Result<std::uint64_t> IoBufs::make_stable(Lsn lsn, bool partial) {
  const Lsn first = stable_lsn_.load(std::memory_order_acquire);
  if (first >= lsn) return std::uint64_t{0};
  auto moved = [&](Lsn s) -> std::uint64_t {
    GLISK_ASSERT(s >= first, "lost data cast while converting to usize");
    return static_cast<std::uint64_t>(s - first);
  };
  for (;;) {
    if (auto e = config_.global_error->get(); e.is_err()) {
      wake_waiters();
      return std::move(e).error();
    }
    auto buf = current();
    std::uint64_t h = buf->header.load(std::memory_order_acquire);
    // Also seal the buffer holding the first pending batch's manifest: until it is written
    // the published point cannot pass the batch, and nobody else may seal it soon.
    Lsn batch_low = first_batch_low_.load(std::memory_order_acquire);
    bool holds_batch = batch_low != INT64_MAX && batch_low >= buf->lsn &&
                       batch_low < buf->lsn + static_cast<Lsn>(header::offset(h));
    bool wants_seal = header::offset(h) != 0 && !header::is_sealed(h) && (buf->lsn <= lsn || holds_batch);
    if (wants_seal && syncs_active_.load(std::memory_order_acquire) > 0) {
      // A sync is running: let more committers join this buffer, and seal it once that sync
      // ends, so that one write and one sync serve them all.
      std::unique_lock lk(intervals_mu_);
      if (config_.global_error->has_error()) continue;
      Lsn s = stable_lsn_.load(std::memory_order_acquire);
      if (s >= lsn) return moved(s);
      if (partial && intervals_.partially_stable(lsn)) return moved(s);
      if (syncs_active_.load(std::memory_order_acquire) > 0) wait_stable(lk, lsn);
      continue;
    }
    if (wants_seal) {
      GLISK_TRY(seal_iobuf(buf, h, false, /*write_here=*/true));
      Lsn s = stable_lsn_.load(std::memory_order_acquire);
      if (s >= lsn) return moved(s);
      continue;
    }
    std::unique_lock lk(intervals_mu_);
    if (auto e = config_.global_error->get(); e.is_err()) {
      wake_stable_locked(true);
      return std::move(e).error();
    }
    Lsn s = stable_lsn_.load(std::memory_order_acquire);
    if (partial && intervals_.partially_stable(lsn)) return moved(s);
    if (s >= lsn) {
      GLISK_DEBUG(kTarget, "make_stable({}) returning", lsn);
      return moved(s);
    }
    GLISK_TRACE(kTarget, "waiting on cond var for make_stable({})", lsn);
    wait_stable(lk, lsn);
  }
}

Result<std::uint64_t> IoBufs::flush() {
  auto gate = ConcurrencyControl::read();
  return make_stable(highest_reserved_lsn(), false);
}

}  // namespace glisk
