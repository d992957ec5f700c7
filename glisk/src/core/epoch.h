// glisk epoch-based reclamation and the operation `Guard`.
//
//   Guard g = pin();                 // pins this thread's epoch for g's lifetime
//   g.defer([p] { delete p; });      // runs once every guard pinned before it has ended
//   Guard u = Guard::unprotected();  // deferrals through it run at once
//
// A Guard also carries the tree layer's `read_pids` and `written_pids` lists.
// Pins nest per thread; objects removed while any guard could see them are
// destroyed only after every thread pinned at removal time has unpinned. Deferred
// work runs on whichever thread collects, when it leaves its outermost pin (or in
// `epoch::collect`/`flush`), never inside `defer` itself.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"

namespace glisk {

namespace epoch {
struct Participant;
// Advances the global epoch as far as the pinned threads allow and runs every
// deferral that became safe (also those left by exited threads). For tests and
// shutdown; normal operation collects on its own every few deferrals.
void collect();
// Repeats `collect` until no deferred work that can run remains (bounded tries).
void flush();
std::uint64_t global_epoch();
// Number of deferrals handed over and not yet run, over all threads (approximate).
std::uint64_t pending();
}  // namespace epoch

class Guard {
 public:
  Guard(Guard&& o) noexcept;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard();

  static Guard unprotected() { return Guard(nullptr); }
  bool is_pinned() const { return participant_ != nullptr; }

  // Runs `fn` once no thread pinned now can still use what it releases; at once
  // when the guard is unprotected.
  void defer(std::function<void()> fn) const;
  template <class T>
  void defer_delete(T* p) const {
    defer([p] { delete p; });
  }
  // Hands this thread's deferrals to the collector now.
  void flush() const;

  std::vector<PageId> read_pids;
  std::vector<PageId> written_pids;

 private:
  friend Guard pin();
  explicit Guard(epoch::Participant* p) : participant_(p) {}
  epoch::Participant* participant_;
};

Guard pin();

}  // namespace glisk
