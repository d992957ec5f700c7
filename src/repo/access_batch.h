// Access times written behind the requests that record them, for either repository.
// record() keeps the latest value of a key in memory and returns at once; a thread of its own
// hands what was recorded to the writer one interval after the first record, in one batch,
// so that a busy variant costs one write per interval instead of one per request. A crash
// may lose the last interval of access times, as it may lose other unflushed writes.
//
// A recorded value stays visible to pending() until its write has finished, so a read of
// the access time always sees the latest one recorded. One batch is written at a time, so a
// later value never lands before an earlier one. A batch whose write failed goes back to be
// written at the next interval, each of its values unless a later one was recorded since.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <pthread.h>

namespace vex::repo {

template <class Key, class Value>
class AccessBatch {
 public:
  using Batch = std::map<Key, Value, std::less<>>;

  // `write` stores a batch and returns true once it is stored; it runs on the batch's thread
  // or in drain() and may block, and returns only once nothing of the batch can still land.
  // A failure is the writer's to report: the requests that recorded the batch are answered.
  AccessBatch(std::function<bool(const Batch&)> write, std::chrono::milliseconds interval)
      : write_(std::move(write)), interval_(interval) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "vexilo-access");
      run();
    });
  }
  // Stops the thread, then writes what is still recorded.
  ~AccessBatch() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    drain();
  }
  AccessBatch(const AccessBatch&) = delete;
  AccessBatch& operator=(const AccessBatch&) = delete;

  // Records `value` as the key's latest; never waits for a write.
  void record(Key key, Value value) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = recorded_.empty();
      recorded_.insert_or_assign(std::move(key), std::move(value));
    }
    if (first) cv_.notify_one();
  }

  // The value recorded for the key and not yet written.
  std::optional<Value> pending(const Key& key) const {
    std::lock_guard lock(mu_);
    if (auto it = recorded_.find(key); it != recorded_.end()) return it->second;
    if (auto it = writing_.find(key); it != writing_.end()) return it->second;
    return std::nullopt;
  }

  // Writes everything recorded so far before it returns (waits: not for an event loop); what
  // failed to be written stays recorded.
  void drain() {
    std::lock_guard write_lock(write_mu_);
    write_taken();
  }

  // Drops the key's unwritten value (its record is gone).
  void forget(const Key& key) {
    std::lock_guard lock(mu_);
    recorded_.erase(key);
    writing_.erase(key);
  }
  // As above, and runs `fn` while no batch is being written, so that no write of an earlier
  // value lands after it (waits: not for an event loop).
  void forget(const Key& key, const std::function<void()>& fn) {
    std::lock_guard write_lock(write_mu_);
    forget(key);
    fn();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !recorded_.empty(); });
      if (stopping_) return;
      // Gather for one interval: every later record of the same key folds into this batch.
      cv_.wait_for(lock, interval_, [&] { return stopping_; });
      if (stopping_) return;
      lock.unlock();
      drain();
      lock.lock();
    }
  }

  // Takes what is recorded and writes it; the caller holds write_mu_.
  void write_taken() {
    Batch taken;
    {
      std::lock_guard lock(mu_);
      if (recorded_.empty()) return;
      taken = recorded_;
      writing_ = std::move(recorded_);
      recorded_.clear();
    }
    const bool written = write_(taken);
    std::lock_guard lock(mu_);
    // A value forgotten meanwhile has left writing_ and does not come back.
    if (!written) recorded_.merge(writing_);
    writing_.clear();
  }

  std::function<bool(const Batch&)> write_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Batch recorded_;
  Batch writing_;  // taken by the write under way, still visible to pending()
  bool stopping_ = false;
  std::mutex write_mu_;  // one batch write at a time, and none during forget(key, fn)
  std::thread thread_;
};

}  // namespace vex::repo
