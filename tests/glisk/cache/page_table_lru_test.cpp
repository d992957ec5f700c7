// Page table mapping, limits, leaf races and teardown; LRU sizing and eviction.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cache/lru.h"
#include "cache/page_table.h"

using namespace glisk;

namespace {
Page page_with_marker() {
  Page p;
  p.set_update(Update::node(Node()));
  return p;
}
}  // namespace

TEST(PageTable, MappingLimitsAndLeaves) {
  PageTable t;
  Guard g = pin();
  PageSlot* s0 = t.traverse(0, g);
  PageSlot* s_last = t.traverse(262143, g);
  EXPECT_EQ(s_last - s0, 262143);
  EXPECT_EQ(t.leaf_count(), 1u);
  PageSlot* s_next = t.traverse(262144, g);
  EXPECT_EQ(t.leaf_count(), 2u);
  EXPECT_NE(s_next, s0 + 262144);  // a separate leaf
  t.traverse(PageTable::MAX_PID - 1, g);
  EXPECT_DEATH(t.traverse(PageTable::MAX_PID, g), "trying to access key of 137438953472, which is higher than 2 \\^ 37");
  EXPECT_DEATH(t.traverse(PageTable::MAX_PID + 1, g), "which is higher than 2 \\^ 37");

  t.insert(3, page_with_marker(), g);
  EXPECT_DEATH(t.insert(3, page_with_marker(), g), "assertion failed: old.is_null\\(\\)");
}

TEST(PageTable, RacingThreadsShareOneLeaf) {
  for (int round = 0; round < 20; ++round) {
    PageTable t;
    std::atomic<bool> go{false};
    PageSlot* seen[8];
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        while (!go.load()) {
        }
        Guard g = pin();
        seen[i] = t.traverse(262144 * 3 + 5, g);
      });
    }
    go = true;
    for (auto& th : ts) th.join();
    for (int i = 1; i < 8; ++i) EXPECT_EQ(seen[i], seen[0]);
  }
}

TEST(PageTable, TeardownFreesEveryDenseRecord) {
  // The sanitizer build (scripts/ci/glisk-tsan.sh) reports a leaked or doubly freed record.
  auto t = std::make_unique<PageTable>();
  Guard g = pin();
  for (PageId pid = 0; pid < 5; ++pid) t->insert(pid, page_with_marker(), g);
  EXPECT_EQ(t->leaf_count(), 1u);
  t.reset();
}

TEST(Lru, CapacityAndSizeClasses) {
  EXPECT_DEATH(Lru(255), "Please configure the cache capacity to be at least 256 bytes");
  EXPECT_EQ(Lru(256, 256).shard_capacity(), 1u);
  EXPECT_EQ(Lru(1000, 256).shard_capacity(), 3u);
  EXPECT_EQ(Lru(1ULL << 30).shard_capacity(), 4u << 20);
  // A small cache gets few shards, so that the blocks not yet applied hold little beside its
  // budget; from 256 MiB up it gets them all.
  const std::pair<std::uint64_t, std::size_t> shards[] = {
      {256, 1}, {2 << 20, 2}, {(2 << 20) - 1, 1}, {8 << 20, 8}, {64 << 20, 64}, {256 << 20, 256}, {1ULL << 30, 256}};
  for (auto [capacity, n] : shards) {
    EXPECT_EQ(Lru(capacity).shard_count(), n) << capacity;
    const std::uint64_t block = Lru::BLOCK_SLOTS * Lru::SHARD_PAGE_BYTES;
    EXPECT_LE(n * block, std::max<std::uint64_t>(capacity / 4, block)) << capacity;
  }
  const std::uint64_t sizes[] = {1, 2, 3, 4, 5};
  const std::uint64_t want[] = {1, 2, 4, 4, 8};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(1ULL << Lru::size_class(sizes[i]), want[i]);
}

TEST(Lru, BatchesOf64AndEviction) {
  // Shard capacity 100 bytes; pages 5 and 261 share shard 5 (local ids 0 and 1).
  Lru lru(256 * 100, 256);
  Guard g = pin();
  for (int i = 0; i < 63; ++i) EXPECT_TRUE(lru.accessed(5, 64, g).empty());
  EXPECT_TRUE(lru.accessed(261, 64, g).empty());
  EXPECT_EQ(lru.shard_count_tracked(5), 0u);  // nothing applied yet
  // The 65th access fills a new block and applies the first 64: 5 then 261, 128
  // bytes over a 100-byte budget, so the least recently used (5) goes.
  EXPECT_EQ(lru.accessed(5, 64, g), std::vector<PageId>{5});
  EXPECT_EQ(lru.shard_count_tracked(5), 1u);
  EXPECT_EQ(lru.shard_size(5), 64u);

  // A single page larger than its shard stays tracked.
  Lru small(256, 256);
  for (int i = 0; i < 64; ++i) small.accessed(7, 1000, g);
  EXPECT_TRUE(small.accessed(7, 1000, g).empty());
  EXPECT_EQ(small.shard_count_tracked(7), 1u);
}

TEST(Lru, EvictionMapsLocalIdsBackToPids) {
  Lru lru(256 * 16, 256);
  Guard g = pin();
  std::vector<PageId> evicted;
  // Alternate 261 (local 1) and 517 (local 2), each 16 bytes, in a 16-byte shard.
  for (int i = 0; i < 200; ++i) {
    auto out = lru.accessed(i % 2 ? 261 : 517, 16, g);
    evicted.insert(evicted.end(), out.begin(), out.end());
  }
  ASSERT_FALSE(evicted.empty());
  for (PageId p : evicted) EXPECT_TRUE(p == 261 || p == 517) << p;
}

TEST(Lru, ConcurrentRecordingLosesNothing) {
  Lru lru(1ULL << 30, 256);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        Guard g = pin();
        lru.accessed(static_cast<PageId>((i % 50) * 256 + 9), static_cast<std::uint64_t>(2 + t), g);
      }
    });
  }
  for (auto& th : ts) th.join();
  // 160000 records in shard 9: all but the last partial block have been applied.
  EXPECT_EQ(lru.shard_count_tracked(9), 50u);
  epoch::flush();
}
