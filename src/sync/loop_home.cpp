/*
 * Holds callbacks until a loop ends, and gives each thread a current home that nested guards
 * replace and restore.
 */
#include "sync/loop_home.h"

namespace vex::rt {

namespace {
thread_local std::shared_ptr<LoopHome> t_home;
}

bool LoopHome::at_end(std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  at_end_.push_back(std::move(f));
  return true;
}

void LoopHome::end() {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_.store(true, std::memory_order_release);
    // Emptied under the lock but run after it, so a callback may call at_end, which returns false,
    // without deadlock.
    todo.swap(at_end_);
  }
  for (auto& f : todo) f();
}

std::shared_ptr<LoopHome> current_home() noexcept {
  // A nested run of another loop on this thread is no stay at home.
  if (!t_home || !t_home->executor().running_in_this_thread()) return nullptr;
  return t_home;
}

ScopedHome::ScopedHome(std::shared_ptr<LoopHome> home) noexcept : prev_(std::move(t_home)) {
  t_home = std::move(home);
}
// Guards must end in reverse order, on the thread that made them.
ScopedHome::~ScopedHome() { t_home = std::move(prev_); }

}  // namespace vex::rt
