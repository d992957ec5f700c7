/*
 * Gathers values by key in memory and hands them to a writer callback in batches, from a thread of
 * its own. The short-held mu_ guards the map and the stop flag, while write_mu_ is held across a
 * whole write. Where both are taken, write_mu_ comes first; taking them the other way round could
 * deadlock.
 */
#include "repo/glisk/access_batch.h"

#include <pthread.h>

#include <utility>

namespace vex::repo::glisk {

AccessBatch::AccessBatch(std::function<void(Batch)> write, std::chrono::milliseconds interval)
    : write_(std::move(write)), interval_(interval) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vexilo-access");
    run();
  });
}

AccessBatch::~AccessBatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Once joined, the thread takes no more batches, so the drain after it writes whatever the
  // thread left behind when it saw the stop flag.
  thread_.join();
  drain();
}

void AccessBatch::record(std::string key, std::string value) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = recorded_.empty();
    recorded_.insert_or_assign(std::move(key), std::move(value));
  }
  // Only the step from empty to non-empty can end the thread's first wait; later records join the
  // batch being gathered.
  if (first) cv_.notify_one();
}

std::optional<std::string> AccessBatch::pending(const std::string& key) const {
  std::lock_guard lock(mu_);
  if (auto it = recorded_.find(key); it != recorded_.end()) return it->second;
  return std::nullopt;
}

void AccessBatch::write_taken() {
  Batch taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(recorded_);
  }
  if (!taken.empty()) write_(std::move(taken));
}

void AccessBatch::drain() {
  std::lock_guard write_lock(write_mu_);
  write_taken();
}

void AccessBatch::forget(const std::string& key, const std::function<void()>& fn) {
  std::lock_guard write_lock(write_mu_);
  {
    std::lock_guard lock(mu_);
    recorded_.erase(key);
  }
  fn();
}

void AccessBatch::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !recorded_.empty(); });
    if (stopping_) return;
    // Gather for one interval: every later access of the same key folds into this batch.
    cv_.wait_for(lock, interval_, [&] { return stopping_; });
    if (stopping_) return;
    // Released before write_mu_ is taken, so record() never waits behind a slow write.
    lock.unlock();
    {
      std::lock_guard write_lock(write_mu_);
      write_taken();
    }
    lock.lock();
  }
}

}  // namespace vex::repo::glisk
