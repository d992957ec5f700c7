// The periodic flusher: it rolls, cleans and syncs each period; stopping it joins;
// a failed sync becomes the global error; a cleaning error stops only cleaning.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cache/flusher.h"
#include "fixture.h"

using namespace glisk;
using namespace glisk::testing;
using namespace std::chrono_literals;

namespace {
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}
}  // namespace

TEST(Flusher, RollsCleansAndSyncsUntilStopped) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto [pid, view] = *f.pc->allocate(Update::node(Node()), g);
  f.log->push_clean(pid, view->cache_infos[0].pointer.lid());
  {
    Flusher fl("log flusher", f.pc, 1);
    EXPECT_TRUE(eventually([&] { return f.log->syncs.load() >= 3; }));
    EXPECT_GE(f.log->rolls.load(), 3);
    EXPECT_EQ(fl.state(), Flusher::State::Working);
  }
  // Cleaning moved the page (same stamp, new fragment).
  Page* now = PageTable::load(view.read);
  EXPECT_NE(now->cache_infos[0].lsn, view->cache_infos[0].lsn);
  EXPECT_EQ(now->last_ts(), view->last_ts());
}

TEST(Flusher, StopKeepsRollingUntilARollWritesNothing) {
  CacheFixture f;
  f.start();
  f.log->roll_bytes = 3;
  {
    Flusher fl("log flusher", f.pc, 3'600'000);  // sleeps for an hour after the first tick
    EXPECT_TRUE(eventually([&] { return f.log->syncs.load() == 1; }));
  }
  // The first tick's roll, then two more that wrote bytes and one that wrote nothing,
  // without cleaning or syncing during the shutdown.
  EXPECT_EQ(f.log->rolls.load(), 4);
  EXPECT_EQ(f.log->syncs.load(), 1);
}

TEST(Flusher, RollErrorEndsTheThreadAndDropReturnsAtOnce) {
  CacheFixture f;
  f.start();
  f.log->fail_roll = 1;
  Flusher fl("log flusher", f.pc, 1);
  EXPECT_TRUE(eventually([&] { return fl.state() == Flusher::State::Stopped; }));
  EXPECT_EQ(f.log->syncs.load(), 0);
}

TEST(Flusher, FailedSyncIsFatalForWrites) {
  CacheFixture f;
  f.start();
  f.log->fail_sync = 1;
  {
    Flusher fl("log flusher", f.pc, 1);
    EXPECT_TRUE(eventually([&] { return fl.state() == Flusher::State::Stopped; }));
  }
  auto e = f.pc->config().global_error();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is_io());
}

TEST(Flusher, CleaningErrorKeepsRollingAndSyncing) {
  CacheFixture f;
  f.start();
  Guard g = pin();
  auto [pid, view] = *f.pc->allocate(Update::node(Node()), g);
  f.log->push_clean(pid, view->cache_infos[0].pointer.lid());
  f.log->fail_reserve = 1;  // the rewrite's reservation fails
  Flusher fl("log flusher", f.pc, 1);
  EXPECT_TRUE(eventually([&] { return f.log->syncs.load() >= 3; }));
  EXPECT_EQ(fl.state(), Flusher::State::Working);
  EXPECT_TRUE(f.pc->config().global_error());
}
