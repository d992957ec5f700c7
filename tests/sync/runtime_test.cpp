#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>


#include "sync/sync.h"
#include "sync/test_util.h"
#include "trace/instrument.h"

namespace vex {
namespace {

using namespace test_prelude;

static_assert(sync::is_task_name("send-stream"));
static_assert(sync::is_task_name("04-glisk-io"));
static_assert(!sync::is_task_name("Send-Stream"));
static_assert(!sync::is_task_name("made-up-task"));
static_assert(!sync::is_kebab_case("trailing-"));
static_assert(!sync::is_kebab_case("double--hyphen"));

TEST(Spawn, RunsOnTheSpawningThreadUnderItsName) {
  // Other threads are idle in the blocking pool; the task must still stay here.
  sync::spawn_blocking("glisk-io", [] {});
  run_local([]() -> awaitable<void> {
    auto here = std::this_thread::get_id();
    auto handle = sync::spawn("ingest-media", []() -> awaitable<std::thread::id> {
      co_await sleep_for(1ms);
      bool listed = false;
      for (const auto& t : sync::live_tasks()) {
        if (t.name.view() == "ingest-media" && t.kind == sync::TaskKind::Local) listed = true;
      }
      EXPECT_TRUE(listed);
      co_return std::this_thread::get_id();
    }());
    auto r = co_await handle.join();
    EXPECT_EQ(*r, here);
  }());
  for (const auto& t : sync::live_tasks()) EXPECT_NE(t.name.view(), "ingest-media");
}

TEST(Spawn, DetachedTaskRunsToItsEnd) {
  auto done = std::make_shared<bool>(false);
  run_local([done]() -> awaitable<void> {
    {
      auto h = sync::spawn("remove-tmpfile", [](std::shared_ptr<bool> d) -> awaitable<void> {
        co_await sleep_for(5ms);
        *d = true;
      }(done));
    }  // handle dropped at once
    co_await sleep_for(20ms);
  }());
  EXPECT_TRUE(*done);
}

TEST(Spawn, OutsideALocalSetIsRefused) {
  EXPECT_THROW(sync::spawn("send-stream", []() -> awaitable<void> { co_return; }()),
               std::logic_error);
}

TEST(Spawn, JoinReportsAThrowingTaskAsPanicked) {
  run_local([]() -> awaitable<void> {
    auto h = sync::spawn("send-stream", []() -> awaitable<int> {
      throw std::runtime_error("boom");
      co_return 1;
    }());
    auto r = co_await h.join();
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_panic());
  }());
}

TEST(Spawn, CancelledJoinLeavesTheHandleUsable) {
  run_local([]() -> awaitable<void> {
    auto h = sync::spawn("send-stream", []() -> awaitable<int> {
      co_await sleep_for(30ms);
      co_return 7;
    }());
    auto first = co_await (h.join() || sleep_for(1ms));
    EXPECT_EQ(first.index(), 1u);
    auto r = co_await h.join();
    EXPECT_EQ(*r, 7);
  }());
}

TEST(SpawnBlocking, RunsInsideTheCallersSpanOnAPoolThread) {
  testing::ScopedRecorder rec;
  static const trace::Callsite cs{"repo call", "vexilo::test", trace::Level::Info, __FILE__,
                                  __LINE__, true};
  run_local([]() -> awaitable<void> {
    auto span = trace::Span::make(cs);
    co_await trace::instrument(span, []() -> awaitable<void> {
      auto caller = std::this_thread::get_id();
      auto h = sync::spawn_blocking("glisk-io", [caller] {
        VEX_EVENT(trace::Level::Info, "vexilo::test", "from the pool");
        return std::this_thread::get_id() != caller;
      });
      auto r = co_await h.join();
      EXPECT_TRUE(*r);
    }());
  }());
  auto events = rec.layer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].span, "repo call");
}

TEST(SpawnBlocking, ShutDownPoolFailsToSpawn) {
  rt::BlockingPool pool;
  pool.shutdown();
  rt::ScopedBlockingPool use(pool);
  try {
    sync::spawn_blocking("glisk-io", [] {});
    FAIL() << "expected a refusal";
  } catch (const sync::SpawnError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to spawn", 0), 0u);
  }
}

TEST(SpawnBlocking, ThrowingJobIsAJoinError) {
  run_local([]() -> awaitable<void> {
    auto r = co_await sync::spawn_blocking("glisk-io", []() -> int {
                throw std::runtime_error("engine fault");
              }).join();
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_panic());
  }());
}

TEST(BlockingPool, GrowsWhileEveryThreadIsBusy) {
  // Four jobs that wait for each other can only finish if each gets its own thread.
  rt::BlockingPool pool(64);
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pool.submit([&] {
      ++arrived;
      while (arrived.load() < 4) std::this_thread::yield();
      ++finished;
    }), "");
  }
  pool.shutdown();
  EXPECT_EQ(finished.load(), 4);
}

// Waits for `done` with a generous bound; false when it never came.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingPool, OneThreadRunsJobsInOrderThroughAFullQueueAndShutdownRunsTheRest) {
  // The first job holds the only thread while far more jobs queue than the ring holds.
  rt::BlockingPool pool(1);
  std::atomic<bool> go{false};
  std::vector<int> order;
  ASSERT_EQ(pool.submit([&] {
    while (!go.load()) std::this_thread::yield();
  }), "");
  constexpr int kJobs = 5000;
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(pool.submit([&order, i] { order.push_back(i); }), "");
  EXPECT_EQ(pool.threads(), 1u);
  go = true;
  pool.shutdown();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[i], i);
  EXPECT_NE(pool.submit([] {}), "");
}

TEST(BlockingPool, EveryJobRunsOnceWhileThreadsSleepWakeAndLeave) {
  // Submitters on several threads, in bursts with pauses that let threads spin out, sleep and
  // (with a 1 ms keep-alive) leave: a lost wake-up leaves a burst unfinished.
  rt::BlockingPool pool(6, 1ms);
  constexpr int kSubmitters = 6, kRounds = 40, kBurst = 50;
  std::vector<std::atomic<int>> runs(kSubmitters * kRounds * kBurst);
  std::atomic<int> stuck{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto left = std::make_shared<std::atomic<int>>(kBurst);
        for (int j = 0; j < kBurst; ++j) {
          int slot = (t * kRounds + r) * kBurst + j;
          EXPECT_EQ(pool.submit([&runs, left, slot] {
            runs[slot].fetch_add(1);
            left->fetch_sub(1);
          }), "");
        }
        if (!eventually([&] { return left->load() == 0; })) {
          ++stuck;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds((t + r) % 4 * 700));
      }
    });
  }
  for (auto& s : submitters) s.join();
  ASSERT_EQ(stuck.load(), 0);
  for (auto& n : runs) ASSERT_EQ(n.load(), 1);
  // Idle threads go after their keep-alive, and a later job starts one again.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_EQ(pool.submit([&] { ran = true; }), "");
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(Instrument, InterleavedTasksKeepTheirOwnSpans) {
  testing::ScopedRecorder rec;
  static const trace::Callsite a{"task a", "vexilo::test", trace::Level::Info, __FILE__, __LINE__, true};
  static const trace::Callsite b{"task b", "vexilo::test", trace::Level::Info, __FILE__, __LINE__, true};
  auto body = [](const char* who) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      co_await sleep_for(1ms);
      VEX_EVENT(trace::Level::Info, "vexilo::test", "{}", who);
    }
  };
  run_local([&]() -> awaitable<void> {
    auto ha = sync::spawn("send-stream", trace::instrument(trace::Span::make(a), body("a")));
    auto hb = sync::spawn("send-stream", trace::instrument(trace::Span::make(b), body("b")));
    co_await ha.join();
    co_await hb.join();
    EXPECT_TRUE(trace::Span::current().is_none());
  }());
  auto events = rec.layer->events();
  ASSERT_EQ(events.size(), 6u);
  for (const auto& e : events) EXPECT_EQ(e.span, std::string("task ") + e.message);
}

TEST(Instrument, AWokenTaskDoesNotRunInsideItsWakersSpan) {
  testing::ScopedRecorder rec;
  static const trace::Callsite cs{"waker", "vexilo::test", trace::Level::Info, __FILE__, __LINE__, true};
  run_local([]() -> awaitable<void> {
    auto n = sync::notify();
    auto waiter = sync::spawn("queue-cleanup", [](std::shared_ptr<sync::Notify> n) -> awaitable<bool> {
      co_await n->notified();
      co_return trace::Span::current().is_none();
    }(n));
    co_await testing::settle();
    co_await trace::instrument(trace::Span::make(cs), [](std::shared_ptr<sync::Notify> n) -> awaitable<void> {
      n->notify_one();
      co_await sleep_for(1ms);
    }(n));
    auto clean = co_await waiter.join();
    EXPECT_TRUE(*clean);
  }());
}

TEST(Instrument, CancellationReachesTheInstrumentedOperation) {
  testing::ScopedRecorder rec;
  static const trace::Callsite cs{"slow", "vexilo::test", trace::Level::Info, __FILE__, __LINE__, true};
  run_local([]() -> awaitable<void> {
    auto r = co_await (trace::instrument(trace::Span::make(cs), sleep_for(1h)) || sleep_for(2ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(trace::Span::current().is_none());
  }());
}

// An operation on another thread raced against a timer that ends at once: the caller is
// cancelled around the moment the operation ends, again and again. The cancellation may
// reach the operation only while it runs (the sanitizer run sees any touch after its end).
TEST(RunOn, ACallerCancelledAsTheOperationEndsOnAnotherThreadIsSafe) {
  rt::LocalThread other("vexilo-test");
  run_local([](rt::LocalExecutor ex) -> awaitable<void> {
    for (int i = 0; i < 3000; ++i) {
      auto quick = []() -> awaitable<int> { co_return 1; };
      auto r = co_await (run_on(ex, quick()) || sleep_for(0ms));
      if (r.index() == 0) EXPECT_EQ(std::get<0>(r), 1);
    }
  }(other.executor()));
}

// A caller whose loop ends, and whose context goes, as soon as its hop to another thread
// has returned: nothing of the finished hop may still refer to that context afterwards.
TEST(RunOn, ACallerWhoseContextEndsRightAfterTheHopReturnsIsSafe) {
  rt::LocalThread other("vexilo-test");
  for (int i = 0; i < 2000; ++i) {
    int got = run_local([](rt::LocalExecutor ex) -> awaitable<int> {
      auto quick = []() -> awaitable<int> { co_return 1; };
      co_return co_await run_on(ex, quick());
    }(other.executor()));
    ASSERT_EQ(got, 1);
  }
}

TEST(Trace, DisabledCallsitesMakeNoSpans) {
  // No layer: nothing is made and the sync operations still work.
  auto s = VEX_SPAN(trace::Level::Trace, "vexilo::sync", "probe");
  EXPECT_TRUE(s.is_none());
  testing::ScopedRecorder rec;
  auto [tx, rx] = sync::channel<int>(1);
  auto names = rec.layer->spans();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "make channel");
}

TEST(LocalThread, TasksSpawnedThereStayThere) {
  rt::LocalThread worker("vexilo-test");
  auto ids = boost::asio::co_spawn(
      worker.executor(),
      []() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto h = sync::spawn("drain-payloads", []() -> awaitable<std::thread::id> {
          co_await sleep_for(1ms);
          co_return std::this_thread::get_id();
        }());
        auto r = co_await h.join();
        co_return std::make_pair(std::this_thread::get_id(), *r);
      }(),
      boost::asio::use_future);
  auto [outer, inner] = ids.get();
  EXPECT_EQ(outer, worker.id());
  EXPECT_EQ(inner, worker.id());
}

// A task waiting on a notifier that its own state holds (a queue worker waiting on its
// repository's notifier) is kept alive by nothing but that cycle: the end of its set drops
// it, and its frames release what they hold.
TEST(LocalSet, TasksStillWaitingWhenTheSetEndsReleaseWhatTheyHold) {
  struct Held {
    std::shared_ptr<sync::Notify> notify = sync::notify();
  };
  std::weak_ptr<Held> weak;
  {
    rt::LocalSet set;
    set.block_on([&weak]() -> awaitable<void> {
      auto held = std::make_shared<Held>();
      weak = held;
      sync::spawn("process-worker", [](std::shared_ptr<Held> h) -> awaitable<void> {
        for (;;) co_await h->notify->notified();
      }(std::move(held)));
      co_await settle();
    }());
    ASSERT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired()) << "the waiting task outlived its set";
}

TEST(Runtime, AvailableParallelismIsPositive) {
  auto n = rt::available_parallelism();
  ASSERT_TRUE(n.has_value());
  EXPECT_GE(*n, 1u);
}

}  // namespace
}  // namespace vex
