// Access times written behind the requests that record them. record() keeps the latest value
// of a key in memory and returns at once; a thread of its own hands what was recorded to the
// writer every interval, in one batch, so that a busy variant costs one write per interval
// instead of one transaction per request. A crash may lose the last interval of access
// times, as it may lose the engine's other unflushed writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vex::repo::glisk {

class AccessBatch {
 public:
  using Batch = std::map<std::string, std::string, std::less<>>;
  // `write` stores a batch (key to value); it runs on the batch's thread or in drain().
  AccessBatch(std::function<void(Batch)> write, std::chrono::milliseconds interval);
  // Writes what is still recorded, then stops the thread.
  ~AccessBatch();
  AccessBatch(const AccessBatch&) = delete;
  AccessBatch& operator=(const AccessBatch&) = delete;

  // Records `value` as the key's latest; never waits for a write.
  void record(std::string key, std::string value);
  // The value recorded for the key and not yet written.
  std::optional<std::string> pending(const std::string& key) const;
  // Writes everything recorded so far before it returns (waits: not for an event loop).
  void drain();
  // Drops the key's unwritten value and runs `fn` while no batch is being written, so that
  // no write of an earlier value lands after it (waits: not for an event loop).
  void forget(const std::string& key, const std::function<void()>& fn);

 private:
  void run();
  // Takes what is recorded and writes it; the caller holds write_mu_.
  void write_taken();

  std::function<void(Batch)> write_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Batch recorded_;
  bool stopping_ = false;
  std::mutex write_mu_;  // one batch write at a time, and none during forget()
  std::thread thread_;
};

}  // namespace vex::repo::glisk
