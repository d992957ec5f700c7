// 15 threads on one tree: writers of their own keys (each checks its own model),
// writers and iterators over shared keys, and compare-and-swap counters whose final
// sums prove no update was lost; the tree's structure is checked at the end.
// GLISK_STRESS_OPS sets the operations per thread.
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "tree/tree_fixture.h"

using namespace glisk;
using namespace glisk::testing;

namespace {

// A count below 4 would leave the counters without a single increment, and the final sum needs
// each counter key to exist. Text that is not a number counts as 0, because atoi gives 0 for it.
int ops_per_thread() {
  const char* v = std::getenv("GLISK_STRESS_OPS");
  return v ? std::atoi(v) : 4000;
}

// Adding 1000 keeps the number at four digits for i from 0 to 299, so byte order is numeric order:
// owner 2 with i = 7 gives "own/2/1007". The slash after the owner ends the prefix by which the
// final check scans one owner's keys.
std::string key_of(int owner, int i) { return "own/" + std::to_string(owner) + "/" + std::to_string(1000 + i); }

}  // namespace

TEST(TreeStress, FifteenThreadsOfDisjointSharedAndCounterWork) {
  DbFixture f;
  Tree t = f.tree("stress");
  // Registered before any thread starts, so that no counter write can come before the watch.
  Subscriber watch = t.watch_prefix("ctr/");
  const int ops = ops_per_thread();
  constexpr int kOwners = 5, kShared = 5, kCounters = 5, kCounterKeys = 3;
  const int increments = ops / 4;
  // Both vectors get their full size here and are never resized. Each thread touches only its own
  // element, so they need no lock, and the main thread reads them after the joins.
  std::vector<std::map<std::string, std::string>> own(kOwners);
  std::vector<std::vector<std::uint64_t>> won(kCounters);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int o = 0; o < kOwners; ++o) {
    ts.emplace_back([&, o] {
      // A fixed seed per thread repeats the same keys and choices on each run; only the
      // interleaving of the threads differs.
      std::mt19937 rng(static_cast<unsigned>(o));
      auto& m = own[static_cast<std::size_t>(o)];
      for (int i = 0; i < ops; ++i) {
        std::string k = key_of(o, static_cast<int>(rng() % 300));
        auto found = m.find(k);
        // No other thread writes this owner's keys, so the previous value the tree returns must be
        // exactly what the model holds, absence included.
        std::optional<std::string> cur = found == m.end() ? std::nullopt : std::optional<std::string>(found->second);
        if (rng() % 3 == 0) {
          auto r = t.remove(k);
          if (!r || (r->has_value() ? std::optional<std::string>((*r)->str()) : std::nullopt) != cur) failures++;
          m.erase(k);
        } else {
          std::string v = std::to_string(i);
          auto r = t.insert(k, v);
          if (!r || (r->has_value() ? std::optional<std::string>((*r)->str()) : std::nullopt) != cur) failures++;
          m[k] = v;
        }
      }
    });
  }
  for (int s = 0; s < kShared; ++s) {
    ts.emplace_back([&, s] {
      std::mt19937 rng(static_cast<unsigned>(100 + s));
      for (int i = 0; i < ops; ++i) {
        std::string k = "sh/" + std::to_string(rng() % 200);
        switch (rng() % 4) {
          case 0:
            if (!t.insert(k, std::string(rng() % 60, 'x'))) failures++;
            break;
          case 1:
            if (!t.remove(k)) failures++;
            break;
          case 2:
            if (!t.get(k)) failures++;
            break;
          default: {
            // A short walk in either direction must be strictly ordered.
            bool back = rng() % 2;
            // The backward walk goes over the owners' keys and the forward one over the shared
            // keys, both while other threads change them. The comparison below is strict, so a key
            // returned twice fails as well as one out of order.
            Iter it = t.scan_prefix(back ? "own/" : "sh/");
            std::optional<std::string> last;
            for (int step = 0; step < 30; ++step) {
              auto item = back ? it.next_back() : it.next();
              if (!item) break;
              if (!*item) {
                failures++;
                break;
              }
              std::string key = item->value().first.str();
              if (last && (back ? !(key < *last) : !(*last < key))) failures++;
              last = key;
            }
          }
        }
      }
    });
  }
  for (int c = 0; c < kCounters; ++c) {
    ts.emplace_back([&, c] {
      for (int i = 0; i < increments; ++i) {
        // The keys rotate from a start that depends on the thread: thread 1 takes 1, 2, 0, 1 and
        // so on. Five threads on three keys means that some always begin on the same counter.
        std::string k = "ctr/" + std::to_string((c + i) % kCounterKeys);
        for (;;) {
          auto cur = t.get(k);
          if (!cur) {
            failures++;
            return;
          }
          // A missing counter counts as 0, and the expected value then stays empty, so the swap
          // succeeds only if the key is still absent.
          std::uint64_t n = *cur ? std::stoull((*cur)->str()) : 0;
          std::string next = std::to_string(n + 1);
          std::optional<BytesView> expected;
          // The view points into cur, which must outlive the swap below.
          if (*cur) expected = BytesView(**cur);
          auto r = t.compare_and_swap(k, expected, BytesView(next));
          if (!r) {
            failures++;
            return;
          }
          // A swap that lost the race is no failure: the loop reads the counter again and retries
          // from the new value.
          if (r->is_ok()) {
            // Packs the key number and the value written into one integer: counter 2 going from 6
            // to 7 records 2000000007. If two threads both took it from 6 to 7, they would record
            // the same number and the set below would come out one short.
            won[static_cast<std::size_t>(c)].push_back(((c + i) % kCounterKeys) * 1'000'000'000ULL + n + 1);
            break;
          }
        }
      }
    });
  }
  // The watcher keeps taking events while the counters run (a full queue would stall them).
  std::size_t events = 0;
  std::thread drain([&] {
    while (events < static_cast<std::size_t>(kCounters * increments)) {
      // The time limit applies to each event, so a missing event ends the loop and shows up in the
      // count instead of hanging the test.
      auto p = watch.next_timeout(std::chrono::seconds(60));
      if (!p.ready) break;
      ++events;
    }
  });
  for (auto& th : ts) th.join();
  // The event count is a plain integer written by the drain thread, so it may be read only after
  // this join.
  drain.join();
  EXPECT_EQ(failures.load(), 0);

  // Counters: the sum of every counter equals the successful increments, and no value
  // was produced twice (a lost update would repeat one).
  std::uint64_t total = 0;
  for (int k = 0; k < kCounterKeys; ++k) total += std::stoull(t.get("ctr/" + std::to_string(k))->value().str());
  EXPECT_EQ(total, static_cast<std::uint64_t>(kCounters * increments));
  std::set<std::uint64_t> values;
  for (auto& w : won) values.insert(w.begin(), w.end());
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kCounters * increments));
  // The watcher saw one event per successful increment.
  EXPECT_FALSE(watch.poll([] {}).ready);
  EXPECT_EQ(events, static_cast<std::size_t>(kCounters * increments));

  for (int o = 0; o < kOwners; ++o) {
    auto got = collect(t.scan_prefix("own/" + std::to_string(o) + "/"));
    // The map and the scan both run in byte order, so the two lists can be compared directly,
    // values included.
    std::vector<std::pair<std::string, std::string>> want(own[static_cast<std::size_t>(o)].begin(),
                                                         own[static_cast<std::size_t>(o)].end());
    EXPECT_EQ(got, want) << "owner " << o;
  }
  auto problems = check_tree(t);
  EXPECT_TRUE(problems.empty()) << problems.front();
  // All writers have ended, so both directions must list the same entries.
  auto forward = collect(t.iter());
  auto backward = collect(t.iter(), true);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
}
