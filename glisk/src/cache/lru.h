// glisk page-access tracking. 256 shards (pid mod 256); accesses are recorded
// lock-free into blocks of 64 packed records (local id, log2 size class) and applied
// in batches by whichever thread fills a block and gets the shard's try-only lock.
// `accessed` returns the pids to page out when a shard is over its budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/epoch.h"
#include "core/types.h"

namespace glisk {

class Lru {
 public:
  static constexpr std::size_t SHARDS = 256;
  static constexpr std::size_t BLOCK_SLOTS = 64;

  explicit Lru(std::uint64_t cache_capacity);
  Lru(const Lru&) = delete;
  ~Lru();

  std::vector<PageId> accessed(PageId pid, std::uint64_t size, const Guard& guard);

  // Inspection for tests.
  std::uint64_t shard_capacity() const;
  std::uint64_t shard_size(std::size_t shard) const;
  std::size_t shard_count_tracked(std::size_t shard) const;

  static std::uint8_t size_class(std::uint64_t size);

 private:
  struct Shard;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace glisk
