// The pid set of a log segment against std::set, through growth, erasure and the reuse of
// erased slots.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/pid_set.h"

using namespace glisk;

TEST(PidSet, MatchesAnOrderedSetThroughChurn) {
  std::mt19937_64 rng(7);
  // Small ranges keep ids coming back after their erasure; the large one spreads them out.
  for (std::uint64_t range : {8ULL, 300ULL, 1ULL << 37}) {
    PidSet set;
    std::set<PageId> model;
    for (int step = 0; step < 20000; ++step) {
      PageId pid = rng() % range;
      if (rng() % 3 == 0) {
        ASSERT_EQ(set.erase(pid), model.erase(pid)) << range << " " << step;
      } else {
        ASSERT_EQ(set.insert(pid), model.insert(pid).second) << range << " " << step;
      }
      ASSERT_EQ(set.size(), model.size());
      PageId probe = rng() % range;
      ASSERT_EQ(set.count(probe), model.count(probe));
      if (step % 4000 == 3999) {
        std::set<PageId> seen;
        set.for_each([&](PageId p) { EXPECT_TRUE(seen.insert(p).second) << p; });
        ASSERT_EQ(seen, model);
      }
    }
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.count(*model.begin()), 0u);
    EXPECT_TRUE(set.insert(*model.begin()));
  }
}
