// Prefix watches: which writes reach which watcher, in write order, and how watches end.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tree/tree_fixture.h"

using namespace glisk;
using namespace glisk::testing;

namespace {

// The next event, or a failure after a generous time.
std::optional<Event> next_event(Subscriber& s) {
  auto p = s.next_timeout(std::chrono::seconds(20));
  EXPECT_TRUE(p.ready) << "no event within 20 s";
  return p.event;
}

// Whether an event is queued right now.
bool has_event(Subscriber& s) { return s.poll([] {}).ready; }

}  // namespace

TEST(Watch, PrefixWatcherSeesItsKeysInWriteOrderAndNothingForNoOps) {
  DbFixture f;
  Tree t = f.tree("t");
  Subscriber s = t.watch_prefix("a");
  Subscriber all = t.watch_prefix("");
  ASSERT_TRUE(t.insert("ab", "1"));
  ASSERT_TRUE(t.insert("b", "2"));
  ASSERT_TRUE(t.insert("ab", "1"));  // no-op
  ASSERT_TRUE(t.remove("zz"));       // no-op
  ASSERT_FALSE(t.compare_and_swap("ab", BytesView("nope"), BytesView("3"))->is_ok());
  ASSERT_TRUE(t.compare_and_swap("ab", BytesView("1"), BytesView("1"))->is_ok());  // matching CAS always writes
  ASSERT_TRUE(t.insert("a", "x"));
  ASSERT_TRUE(t.remove("a"));
  std::vector<Event> want = {Event::insert(IVec::from_string("ab"), IVec::from_string("1")),
                             Event::insert(IVec::from_string("ab"), IVec::from_string("1")),
                             Event::insert(IVec::from_string("a"), IVec::from_string("x")),
                             Event::remove(IVec::from_string("a"))};
  for (auto& w : want) EXPECT_EQ(next_event(s), w);
  EXPECT_FALSE(has_event(s));
  EXPECT_EQ(next_event(all), want[0]);
  EXPECT_EQ(next_event(all), Event::insert(IVec::from_string("b"), IVec::from_string("2")));
  for (std::size_t i = 1; i < want.size(); ++i) EXPECT_EQ(next_event(all), want[i]);
  EXPECT_FALSE(has_event(all));
}

TEST(Watch, TwoWatchersOfOnePrefixEachGetEveryEventAndReleaseIsIndependent) {
  DbFixture f;
  Tree t = f.tree("t");
  auto s1 = std::make_unique<Subscriber>(t.watch_prefix("p"));
  Subscriber s2 = t.watch_prefix("p");
  EXPECT_EQ(t.record()->subscribers.prefix_count(), 1u);
  ASSERT_TRUE(t.insert("p1", "v"));
  EXPECT_EQ(next_event(*s1)->key.str(), "p1");
  s1.reset();
  ASSERT_TRUE(t.insert("p2", "v"));
  EXPECT_EQ(next_event(s2)->key.str(), "p1");
  EXPECT_EQ(next_event(s2)->key.str(), "p2");
  Subscriber late = t.watch_prefix("p");
  EXPECT_FALSE(has_event(late));  // registered after the write
  // The prefix leaves the registry with its last watcher.
  { Subscriber gone = std::move(s2); }
  { Subscriber gone = std::move(late); }
  EXPECT_EQ(t.record()->subscribers.prefix_count(), 0u);
}

TEST(Watch, WaitingWatcherIsWokenByAWriteOnAnotherThread) {
  DbFixture f;
  Tree t = f.tree("t");
  Subscriber s = t.watch_prefix("k");
  std::thread writer([&] { ASSERT_TRUE(t.insert("k1", "v")); });
  auto e = s.next();
  writer.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key.str(), "k1");
}

TEST(Watch, ReleasingTheTreeEndsTheWatchAfterQueuedEvents) {
  DbFixture f;
  Tree t = f.tree("t");
  Subscriber s = t.watch_prefix("");
  ASSERT_TRUE(t.insert("a", "1"));
  std::thread waiter([&] {
    EXPECT_EQ(next_event(s)->key.str(), "a");
    auto end = s.next_timeout(std::chrono::seconds(20));
    EXPECT_TRUE(end.ready);
    EXPECT_FALSE(end.event);
  });
  t = Tree();
  f.db.reset();
  waiter.join();
}

// A writer blocked on a watcher's full queue does not stop the watcher's release, and
// goes on once it is released.
TEST(Watch, ReleaseOfAWatcherWithAFullQueueFreesTheBlockedWriter) {
  DbFixture f;
  Tree t = f.tree("t");
  auto s = std::make_unique<Subscriber>(t.watch_prefix(""));
  for (std::size_t i = 0; i < detail::WatchQueue::CAPACITY; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(i), "v"));
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  std::thread writer([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ASSERT_TRUE(t.insert("last", "v"));
    done = true;
  });
  // The writer waits for room: it is asleep in the kernel and has not finished its insert.
  bool blocked = false;
  for (int i = 0; i < 2000 && !blocked && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (tid == 0) continue;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the parenthesised command name.
    const std::size_t close = line.rfind(')');
    blocked = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  }
  EXPECT_TRUE(blocked) << "the writer never waited";
  EXPECT_FALSE(done) << "the writer did not wait for room in the full queue";
  // The release must not wait for it.
  s.reset();
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(str(*t.get("last")), "v");
}

TEST(Watch, RacingWritersDeliverOneEventPerSuccessfulWrite) {
  DbFixture f;
  Tree t = f.tree("t");
  Subscriber s = t.watch_prefix("c");
  constexpr int kThreads = 4, kPer = 100;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      for (int j = 0; j < kPer; ++j) ASSERT_TRUE(t.insert("c", std::to_string(i * 1000 + j)));
    });
  std::vector<std::string> values;
  for (int n = 0; n < kThreads * kPer; ++n) values.push_back(next_event(s)->value.str());
  for (auto& th : ts) th.join();
  EXPECT_FALSE(has_event(s));
  std::set<std::string> unique(values.begin(), values.end());
  EXPECT_EQ(unique.size(), values.size());
  EXPECT_EQ(values.back(), str(*t.get("c")));
}
