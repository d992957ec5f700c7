// The read that never waits: it answers from memory like get(), and says so instead of
// waiting when the page is only on disk or a transaction holds the engine.
#include <chrono>
#include <future>
#include <thread>

#include "tree/tree_fixture.h"

using namespace glisk;
using namespace glisk::testing;

namespace {

std::string key(int i) { return "key-" + std::to_string(i); }

}  // namespace

TEST(TryGet, AnswersFromMemoryAsGetDoes) {
  DbFixture f;
  Tree t = f.tree("t");
  // Enough entries for splits, so that the read descends through index nodes.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(t.insert(key(i), "value-" + std::to_string(i)));
  for (int i : {0, 1, 999, 1999, 2000, -1}) {
    auto now = t.try_get(key(i));
    ASSERT_TRUE(now) << "key " << i << " is in memory";
    ASSERT_TRUE(*now) << now->error().display();
    EXPECT_EQ(str(**now), str(*t.get(key(i)))) << "key " << i;
  }
}

TEST(TryGet, PagesOnlyOnDiskAreLeftToGet) {
  DbFixture f;
  {
    Tree t = f.tree("t");
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(t.insert(key(i), std::string(100, 'v')));
    ASSERT_TRUE(t.flush());
  }
  ASSERT_NO_FATAL_FAILURE(f.reopen());
  Tree t = f.tree("t");
  // After a restart the leaves are on disk only: the first read would have to load one.
  EXPECT_FALSE(t.try_get(key(1500)));
  EXPECT_EQ(str(*t.get(key(1500))), std::string(100, 'v'));
  auto now = t.try_get(key(1500));
  ASSERT_TRUE(now) << "get() loaded the page";
  EXPECT_EQ(str(**now), std::string(100, 'v'));
}

TEST(TryGet, DoesNotWaitForATransaction) {
  DbFixture f;
  Tree t = f.tree("t");
  ASSERT_TRUE(t.insert("k", "before"));
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread writer([&] {
    bool signalled = false;  // the body may run again after a conflict
    auto r = transaction(
        [&](TransactionalTree& tx) -> TxResult<void> {
          GLISK_TRY(tx.insert("k", "after"));
          if (!signalled) inside.set_value();
          signalled = true;
          released.wait();
          return TxResult<void>();
        },
        t);
    EXPECT_TRUE(r);
  });
  inside.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.try_get("k"));
  // Generous: it must not wait for the transaction, which is held until released below.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  release.set_value();
  writer.join();
  auto now = t.try_get("k");
  ASSERT_TRUE(now);
  EXPECT_EQ(str(**now), "after");
}

TEST(TryGet, ARefusedSplitTakesNoPageId) {
  DbFixture f;
  Tree t = f.tree("t");
  // One entry past the split size: the next descent would split the leaf, which a read
  // that must not wait refuses.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(t.insert(key(i), "v"));
  PageCache& pc = t.record()->pc();
  const PageId before = pc.next_fresh_pid();
  const std::size_t free_before = pc.free_list()->size();
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(t.try_get(key(3)));
  EXPECT_EQ(pc.next_fresh_pid(), before);
  EXPECT_EQ(pc.free_list()->size(), free_before);
  EXPECT_EQ(str(*t.get(key(3))), "v");
  EXPECT_GT(pc.next_fresh_pid(), before) << "get() splits the leaf";
}
