// A loop that lends itself as the home of long-lived I/O objects: a database connection whose
// driver keeps a read waiting on the loop, say, so that the loop's own tasks use it without
// a hop to another thread.
//
// Such objects must be gone before their loop's io_context is, and must not keep the loop
// running: a home tells them when its loop has ended for good (on the loop's thread, once
// nothing runs there any more, before its io_context is destroyed), and the loop stops
// itself instead of waiting to run out of work. A loop that is no home (a test's, a passing
// run) lends nothing: such objects live elsewhere.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace vex::rt {

class LoopHome {
 public:
  explicit LoopHome(boost::asio::io_context::executor_type ex) : ex_(ex) {}
  LoopHome(const LoopHome&) = delete;
  LoopHome& operator=(const LoopHome&) = delete;

  boost::asio::io_context::executor_type executor() const noexcept { return ex_; }
  // Keeps `f` to run when the loop ends; false, and `f` dropped, once it has ended.
  bool at_end(std::function<void()> f);
  // The loop has ended: runs what at_end kept, once, on the calling thread.
  void end();
  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }

 private:
  boost::asio::io_context::executor_type ex_;
  mutable std::mutex mu_;
  std::atomic<bool> ended_{false};
  std::vector<std::function<void()>> at_end_;
};

// The home that the calling thread's loop lends, when it lends one and is running it.
std::shared_ptr<LoopHome> current_home() noexcept;

// Makes `home` the calling thread's for the guard's lifetime.
class ScopedHome {
 public:
  explicit ScopedHome(std::shared_ptr<LoopHome> home) noexcept;
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::shared_ptr<LoopHome> prev_;
};

}  // namespace vex::rt
