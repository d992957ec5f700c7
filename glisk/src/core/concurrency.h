// glisk engine-wide concurrency gate. Operations take it in read mode (the flusher's
// roll, the log flush, cleaning, point operations); a transaction takes it
// exclusively. Until the first transaction readers only count themselves; from then
// on every reader takes the shared side of a reader-writer lock.
//   auto g = ConcurrencyControl::read();
//   auto x = ConcurrencyControl::write();
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace glisk {

class ConcurrencyControl {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : cc_(o.cc_), fast_(o.fast_) { o.cc_ = nullptr; }
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard();

   private:
    friend class ConcurrencyControl;
    ReadGuard(ConcurrencyControl* cc, bool fast) : cc_(cc), fast_(fast) {}
    ConcurrencyControl* cc_;
    bool fast_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : cc_(o.cc_) { o.cc_ = nullptr; }
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard();

   private:
    friend class ConcurrencyControl;
    explicit WriteGuard(ConcurrencyControl* cc) : cc_(cc) {}
    ConcurrencyControl* cc_;
  };

  static ReadGuard read();
  static WriteGuard write();

 private:
  static ConcurrencyControl& instance();
  std::atomic<std::uint32_t> active{0};
  std::shared_mutex rw;
  std::atomic<bool> ready{false};
};

}  // namespace glisk
