// Epoch-deferred support work: the header lsn only rises; freed ids come back
// largest first.
#include <gtest/gtest.h>

#include "cache/free_list.h"
#include "core/deferred.h"

using namespace glisk;

// Checks deferred work under both kinds of guard: with an unprotected one it takes effect at once,
// with a pinned one it waits for the epoch.
TEST(Deferred, BumpLsnNeverLowersTheCell) {
  auto cell = std::make_shared<std::atomic<Lsn>>(100);
  Guard u = Guard::unprotected();
  defer_bump_lsn(u, 50, cell);
  EXPECT_EQ(cell->load(), 100);
  defer_bump_lsn(u, 150, cell);
  EXPECT_EQ(cell->load(), 150);
  {
    Guard g = pin();
    defer_bump_lsn(g, 200, cell);
    EXPECT_EQ(cell->load(), 150);  // waits for the epoch
  }
  // The pinned guard has to be gone before flushing, or the bump to 200 could not run.
  epoch::flush();
  epoch::flush();
  EXPECT_EQ(cell->load(), 200);
}

TEST(Deferred, FreedIdsFormAMaxHeap) {
  auto free = std::make_shared<FreeList>();
  Guard u = Guard::unprotected();
  for (PageId p : {3, 9, 5}) defer_free_pid(u, free, p);
  EXPECT_EQ(free->top(), std::optional<PageId>(9));
  EXPECT_EQ(free->pop(), std::optional<PageId>(9));
  EXPECT_EQ(free->pop(), std::optional<PageId>(5));
  defer_free_pid(u, free, 7);
  // After 9 and 5 are popped, 3 and 7 are left, so this free finds 7 still in the heap.
  EXPECT_DEATH(defer_free_pid(u, free, 7), "pid 7 was double-freed");
}
