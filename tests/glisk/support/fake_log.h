// An in-memory stand-in for the write-ahead log behind the page cache's `Log` seam:
// it hands out lsns, keeps every message body, answers reads, records the segment
// marks, and can be told to fail its next reservation, completion, accounting,
// read, roll or sync. Header-only so that only the page-cache tests pull it in.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <utility>
#include <map>
#include <memory>
#include <mutex>

#include "cache/log_port.h"

namespace glisk::testing {

using cache::LogRead;
using cache::Reservation;

// Held through a shared_ptr, so messages and blobs outlive the FakeLog that wrote them and a log
// started later on the same store continues at next_lsn. The mutex guards the two maps and
// next_lsn.
struct FakeStore {
  enum class State { Reserved, Complete, Aborted, Canceled };
  struct Msg {
    PageId pid;
    LogKind kind;
    LogRead::Content content;
    std::vector<std::uint8_t> body;
    Lsn lsn;
    std::uint64_t size;
    State state;
    bool blob;
  };
  std::mutex mu;
  std::map<Lsn, Msg> msgs;
  // Keyed by the lsn of the message that first wrote the blob. A rewrite gets its own entry in
  // msgs but adds none here.
  std::map<Lsn, std::vector<std::uint8_t>> blobs;
  Lsn next_lsn = 64;  // a first segment header sits before the first message
};

class FakeLog : public cache::Log {
 public:
  FakeLog(std::shared_ptr<FakeStore> store, std::uint64_t segment_size) : store_(std::move(store)), seg_(segment_size) {}

  // Failure injection: the next n calls of that kind fail.
  std::atomic<int> fail_reserve{0}, fail_complete{0}, fail_mark{0}, fail_read{0}, fail_roll{0}, fail_sync{0};
  std::atomic<int> roll_bytes{0};  // that many rolls report 100 written bytes
  std::atomic<int> rolls{0}, syncs{0}, replace_marks{0}, link_marks{0}, reserves{0}, manifest_seals{0};
  std::size_t blob_threshold = SIZE_MAX;  // bodies longer than this go to a blob
  std::function<void()> before_next_read;  // runs once, before the next read
  std::mutex clean_mu;
  std::deque<std::pair<PageId, LogOffset>> clean_queue;

  static Error injected() { return Error::io(IoError(IoKind::Other, "injected failure")); }
  // Uses up one injected failure if there is one. A failed exchange reloads v, so the count never
  // drops below zero: with a count of 1 and two racing threads, one gets true and the other
  // rereads 0 and gets false.
  static bool take(std::atomic<int>& c) {
    int v = c.load();
    while (v > 0) {
      if (c.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
  }

  // Settles its message once: complete or abort sets done_, and a reservation dropped without
  // either is canceled by the destructor. It holds a plain pointer to the log, which must
  // therefore outlive it.
  class Res : public Reservation {
   public:
    Res(FakeLog* log, Lsn lsn, DiskPointer ptr, std::uint64_t size) : log_(log), lsn_(lsn), ptr_(ptr), size_(size) {}
    ~Res() override {
      if (!done_) log_->set_state(lsn_, FakeStore::State::Canceled);
    }
    Lsn lsn() const override { return lsn_; }
    DiskPointer pointer() const override { return ptr_; }
    std::uint64_t log_size() const override { return size_; }
    Result<void> complete() override {
      done_ = true;
      // An injected failure still settles the message, as Canceled, so a later read reports it
      // canceled instead of returning its body.
      if (take(log_->fail_complete)) {
        log_->set_state(lsn_, FakeStore::State::Canceled);
        return injected();
      }
      log_->set_state(lsn_, FakeStore::State::Complete);
      return ok();
    }
    Result<void> abort() override {
      done_ = true;
      log_->set_state(lsn_, FakeStore::State::Aborted);
      return ok();
    }
    Result<void> write_batch_manifest(Lsn) override { return complete(); }

   private:
    FakeLog* log_;
    Lsn lsn_;
    DiskPointer ptr_;
    std::uint64_t size_;
    bool done_ = false;
  };

  void set_state(Lsn lsn, FakeStore::State s) {
    std::lock_guard l(store_->mu);
    // at() throws for an lsn that add never handed out.
    store_->msgs.at(lsn).state = s;
  }

  FakeStore::State state_of(Lsn lsn) {
    std::lock_guard l(store_->mu);
    return store_->msgs.at(lsn).state;
  }

  std::size_t message_count() {
    std::lock_guard l(store_->mu);
    return store_->msgs.size();
  }

  Result<std::unique_ptr<Reservation>> add(PageId pid, LogKind kind, LogRead::Content content,
                                           std::vector<std::uint8_t> body, std::optional<Lsn> blob_of) {
    // Counted before the failure check, so failed attempts show up too. A failed one consumes no
    // lsn and stores no message.
    reserves.fetch_add(1);
    if (take(fail_reserve)) return injected();
    std::lock_guard l(store_->mu);
    Lsn lsn = store_->next_lsn;
    // A rewrite passes blob_of with an empty body and must be a blob whatever the threshold says.
    bool blob = blob_of.has_value() || body.size() > blob_threshold;
    Lsn blob_lsn = blob_of.value_or(lsn);
    // Has to copy before body is moved into the message below. A rewrite skips this and keeps
    // pointing at the blob already stored.
    if (blob && !blob_of) store_->blobs[lsn] = body;
    // A blob message takes 24 bytes of log however long its body is. From lsn 64, a 100-byte
    // inline body takes 116 bytes and the next message starts at 180.
    std::uint64_t size = 16 + (blob ? 8 : body.size());
    store_->next_lsn += static_cast<Lsn>(size);
    store_->msgs[lsn] = FakeStore::Msg{pid, kind, content, std::move(body), lsn, size, FakeStore::State::Reserved, blob};
    // The log offset equals the lsn, which is what lets read find a message by its pointer alone.
    DiskPointer ptr = blob ? DiskPointer::blob(static_cast<LogOffset>(lsn), blob_lsn)
                           : DiskPointer::inline_at(static_cast<LogOffset>(lsn));
    return std::unique_ptr<Reservation>(new Res(this, lsn, ptr, size));
  }

  Result<std::unique_ptr<Reservation>> reserve(PageId pid, LogKind kind, const Update* item, const Guard&) override {
    // A null item is stored as Free with an empty body.
    LogRead::Content content = LogRead::Content::Free;
    std::vector<std::uint8_t> body;
    if (item != nullptr) {
      body = item->serialize();
      switch (item->kind()) {
        case Update::Kind::Link: content = LogRead::Content::Link; break;
        case Update::Kind::Node: content = LogRead::Content::Node; break;
        case Update::Kind::Meta: content = LogRead::Content::Meta; break;
        case Update::Kind::Counter: content = LogRead::Content::Counter; break;
        case Update::Kind::Free: content = LogRead::Content::Free; break;
      }
    }
    return add(pid, kind, content, std::move(body), std::nullopt);
  }

  Result<std::unique_ptr<Reservation>> reserve_blob_rewrite(PageId pid, Lsn blob_lsn, const Guard&) override {
    LogRead::Content content;
    {
      // The lock ends with this block because add takes the same non-recursive mutex.
      std::lock_guard l(store_->mu);
      content = store_->msgs.at(blob_lsn).content;
    }
    return add(pid, LogKind::Replace, content, {}, blob_lsn);
  }

  Result<std::unique_ptr<Reservation>> reserve_batch_manifest(const Guard&) override {
    return add(BATCH_MANIFEST_PAGE_ID, LogKind::Skip, LogRead::Content::Other, std::vector<std::uint8_t>(8, 0),
               std::nullopt);
  }

  Result<LogRead> read(PageId, Lsn lsn, DiskPointer pointer) override {
    // The exchange empties the hook before calling it, so a hook that reads does not run itself
    // again. It runs before the failure check and outside the lock, so it may arm fail_read or
    // change message states.
    if (auto hook = std::exchange(before_next_read, nullptr)) hook();
    if (take(fail_read)) return injected();
    std::lock_guard l(store_->mu);
    // The pointer picks the message; the lsn argument only yields the segment number, such as 600
    // / 256 = 2.
    auto it = store_->msgs.find(static_cast<Lsn>(pointer.lid()));
    if (it == store_->msgs.end()) return Error::corruption(pointer);
    const auto& m = it->second;
    LogRead r;
    r.pid = m.pid;
    r.segment_number = static_cast<std::uint64_t>(lsn) / seg_;
    // Only aborted and canceled messages stop here. One still Reserved is returned with its body
    // like a complete one.
    if (m.state == FakeStore::State::Aborted || m.state == FakeStore::State::Canceled) {
      r.status = LogRead::Status::Canceled;
      r.kind_name = "Canceled";
      return r;
    }
    r.status = m.blob ? LogRead::Status::Blob : LogRead::Status::Inline;
    r.content = m.content;
    r.kind_name = "Message";
    // Looks up the pointer's blob lsn, not the message's own, so a rewritten message returns the
    // original body.
    r.body = m.blob ? store_->blobs.at(pointer.blob_lsn()) : m.body;
    return r;
  }

  Result<void> queue_replace_mark(PageId, Lsn, const std::vector<CacheInfo>&, const CacheInfo&, const Guard&) override {
    // A failed mark is not counted, unlike a failed roll or sync, which count first.
    if (take(fail_mark)) return injected();
    replace_marks.fetch_add(1);
    return ok();
  }
  void push_link_mark(PageId, const CacheInfo&) override { link_marks.fetch_add(1); }
  std::optional<std::pair<PageId, LogOffset>> clean_pop() override {
    std::lock_guard l(clean_mu);
    if (clean_queue.empty()) return std::nullopt;
    auto x = clean_queue.front();
    clean_queue.pop_front();
    return x;
  }
  void push_clean(PageId pid, LogOffset offset) {
    std::lock_guard l(clean_mu);
    clean_queue.emplace_back(pid, offset);
  }
  Result<std::uint64_t> roll_iobuf(const Guard&) override {
    rolls.fetch_add(1);
    if (take(fail_roll)) return injected();
    // A roll that fails above returns before this and leaves roll_bytes untouched.
    return std::uint64_t{take(roll_bytes) ? 100u : 0u};
  }
  Result<void> seal_iobuf_of(const Reservation&, const Guard&) override {
    manifest_seals.fetch_add(1);
    return ok();
  }
  Result<std::uint64_t> flush() override { return std::uint64_t{0}; }
  Lsn highest_reserved_lsn() const override {
    std::lock_guard l(store_->mu);
    // The last lsn already handed out, or 63 while the store is empty.
    return store_->next_lsn - 1;
  }
  // Everything reserved counts as stable at once, including messages not yet completed.
  Lsn stable_lsn() const override { return highest_reserved_lsn(); }
  Result<void> sync_file() override {
    syncs.fetch_add(1);
    if (take(fail_sync)) return Error::io(IoError::from_errno(5));
    return ok();
  }

 private:
  std::shared_ptr<FakeStore> store_;
  std::uint64_t seg_;
};

class FakeStarter : public cache::LogStarter {
 public:
  // Every start hands out this same store, so a test can drop one log, start another and still
  // read the earlier messages.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  Snapshot snapshot;
  // Not owned: it points at the most recently started log and dangles once the holder of that log
  // destroys it.
  FakeLog* last = nullptr;
  std::optional<Error> fail_recovery;

  Result<Snapshot> recover_snapshot(const RunningConfig&) override {
    if (fail_recovery) return *fail_recovery;
    // Returns what the test put in the field; nothing is derived from the store's messages.
    return snapshot;
  }
  Result<std::unique_ptr<cache::Log>> start(const RunningConfig& config, const Snapshot&) override {
    auto log = std::make_unique<FakeLog>(store, config->segment_size);
    last = log.get();
    return std::unique_ptr<cache::Log>(std::move(log));
  }
};

}  // namespace glisk::testing
