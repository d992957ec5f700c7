#include "core/concurrency.h"

#include <thread>

#include "core/oneshot.h"

namespace glisk {

namespace {
ConcurrencyControl* create_gate();
Lazy<ConcurrencyControl> gate(&create_gate);

struct ThreadState {
  std::uint32_t slot;
  int reads = 0;       // read entries this thread holds
  bool writing = false;  // holds the exclusive side
};
// Slots are handed out in turn, so up to SLOTS threads never share one.
std::atomic<std::uint32_t> next_slot{0};
ThreadState& me() {
  thread_local ThreadState st{next_slot.fetch_add(1, std::memory_order_relaxed)};
  return st;
}
constexpr std::uint32_t NOT_COUNTED = UINT32_MAX;
}  // namespace

ConcurrencyControl& ConcurrencyControl::instance() { return gate.deref(); }

namespace {
ConcurrencyControl* create_gate() { return new ConcurrencyControl; }
}  // namespace

ConcurrencyControl::ReadGuard ConcurrencyControl::read() {
  ConcurrencyControl& cc = instance();
  ThreadState& st = me();
  if (st.writing) return ReadGuard(&cc, NOT_COUNTED);
  std::uint32_t slot = st.slot % SLOTS;
  std::atomic<std::int64_t>& count = cc.slots_[slot].readers;
  if (st.reads > 0) {
    // Already inside: a waiting writer waits for this thread anyway.
    count.fetch_add(1, std::memory_order_seq_cst);
    ++st.reads;
    return ReadGuard(&cc, slot);
  }
  for (;;) {
    count.fetch_add(1, std::memory_order_seq_cst);
    if (!cc.writer_.load(std::memory_order_seq_cst)) break;
    count.fetch_sub(1, std::memory_order_seq_cst);
    std::unique_lock lock(cc.wait_mu_);
    cc.writer_done_.wait(lock, [&] { return !cc.writer_.load(std::memory_order_seq_cst); });
  }
  ++st.reads;
  return ReadGuard(&cc, slot);
}

std::optional<ConcurrencyControl::ReadGuard> ConcurrencyControl::try_read() {
  ConcurrencyControl& cc = instance();
  ThreadState& st = me();
  if (st.writing || st.reads > 0) return read();  // never waits from here
  std::uint32_t slot = st.slot % SLOTS;
  std::atomic<std::int64_t>& count = cc.slots_[slot].readers;
  count.fetch_add(1, std::memory_order_seq_cst);
  if (cc.writer_.load(std::memory_order_seq_cst)) {
    count.fetch_sub(1, std::memory_order_seq_cst);
    return std::nullopt;
  }
  ++st.reads;
  return ReadGuard(&cc, slot);
}

ConcurrencyControl::ReadGuard::~ReadGuard() {
  if (cc_ == nullptr || slot_ == NOT_COUNTED) return;
  --me().reads;
  cc_->slots_[slot_].readers.fetch_sub(1, std::memory_order_seq_cst);
}

ConcurrencyControl::WriteGuard ConcurrencyControl::write() {
  ConcurrencyControl& cc = instance();
  ThreadState& st = me();
  cc.writers_.lock();
  cc.writer_.store(true, std::memory_order_seq_cst);
  // Wait for every reader that entered before the flag; this thread's own entries
  // (a writer that still holds a read) could never leave, so they are not waited for.
  for (unsigned spins = 0;; ++spins) {
    std::int64_t own = st.reads;
    std::int64_t total = 0;
    for (const Slot& s : cc.slots_) total += s.readers.load(std::memory_order_seq_cst);
    if (total - own <= 0) break;
    if (spins > 64) std::this_thread::yield();
  }
  st.writing = true;
  return WriteGuard(&cc);
}

ConcurrencyControl::WriteGuard::~WriteGuard() {
  if (cc_ == nullptr) return;
  me().writing = false;
  {
    std::lock_guard lock(cc_->wait_mu_);
    cc_->writer_.store(false, std::memory_order_seq_cst);
  }
  cc_->writer_done_.notify_all();
  cc_->writers_.unlock();
}

}  // namespace glisk
