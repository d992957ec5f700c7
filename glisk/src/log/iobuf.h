// IO buffers: writers claim byte ranges of the current buffer with one compare-and-swap on its
// header word, fill them, and leave; the last writer to leave a sealed buffer (or the sealer,
// when none is inside) queues its write on the IO pool. Several buffers may be in flight; the
// write intervals put their completions back in order and publish the durable point.
//
// The header word (memory only). The offset has 25 bits so that a claim ending exactly at the
// end of a 16 MiB segment does not carry into the writer count:
//   bits 0-24 offset | bits 25-31 writers (<= 127) | bit 32 sealed | bit 33 maxed
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/snapshot_body.h"
#include "log/cache_info.h"
#include "log/format.h"
#include "log/log_config.h"
#include "log/segment.h"

namespace glisk {

namespace header {
inline constexpr std::uint64_t OFFSET_MASK = (1ull << 25) - 1;
inline constexpr int WRITERS_SHIFT = 25;
inline constexpr std::uint64_t WRITER = 1ull << WRITERS_SHIFT;
inline constexpr std::uint64_t MAX_WRITERS = 127;
inline constexpr std::uint64_t SEALED = 1ull << 32;
inline constexpr std::uint64_t MAXED = 1ull << 33;
inline std::uint64_t offset(std::uint64_t h) { return h & OFFSET_MASK; }
inline std::uint64_t writers(std::uint64_t h) { return (h >> WRITERS_SHIFT) & 0x7f; }
inline bool is_sealed(std::uint64_t h) { return (h & SEALED) != 0; }
inline bool is_maxed(std::uint64_t h) { return (h & MAXED) != 0; }
}  // namespace header

// Segment-sized blocks given back by written buffers, handed out again for new segments:
// a fresh block costs its page faults and its zeroing at every segment. Two cover the
// segment being filled and the one still being written; each block kept beyond them is
// half a megabyte that a burst of writes once needed and the process holds from then on.
class BlockPool {
 public:
  BlockPool() = default;
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  // A kept block, or null.
  std::uint8_t* take();
  // Keeps the block for reuse, or frees it when enough are kept.
  void give(std::uint8_t* block);

 private:
  static constexpr std::size_t kKept = 2;
  std::mutex mu_;
  std::vector<std::uint8_t*> blocks_;
};

// One segment-sized block, 8192-aligned, shared by the buffers cut from it. A block from
// the pool holds bytes of earlier segments: every byte a buffer writes to the file is
// filled first (segment header, messages, segment tail), so they never reach the disk.
struct AlignedBuf {
  explicit AlignedBuf(std::size_t len, std::shared_ptr<BlockPool> pool = nullptr);
  ~AlignedBuf();
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;
  std::uint8_t* data;
  std::size_t len;
  std::shared_ptr<BlockPool> pool;
};

struct IoBuf : std::enable_shared_from_this<IoBuf> {
  alignas(128) std::atomic<std::uint64_t> header{0};
  alignas(128) std::shared_ptr<AlignedBuf> buf;
  std::uint64_t base = 0;
  LogOffset lid = 0;
  Lsn lsn = 0;
  std::uint64_t capacity = 0;
  Lsn stored_max_stable_lsn = -1;

  std::uint8_t* bytes() const { return buf->data + base; }
  void store_segment_header(Lsn lsn, Lsn max_stable_lsn);
};

// Turns out-of-order write completions into one durable point, held back so that it never
// enters a write batch that is not wholly durable.
struct WriteIntervals {
  std::vector<std::pair<Lsn, Lsn>> fsynced_ranges;  // sorted descending
  std::map<Lsn, Lsn> batches;                       // batch start -> last lsn the batch needs
                                                    // (INT64_MAX while the batch is open)
  Lsn stable_lsn = -1;

  // Records [lsn, lsn + len) as written and synced; returns the point to publish, if any.
  std::optional<Lsn> mark(Lsn lsn, std::uint64_t len);
  void add_batch(Lsn low, Lsn high);
  // Whether `lsn` is durable even if an earlier stretch is not.
  bool partially_stable(Lsn lsn) const;
};

// A segment-accounting mark left for whoever next holds the accountant's lock.
struct SegmentMark {
  bool is_replace = false;
  PageId pid = 0;
  Lsn lsn = 0;
  std::vector<CacheInfo> old_infos;
  CacheInfo info;
  SegmentMark* next = nullptr;
};

class IoBufs : public std::enable_shared_from_this<IoBufs> {
 public:
  static Result<std::shared_ptr<IoBufs>> start(LogConfig config, const Snapshot& snapshot);
  ~IoBufs();

  const LogConfig& config() const { return config_; }
  // The current buffer. Replaced buffers are released one epoch late, so the pointer read
  // here stays valid until the reference is taken.
  std::shared_ptr<IoBuf> current() const;

  // Seals `buf` if its header word still equals `h`; installs the successor. With
  // `write_here`, a buffer nobody is inside is written on this thread (a durability wait is
  // about to block on it anyway) instead of on the IO pool.
  Result<void> seal_iobuf(const std::shared_ptr<IoBuf>& buf, std::uint64_t h, bool for_reservation,
                          bool write_here = false);
  // Seals the current buffer if it holds claimed bytes; returns how many were sealed.
  Result<std::uint64_t> roll_iobuf();
  // Gives one writer slot back; the last writer of a sealed buffer queues its write.
  Result<void> exit_reservation(const std::shared_ptr<IoBuf>& buf);

  // Waits until `lsn` is durable; returns how far the published point moved.
  Result<std::uint64_t> make_stable(Lsn lsn, bool partial);
  // Makes everything reserved so far durable.
  Result<std::uint64_t> flush();

  void mark_batch(Lsn low, Lsn high);
  // A batch begun at `low` holds the durable point below it until `close_batch` names the
  // last lsn the batch needs and that lsn is durable.
  void open_batch(Lsn low) { mark_batch(low, INT64_MAX); }
  void close_batch(Lsn low, Lsn high);
  void queue_link_mark(PageId pid, const CacheInfo& info);
  Result<void> queue_replace_mark(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_infos,
                                  const CacheInfo& new_info);

  Lsn stable_lsn() const { return stable_lsn_.load(std::memory_order_acquire); }
  Lsn highest_reserved_lsn() const { return highest_reserved_lsn_.load(std::memory_order_acquire); }
  void raise_highest_reserved_lsn(Lsn lsn);
  Lsn max_header_stable_lsn() const { return max_header_stable_lsn_->load(std::memory_order_acquire); }
  const std::shared_ptr<CleanQueue>& to_clean() const { return to_clean_; }

  // Blocks until no buffer write is in flight (shutdown: nothing may touch the file after).
  void wait_for_writes();
  // Wakes every durability waiter (after storing a global error).
  void wake_waiters();
  // Runs `f` with the accountant under its lock (tests and the page cache's inspection).
  template <class F>
  auto with_accountant(F f) {
    std::lock_guard lk(sa_mu_);
    return f(*sa_);
  }

  // The write of one sealed buffer (run on the IO pool): queues it for the next write and
  // sync round, which this call runs unless another thread already does.
  Result<void> write_to_log(const std::shared_ptr<IoBuf>& buf);
  // Marks `len` bytes from `lsn`, written at file offset `lid`, as synced, and publishes the
  // durable point they extend, once the header of its segment vouches for it.
  void mark_interval(Lsn lsn, std::uint64_t len, LogOffset lid);

 private:
  explicit IoBufs(LogConfig config) : config_(std::move(config)) {}
  Result<void> spawn_write(std::shared_ptr<IoBuf> buf, const char* target);
  // A job on the IO pool that queues `buf` (when given) and runs one write and sync round.
  Result<void> spawn_round(std::shared_ptr<IoBuf> buf, const char* target);
  // Readies a sealed buffer for the file and puts it on the queue of the next round.
  Result<void> queue_write(const std::shared_ptr<IoBuf>& buf);
  // write_to_log with the failure handling of a write job.
  void run_write(const std::shared_ptr<IoBuf>& buf, const char* target);
  void run_failed(const Error& e, const std::shared_ptr<IoBuf>& buf, const char* target);
  // Writes the queued buffers, makes them durable and publishes them; one sync serves
  // every buffer queued before it started. Failures become the database's error.
  void sync_written();
  // The bytes a sealed buffer puts in the file (the whole rest of the segment when maxed).
  std::uint64_t write_len(const std::shared_ptr<IoBuf>& buf) const;
  // Writes `batch` (sorted by file offset), adjacent buffers in one write; 0 or an errno.
  int write_runs(std::vector<std::shared_ptr<IoBuf>>& batch);
  // What follows a buffer's sync: its interval, the header point, the segment marks.
  Result<void> finish_write(const std::shared_ptr<IoBuf>& buf);
  // Applies the queued marks; the accountant's lock is held.
  Result<void> apply_pending_marks();

  // Rewrites the header of the segment holding `stable` with it as its max_stable_lsn, before
  // it is published: recovery then knows the newest segment's flushed bytes durable, and
  // tells their damage from a torn tail. When `stable` enters a new segment, the header of
  // the segment that held the point before is raised to it too. Intervals mutex held; 0 or
  // an errno.
  int vouch_durable(Lsn stable);

  LogConfig config_;
  std::mutex intervals_mu_;
  WriteIntervals intervals_;
  // Where the segments of synced buffers begin in the file, from the one holding the durable
  // point up, the highest point a header vouches for, and the segment (and its slot) whose
  // header does, the one this run began in until then (intervals mutex).
  std::map<Lsn, LogOffset> synced_segments_;
  Lsn vouched_lsn_ = -1;
  // Where this run's first note is (or would be, had its first segment no room for it):
  // every later segment of the run names it.
  Lsn run_note_lsn_ = 0;
  Lsn vouched_segment_ = 0;
  LogOffset vouched_slot_ = 0;
  // Committers waiting in make_stable, by the lsn they wait for (intervals mutex). A change
  // wakes only those it may concern: everyone it made stable, and the lowest of the rest,
  // which may seal and write the next buffer; errors wake everyone. Waits are bounded, so
  // a missed wake-up costs a short delay, never a hang.
  struct StableWaiter {
    std::condition_variable cv;
    bool woken = false;
  };
  std::multimap<Lsn, StableWaiter*> stable_waiters_;
  void wait_stable(std::unique_lock<std::mutex>& lk, Lsn lsn);
  void wake_stable_locked(bool everyone);
  void wake_stable(bool everyone);
  std::mutex sa_mu_;
  std::unique_ptr<SegmentAccountant> sa_;
  // Installs the successor (intervals mutex held by the caller).
  void install(std::shared_ptr<IoBuf> next);
  std::atomic<IoBuf*> iobuf_{nullptr};
  std::shared_ptr<IoBuf> current_ref_;  // keeps the current buffer alive
  std::atomic<Lsn> stable_lsn_{-1};
  std::atomic<Lsn> highest_reserved_lsn_{-1};
  std::atomic<Lsn> first_batch_low_{INT64_MAX};
  std::shared_ptr<std::atomic<Lsn>> max_header_stable_lsn_ = std::make_shared<std::atomic<Lsn>>(0);
  std::shared_ptr<CleanQueue> to_clean_ = std::make_shared<CleanQueue>();
  std::shared_ptr<BlockPool> blocks_;
  std::atomic<SegmentMark*> pending_segment_marks_{nullptr};
  // Buffer writes queued or running. Apart from the buffers so that a write job lets go
  // of them before it reports its end: whoever waits for the writes then holds the last
  // reference, and the log file (with the database's lock) closes on that thread.
  struct WritesInFlight {
    std::mutex mu;
    std::condition_variable done;
    std::uint64_t count = 0;
    void start();
    void finish();
  };
  std::shared_ptr<WritesInFlight> writes_ = std::make_shared<WritesInFlight>();
  std::mutex sync_mu_;
  std::mutex to_write_mu_;
  std::vector<std::shared_ptr<IoBuf>> to_write_;  // sealed, waiting for the next write and sync
  std::atomic<int> syncs_active_{0};
};

}  // namespace glisk
