#include "core/concurrency.h"

#include <thread>

#include "core/oneshot.h"

namespace glisk {

namespace {
constexpr std::uint32_t RW_REQUIRED_BIT = 0x80000000u;
ConcurrencyControl* create_gate();
Lazy<ConcurrencyControl> gate(&create_gate);
}  // namespace

ConcurrencyControl& ConcurrencyControl::instance() { return gate.deref(); }

namespace {
ConcurrencyControl* create_gate() { return new ConcurrencyControl; }
}  // namespace

ConcurrencyControl::ReadGuard ConcurrencyControl::read() {
  ConcurrencyControl& cc = instance();
  std::uint32_t old = cc.active.fetch_add(1);
  if (old < RW_REQUIRED_BIT) return ReadGuard(&cc, true);
  cc.active.fetch_sub(1);
  cc.rw.lock_shared();
  return ReadGuard(&cc, false);
}

ConcurrencyControl::ReadGuard::~ReadGuard() {
  if (cc_ == nullptr) return;
  if (fast_) {
    cc_->active.fetch_sub(1);
  } else {
    cc_->rw.unlock_shared();
  }
}

ConcurrencyControl::WriteGuard ConcurrencyControl::write() {
  ConcurrencyControl& cc = instance();
  std::uint32_t cur = cc.active.load();
  bool set_it = false;
  while ((cur & RW_REQUIRED_BIT) == 0) {
    if (cc.active.compare_exchange_weak(cur, cur | RW_REQUIRED_BIT)) {
      set_it = true;
      break;
    }
  }
  if (set_it) {
    while (cc.active.load() != RW_REQUIRED_BIT) std::this_thread::yield();
    cc.ready.store(true);
  }
  while (!cc.ready.load()) std::this_thread::yield();
  cc.rw.lock();
  return WriteGuard(&cc);
}

ConcurrencyControl::WriteGuard::~WriteGuard() {
  if (cc_ != nullptr) cc_->rw.unlock();
}

}  // namespace glisk
