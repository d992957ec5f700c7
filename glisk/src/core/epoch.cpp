#include "core/epoch.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace glisk {
namespace epoch {

namespace {
struct Deferred {
  std::uint64_t epoch;
  std::function<void()> fn;
};
}  // namespace

struct alignas(64) Participant {
  // (epoch << 1) | 1 while pinned, 0 when not.
  std::atomic<std::uint64_t> state{0};
  std::atomic<bool> in_use{false};
  Participant* next = nullptr;  // registry link, never changes once published
  int depth = 0;
  std::vector<Deferred> bag;
  // The buffer the last collection ran its deferrals from, kept for the next one.
  std::vector<Deferred> spare;
  unsigned since_collect = 0;
};

namespace {

std::atomic<std::uint64_t> g_epoch{2};
std::atomic<std::uint64_t> g_pending{0};
std::atomic<Participant*> g_registry{nullptr};

std::mutex& orphan_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Deferred>& orphans() {
  static auto* v = new std::vector<Deferred>;
  return *v;
}

Participant* acquire_participant() {
  for (Participant* p = g_registry.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    bool expected = false;
    if (!p->in_use.load(std::memory_order_relaxed) && p->in_use.compare_exchange_strong(expected, true)) return p;
  }
  auto* p = new Participant;  // never freed: slots are reused by later threads
  p->in_use.store(true);
  Participant* head = g_registry.load();
  do {
    p->next = head;
  } while (!g_registry.compare_exchange_weak(head, p));
  return p;
}

// Moves the deferrals that became safe at epoch `now` out of `bag`, into `ready`.
std::vector<Deferred> take_ready(std::vector<Deferred>& bag, std::uint64_t now, std::vector<Deferred> ready = {}) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < bag.size(); ++i) {
    if (bag[i].epoch + 2 <= now) {
      ready.push_back(std::move(bag[i]));
    } else {
      if (keep != i) bag[keep] = std::move(bag[i]);
      ++keep;
    }
  }
  bag.resize(keep);
  return ready;
}

// Runs outside the bag: a deferral may defer more work. Gives back the emptied buffer.
std::vector<Deferred> run_all(std::vector<Deferred> ready) {
  for (auto& d : ready) {
    d.fn();
    g_pending.fetch_sub(1);
  }
  ready.clear();
  return ready;
}

bool try_advance() {
  std::uint64_t e = g_epoch.load();
  for (Participant* p = g_registry.load(); p != nullptr; p = p->next) {
    std::uint64_t s = p->state.load();
    if ((s & 1) != 0 && (s >> 1) != e) return false;
  }
  return g_epoch.compare_exchange_strong(e, e + 1) || true;
}

void collect_orphans() {
  std::vector<Deferred> ready;
  {
    std::lock_guard lock(orphan_mutex());
    ready = take_ready(orphans(), g_epoch.load());
  }
  run_all(std::move(ready));
}

struct Local {
  Participant* p = nullptr;
  ~Local() {
    if (p == nullptr) return;
    // A thread that ends hands its remaining deferrals to the orphan list.
    if (!p->bag.empty()) {
      std::lock_guard lock(orphan_mutex());
      for (auto& d : p->bag) orphans().push_back(std::move(d));
      p->bag.clear();
    }
    p->state.store(0);
    p->depth = 0;
    p->in_use.store(false, std::memory_order_release);
  }
};

thread_local Local t_local;

Participant* local() {
  if (t_local.p == nullptr) t_local.p = acquire_participant();
  return t_local.p;
}

void local_collect(Participant* p) {
  try_advance();
  // A deferral that collects again meanwhile finds no spare and takes a buffer of its own.
  p->spare = run_all(take_ready(p->bag, g_epoch.load(), std::move(p->spare)));
  collect_orphans();
}

}  // namespace

void collect() {
  Participant* p = local();
  if (p->depth == 0) {
    // Not pinned: a collection here may run every deferral that became safe.
    local_collect(p);
    try_advance();
    local_collect(p);
  } else {
    local_collect(p);
  }
}

void flush() {
  for (int i = 0; i < 8 && g_pending.load() > 0; ++i) collect();
  // Move this thread's leftovers to the orphans so that other threads may run them.
  Participant* p = local();
  if (p->depth == 0 && !p->bag.empty()) {
    std::lock_guard lock(orphan_mutex());
    for (auto& d : p->bag) orphans().push_back(std::move(d));
    p->bag.clear();
  }
}

std::uint64_t global_epoch() { return g_epoch.load(); }
std::uint64_t pending() { return g_pending.load(); }

void pin_participant(Participant* p) {
  if (p->depth++ == 0) {
    std::uint64_t e = g_epoch.load();
    p->state.store((e << 1) | 1);  // seq_cst: ordered before every later load of this pin
  }
}

void unpin_participant(Participant* p) {
  if (--p->depth == 0) {
    p->state.store(0);
    if (!p->bag.empty() && (++p->since_collect >= 16 || p->bag.size() >= 64)) {
      p->since_collect = 0;
      local_collect(p);
    }
  }
}

// Deferred work runs only when the thread leaves its outermost pin, never inside a
// `defer` call: the deferring code may hold a lock that the deferred work takes.
void defer_on(Participant* p, std::function<void()> fn) {
  g_pending.fetch_add(1);
  p->bag.push_back(Deferred{g_epoch.load(), std::move(fn)});
}

}  // namespace epoch

Guard pin() {
  epoch::Participant* p = epoch::local();
  epoch::pin_participant(p);
  return Guard(p);
}

Guard::Guard(Guard&& o) noexcept
    : read_pids(std::move(o.read_pids)), written_pids(std::move(o.written_pids)), participant_(o.participant_) {
  o.participant_ = nullptr;
}

Guard::~Guard() {
  if (participant_ != nullptr) epoch::unpin_participant(participant_);
}

void Guard::defer(std::function<void()> fn) const {
  if (participant_ == nullptr) {
    fn();
    return;
  }
  epoch::defer_on(participant_, std::move(fn));
}

void Guard::flush() const {
  if (participant_ != nullptr) epoch::local_collect(participant_);
}

}  // namespace glisk
