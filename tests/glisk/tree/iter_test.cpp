// Iteration: ranges with every kind of bound, prefix scans with 0xFF bytes, both
// directions mixed on one iterator, walks across leaves that split or merge between
// steps, and the whole-tree operations built on it.
#include <random>
#include <set>

#include "tree/tree_fixture.h"

using namespace glisk;
using namespace glisk::testing;

namespace {

// Order and duplicates are kept, so comparing the result with an expected vector checks sequence
// as well as membership.
std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::string> out;
  for (auto& [k, v] : kv) out.push_back(k);
  return out;
}

Bound inc(const std::string& s) { return Bound::included(IVec::from_string(s)); }
Bound exc(const std::string& s) { return Bound::excluded(IVec::from_string(s)); }

}  // namespace

TEST(TreeIter, RangesAndPrefixScansYieldExactlyTheirKeys) {
  DbFixture f;
  Tree t = f.tree("t");
  // These keys sit on byte-order edges: the empty key, "a" followed by 0x00 (just after "a" and
  // before "ab"), and runs of 0xFF that sort after all the letters.
  std::vector<std::string> all = {"",          "a",         bytes({0x61, 0x00}), "ab",          bytes({0x61, 0xFF}),
                                  bytes({0x61, 0xFF, 0x01}), "b",         bytes({0xFF}),       bytes({0xFF, 0xFF}),
                                  bytes({0xFF, 0x00})};
  // Enough extra keys for several leaves.
  for (int i = 0; i < 60; ++i) all.push_back("m" + std::to_string(i));
  // std::string compares bytes as unsigned, so the sorted vector is the order the scans are
  // expected to yield.
  std::sort(all.begin(), all.end());
  for (auto& k : all) ASSERT_TRUE(t.insert(k, "v" + k));

  // The expected keys come from a plain filter over the sorted list, independent of the tree. For
  // "m1" that gives m1 and m10 to m19, 11 keys.
  auto expect_scan = [&](const std::string& prefix) {
    std::vector<std::string> want;
    for (auto& k : all)
      if (k.compare(0, prefix.size(), prefix) == 0) want.push_back(k);
    EXPECT_EQ(keys_of(collect(t.scan_prefix(prefix))), want) << "prefix size " << prefix.size();
    std::vector<std::string> rev(want.rbegin(), want.rend());
    EXPECT_EQ(keys_of(collect(t.scan_prefix(prefix), true)), rev);
  };
  // A prefix of only 0xFF has no last byte that can be raised to form an upper bound, while 0x61
  // 0xFF has to carry, ending at "b". "zz" matches nothing.
  for (auto p : {std::string(), std::string("a"), bytes({0xFF}), bytes({0x61, 0xFF}), std::string("m1"),
                 std::string("zz")})
    expect_scan(p);

  struct Case {
    Bound lo, hi;
    std::vector<std::string> want;
  };
  // Equal bounds yield a key only when both include it, and a low bound above the high one gives
  // an empty range rather than an error.
  std::vector<Case> cases = {
      {inc("ab"), exc("ab"), {}},
      {inc("ab"), inc("ab"), {"ab"}},
      {exc("ab"), inc("ab"), {}},
      {inc("b"), inc("a"), {}},
      {inc("a"), exc("ab"), {"a", bytes({0x61, 0x00})}},
      {exc("a"), inc("ab"), {bytes({0x61, 0x00}), "ab"}},
      {Bound::unbounded(), exc("a"), {""}},
      {exc(bytes({0xFF})), Bound::unbounded(), {bytes({0xFF, 0x00}), bytes({0xFF, 0xFF})}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(keys_of(collect(t.range(c.lo, c.hi))), c.want);
    std::vector<std::string> rev(c.want.rbegin(), c.want.rend());
    EXPECT_EQ(keys_of(collect(t.range(c.lo, c.hi), true)), rev);
  }
  EXPECT_EQ(t.first()->value().first.str(), "");
  EXPECT_EQ(t.last()->value().first.str(), bytes({0xFF, 0xFF}));
  EXPECT_EQ(t.get_lt("ab")->value().first.str(), bytes({0x61, 0x00}));
  EXPECT_EQ(t.get_gt("ab")->value().first.str(), bytes({0x61, 0xFF}));
  // Nothing sorts before the empty key, so the call succeeds but holds no entry.
  EXPECT_FALSE(t.get_lt("")->has_value());
  EXPECT_EQ(*t.len(), all.size());
}

TEST(TreeIter, NextAndNextBackMeetOnceFromBothEnds) {
  DbFixture f;
  Tree t = f.tree("t");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(1000 + i), "v"));
  // The fixed seed repeats the same mix of directions on each run, and drawing on across rounds
  // varies it between them.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Iter it = t.iter();
    std::set<std::string> seen;
    // The starting values lie outside the key range on either side, so the first comparison from
    // each end passes.
    std::string last_front, last_back = "\xff";
    for (;;) {
      bool front = rng() % 2;
      auto item = front ? it.next() : it.next_back();
      // Once one end reports exhaustion, the other must too, and it must stay that way on further
      // calls.
      if (!item) {
        EXPECT_FALSE(it.next());
        EXPECT_FALSE(it.next_back());
        break;
      }
      std::string k = item->value().first.str();
      // The set is shared by both directions, so a key handed out by both ends fails here.
      EXPECT_TRUE(seen.insert(k).second) << k;
      if (front) {
        EXPECT_GT(k, last_front);
        last_front = k;
      } else {
        EXPECT_LT(k, last_back);
        last_back = k;
      }
    }
    // Uniqueness alone would miss a gap where the ends meet; the count shows that no key was
    // skipped.
    EXPECT_EQ(seen.size(), 100u);
  }
}

TEST(TreeIter, EmptyTreeYieldsNothing) {
  DbFixture f;
  Tree t = f.tree("t");
  EXPECT_FALSE(t.iter().next());
  EXPECT_FALSE(t.iter().next_back());
  EXPECT_EQ(*t.len(), 0u);
  EXPECT_TRUE(*t.is_empty());
  EXPECT_FALSE(t.first()->has_value());
}

// Keys between a leaf's low bound and the "possible predecessor" of it: the backward
// step must still reach the leaf holding them, without bouncing between two leaves.
TEST(TreeIter, BackwardStepReachesTheLeafJustBelowABoundWith0xFFRuns) {
  DbFixture f;
  Tree t = f.tree("t");
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i) all.push_back(bytes({5, 2, 255, 255, 255, 255, i}));
  for (int i = 0; i < 20; ++i) all.push_back(bytes({5, 3, i}));
  all.push_back(bytes({5, 3}));
  std::sort(all.begin(), all.end());
  for (auto& k : all) ASSERT_TRUE(t.insert(k, "v"));
  std::vector<std::string> rev(all.rbegin(), all.rend());
  EXPECT_EQ(keys_of(collect(t.iter(), true)), rev);
  // The excluded bound {5, 3} is itself a key and sorts directly after {5, 2, 255, 255, 255, 255,
  // 39}, so the backward walk must start there and return just the 40 longer keys.
  auto below = keys_of(collect(t.range(Bound::unbounded(), exc(bytes({5, 3}))), true));
  // This must stop the test on a mismatch, since front() on an empty vector is undefined.
  ASSERT_EQ(below.size(), 40u);
  EXPECT_EQ(below.front(), bytes({5, 2, 255, 255, 255, 255, 39}));
}

TEST(TreeIter, WalkAcrossConcurrentSplitsAndMergesYieldsStableKeysOnceInOrder) {
  DbFixture f;
  // Adding to 10000 keeps the numbers at five digits, so string order equals numeric order.
  Tree t = f.tree("t");
  // Stable keys are even; odd keys come and go between steps, forcing splits and merges.
  for (int i = 0; i < 400; i += 2) ASSERT_TRUE(t.insert("k" + std::to_string(10000 + i), "v"));
  // The backward pass runs on the same tree, including any odd keys the forward pass left behind.
  for (bool backward : {false, true}) {
    Iter it = t.iter();
    std::vector<std::string> got;
    int step = 0;
    for (;;) {
      auto item = backward ? it.next_back() : it.next();
      if (!item) break;
      ASSERT_TRUE(*item);
      std::string k = item->value().first.str();
      // Whether an odd key is seen depends on when it was inserted or removed, so only even ones
      // are recorded.
      if ((k.back() - '0') % 2 == 0) got.push_back(k);
      ++step;
      for (int j = 0; j < 20; ++j) {
        // Setting the low bit keeps churn off the stable keys: step 1 with j = 1 gives 10056,
        // which becomes 10057. The largest result is 10399.
        int n = (10000 + (step * 37 + j * 19) % 400) | 1;
        if (step % 2) {
          ASSERT_TRUE(t.insert("k" + std::to_string(n), "odd"));
        } else {
          // Removing an absent key must count as success: step 2 of the first pass removes k10093,
          // which step 1 never inserted.
          ASSERT_TRUE(t.remove("k" + std::to_string(n)));
        }
      }
    }
    std::vector<std::string> want;
    for (int i = 0; i < 400; i += 2) want.push_back("k" + std::to_string(10000 + i));
    if (backward) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(check_tree(t).empty());
}

TEST(TreeIter, ClearEmptiesTheTreeAndKeysOnlyIterates) {
  DbFixture f;
  Tree t = f.tree("t");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(i), "v"));
  auto keys = t.scan_prefix("k9").keys();
  int n = 0;
  while (auto k = keys.next()) {
    ASSERT_TRUE(*k);
    EXPECT_EQ(k->value().str().substr(0, 2), "k9");
    ++n;
  }
  // The numbers are not padded, so k9 itself matches along with k90 to k99.
  EXPECT_EQ(n, 11);
  ASSERT_TRUE(t.clear());
  EXPECT_TRUE(*t.is_empty());
  EXPECT_EQ(*t.len(), 0u);
}
