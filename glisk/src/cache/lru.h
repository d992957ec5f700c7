// glisk page-access tracking. Up to 256 shards (pid mod the shard count); accesses are
// recorded lock-free into blocks of 64 packed records (local id, log2 size class) and applied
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
  static constexpr std::size_t MAX_SHARDS = 256;
  static constexpr std::size_t BLOCK_SLOTS = 64;
  // The page size a shard is sized for (see `shards_for`).
  static constexpr std::uint64_t SHARD_PAGE_BYTES = 4096;

  // A page whose access waits in a block not yet applied stays in memory uncounted, so the
  // pages a cache can hold beyond its budget are the shard count times a block. Each shard is
  // given room for four blocks of 4 KiB pages, up to MAX_SHARDS: a small cache gets few
  // shards, so that its budget, not the blocks, bounds what stays in memory (a 2 MiB cache
  // with 256 shards held about 16,000 pages, several times the budget, once its database
  // spread the accesses over that many pages). 4 KiB is what a leaf of small records counts
  // in memory, rounded up to its size class; sized for 1 KiB pages, a 2 MiB cache under the
  // service's load held up to a quarter more than its budget.
  static std::size_t shards_for(std::uint64_t cache_capacity);

  explicit Lru(std::uint64_t cache_capacity) : Lru(cache_capacity, shards_for(cache_capacity)) {}
  // `shards` a power of two from 1 to MAX_SHARDS.
  Lru(std::uint64_t cache_capacity, std::size_t shards);
  Lru(const Lru&) = delete;
  ~Lru();

  std::vector<PageId> accessed(PageId pid, std::uint64_t size, const Guard& guard);

  // Inspection for tests.
  std::size_t shard_count() const { return shards_.size(); }
  std::uint64_t shard_capacity() const;
  std::uint64_t shard_size(std::size_t shard) const;
  std::size_t shard_count_tracked(std::size_t shard) const;

  static std::uint8_t size_class(std::uint64_t size);

 private:
  struct Shard;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace glisk
