// glisk engine-wide concurrency gate. Operations take it in read mode (the flusher's
// roll, the log flush, cleaning, point operations, iteration steps); a transaction takes
// it exclusively. Readers count themselves in one of many padded slots (picked per
// thread), so concurrent readers do not share one contended cache line; a writer raises
// a flag, which holds back new readers, and waits until every slot is empty. A thread
// that already holds the gate (either side) enters again without waiting, so nested
// entries never deadlock against a waiting writer.
//   auto g = ConcurrencyControl::read();
//   auto x = ConcurrencyControl::write();
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace glisk {

class ConcurrencyControl {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : cc_(o.cc_), slot_(o.slot_) { o.cc_ = nullptr; }
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard();

   private:
    friend class ConcurrencyControl;
    ReadGuard(ConcurrencyControl* cc, std::uint32_t slot) : cc_(cc), slot_(slot) {}
    ConcurrencyControl* cc_;
    std::uint32_t slot_;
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
  // As read(), but none instead of waiting while a writer holds or waits for the gate.
  static std::optional<ReadGuard> try_read();
  static WriteGuard write();

 private:
  static constexpr std::uint32_t SLOTS = 64;
  struct alignas(64) Slot {
    std::atomic<std::int64_t> readers{0};
  };
  static ConcurrencyControl& instance();

  std::array<Slot, SLOTS> slots_;
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;  // one writer at a time
  std::mutex wait_mu_;
  std::condition_variable writer_done_;
};

}  // namespace glisk
