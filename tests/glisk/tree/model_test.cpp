// The engine against std::map: a seeded random sequence of point operations,
// compare-and-swaps, ranges walked from both ends, prefix scans, transactions and
// clears over keys from a tiny alphabet (so prefixes, 0x00 and 0xFF runs, splits and
// merges are frequent), with a flush, close and reopen every 50,000 operations.
// GLISK_MODEL_SEED replays a seed; GLISK_MODEL_OPS sets the length (default 10^6).
#include <cstdlib>
#include <random>

#include "tree/tree_fixture.h"

using namespace glisk;
using namespace glisk::testing;

namespace {

using Model = std::map<std::string, std::string>;

// A variable that is set but holds no leading digits parses as 0 and does not use the fallback, so
// an empty GLISK_MODEL_OPS skips the loop altogether.
std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Every random choice comes from this one generator, so adding, removing or reordering a draw
// changes what an old seed replays.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}

  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  // Lengths run from 0 to 6, so the empty key occurs too. One key in seven is empty and one in
  // seven a single byte, which makes hits on stored keys common.
  std::string key() {
    static const unsigned char alphabet[] = {0x00, 0x01, 0x61, 0xFE, 0xFF};
    std::size_t len = below(7);
    std::string k;
    for (std::size_t i = 0; i < len; ++i) k.push_back(static_cast<char>(alphabet[below(5)]));
    return k;
  }
  std::string value() { return "v" + std::to_string(below(1000)) + std::string(below(3) == 0 ? 40 : 0, 'x'); }
  Bound bound(bool upper) {
    switch (below(upper ? 3 : 3)) {
      case 0: return Bound::included(IVec::from_string(key()));
      case 1: return Bound::excluded(IVec::from_string(key()));
      default: return Bound::unbounded();
    }
  }
};

std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += format("{:?} ", static_cast<unsigned>(c));
  return "[" + out + "]";
}

}  // namespace

TEST(ModelTest, EngineAgreesWithStdMapAcrossReopens) {
  std::uint64_t seed = env_or("GLISK_MODEL_SEED", std::random_device{}());
  std::uint64_t ops = env_or("GLISK_MODEL_OPS", 1'000'000);
  SCOPED_TRACE("GLISK_MODEL_SEED=" + std::to_string(seed));
  std::printf("model test seed %llu, %llu operations\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(ops));
  Gen run(seed);
  DbFixture f;
  // model[i] mirrors trees[i]; both sides change together within an operation.
  std::array<Model, 2> model;
  std::array<Tree, 2> trees = {f.tree("m0"), f.tree("m1")};
  for (std::uint64_t op = 0; op < ops; ++op) {
    if (op > 0 && op % 50'000 == 0) {
      ASSERT_TRUE(f.db->flush());
      for (int t = 0; t < 2; ++t) ASSERT_TRUE(check_tree(trees[t]).empty()) << "op " << op;
      // Both handles go before the reopen, because a live handle keeps the database and its
      // directory lock.
      trees = {};
      ASSERT_NO_FATAL_FAILURE(f.reopen()) << "op " << op;
      trees = {f.tree("m0"), f.tree("m1")};
    }
    std::size_t ti = run.below(2);
    Tree& t = trees[ti];
    Model& m = model[ti];
    // Out of 1000: 380 inserts, 220 removes, 150 gets, 100 swaps, 110 walks, 30 transactions and 2
    // length checks. Most of the last 8 values do nothing.
    std::uint64_t dice = run.below(1000);
    std::string k = run.key();
    auto found = m.find(k);
    // The value before the operation, with nullopt for an absent key, so absence stays distinct
    // from an empty value.
    std::optional<std::string> cur = found == m.end() ? std::nullopt : std::optional<std::string>(found->second);
    auto as_opt = [](const std::optional<IVec>& v) { return v ? std::optional<std::string>(v->str()) : std::nullopt; };
    auto where = [&] { return "op " + std::to_string(op) + " key " + hex(k); };
    if (dice < 380) {
      std::string v = run.value();
      auto r = t.insert(k, v);
      ASSERT_TRUE(r) << where();
      ASSERT_EQ(as_opt(*r), cur) << where();
      m[k] = v;
    } else if (dice < 600) {
      auto r = t.remove(k);
      ASSERT_TRUE(r) << where();
      ASSERT_EQ(as_opt(*r), cur) << where();
      m.erase(k);
    } else if (dice < 750) {
      auto r = t.get(k);
      ASSERT_TRUE(r) << where();
      ASSERT_EQ(as_opt(*r), cur) << where();
    } else if (dice < 850) {
      bool right = run.below(2) == 0;
      std::optional<std::string> expected = right ? cur : std::optional<std::string>(run.value());
      // A guess that happens to equal the stored value becomes "absent", so this half of the swaps
      // must always mismatch.
      if (!right && expected == cur) expected.reset();
      std::optional<std::string> proposed;
      // One swap in four proposes no value, which deletes the key on success.
      if (run.below(4) != 0) proposed = run.value();
      // The views borrow from expected and proposed, which therefore have to outlive the call.
      std::optional<BytesView> e, p;
      if (expected) e = BytesView(*expected);
      if (proposed) p = BytesView(*proposed);
      auto r = t.compare_and_swap(k, e, p);
      ASSERT_TRUE(r) << where();
      ASSERT_EQ(r->is_ok(), expected == cur) << where();
      if (r->is_ok()) {
        if (proposed) {
          m[k] = *proposed;
        } else {
          m.erase(k);
        }
      } else {
        ASSERT_EQ(as_opt(r->mismatch->current), cur) << where();
      }
    } else if (dice < 960) {
      // A range or prefix walked from both ends in a random mix of steps.
      Bound lo = run.bound(false);
      Bound hi = run.bound(true);
      Iter it = t.range(lo, hi);
      if (run.below(3) == 0) {
        std::string p = run.key().substr(0, 2);
        lo = Bound::included(IVec::from_string(p));
        // The exclusive upper bound of a prefix is the prefix without its trailing 0xFF bytes, its
        // last byte raised by one: 61 FF becomes 61, then 62. A prefix that is empty or all 0xFF
        // has no such bound.
        std::string up = p;
        while (!up.empty() && static_cast<unsigned char>(up.back()) == 0xFF) up.pop_back();
        if (up.empty()) {
          hi = Bound::unbounded();
        } else {
          up.back() = static_cast<char>(static_cast<unsigned char>(up.back()) + 1);
          hi = Bound::excluded(IVec::from_string(up));
        }
        it = t.scan_prefix(p);
      }
      // The model's range as two iterators that close in on each other.
      auto first = m.begin(), last = m.end();
      // std::string orders bytes as unsigned, so 0xFF sorts last here as well.
      if (lo.kind == Bound::Kind::Included) first = m.lower_bound(lo.key.str());
      if (lo.kind == Bound::Kind::Excluded) first = m.upper_bound(lo.key.str());
      if (hi.kind == Bound::Kind::Included) last = m.upper_bound(hi.key.str());
      if (hi.kind == Bound::Kind::Excluded) last = m.lower_bound(hi.key.str());
      // Random bounds can cross, leaving first beyond last. The two would then never meet, so such
      // a range is collapsed to an empty one.
      bool empty = first == m.end() || (last != m.end() && !(first->first < last->first));
      if (empty) first = last;
      for (int step = 0; step < 40; ++step) {
        bool fwd = run.below(2) == 0;
        auto item = fwd ? it.next() : it.next_back();
        // Once the ends have met, a step from either side must yield nothing.
        if (first == last) {
          ASSERT_FALSE(item) << where() << " step " << step;
          break;
        }
        ASSERT_TRUE(item && *item) << where() << " step " << step;
        // last points one past the remaining entries, so it steps back before the read, while
        // first is read and then advanced.
        auto w = fwd ? first++ : --last;
        ASSERT_EQ(item->value().first.str(), w->first) << where() << " step " << step << (fwd ? " next" : " back");
        ASSERT_EQ(item->value().second.str(), w->second) << where();
      }
    } else if (dice < 990) {
      // A transaction over both trees.
      std::string k2 = run.key();
      std::string v = run.value();
      bool remove_second = run.below(2) == 0;
      auto r = transaction(
          [&](TransactionalTree& a, TransactionalTree& b) -> TxResult<void> {
            GLISK_TRY(a.insert(k, v));
            if (remove_second) {
              GLISK_TRY(b.remove(k2));
            } else {
              GLISK_TRY(b.insert(k2, v));
            }
            return {};
          },
          trees[0], trees[1]);
      ASSERT_TRUE(r) << where();
      // The model changes only after the commit succeeded. Tree 0 takes k and tree 1 takes k2,
      // whichever tree ti picked.
      model[0][k] = v;
      if (remove_second) {
        model[1].erase(k2);
      } else {
        model[1][k2] = v;
      }
    } else if (dice < 992) {
      auto n = t.len();
      ASSERT_TRUE(n);
      ASSERT_EQ(*n, m.size()) << where();
    } else if (dice < 993 && run.below(20) == 0) {
      // Reached about once in 20,000 operations, so the trees have time to grow between clears.
      ASSERT_TRUE(t.clear());
      m.clear();
    }
  }
  for (int ti = 0; ti < 2; ++ti) {
    auto all = collect(trees[ti].iter());
    std::vector<std::pair<std::string, std::string>> want(model[ti].begin(), model[ti].end());
    // Comparing as vectors checks the iteration order as well as the contents.
    ASSERT_EQ(all, want);
    ASSERT_TRUE(check_tree(trees[ti]).empty());
  }
}
