// The worker loop: heartbeats on their schedule, failed jobs completed and counted, a job
// that throws leaves its claim and the worker alive, a failing claim paused after.
#include "queue/worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "queue/push.h"
#include "queue_test_util.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"

namespace vex::queue {
namespace {

using namespace std::chrono_literals;
using queue_test::eventually;
using queue_test::sleep_ms;
using Clock = std::chrono::steady_clock;

// The short error pause lets a test get past a failed job in about a millisecond, so its waits
// depend on the heartbeat period it passes in.
WorkerTimings fast(std::chrono::milliseconds heartbeat) {
  WorkerTimings t;
  t.heartbeat = heartbeat;
  t.connection_pause = 200ms;
  t.error_pause = 1ms;
  return t;
}

// The worker and the test's own waits share `set`, and the job lambdas change plain captured
// locals with no lock. A job moved to another thread would need its counters and vectors guarded.
struct WorkerTest : ::testing::Test {
  void SetUp() override { repo->set_poll_interval(1ms); }
  void start(JobFn fn, WorkerTimings t) {
    boost::asio::co_spawn(set.executor(), run_worker(repo, "cleanup", std::move(fn), t),
                          boost::asio::detached);
  }
  void push_one() {
    ASSERT_TRUE(set.block_on(queue_cleanup_identifier(repo, "001/x")).has_value());
  }
  rt::LocalSet set;
  std::shared_ptr<testing::MemRepo> repo = testing::MemRepo::make();
};

TEST_F(WorkerTest, HeartbeatsFollowTheScheduleWhileTheJobRunsThenTheJobIsCompleted) {
  const auto period = 200ms;
  std::vector<Clock::time_point> beats;
  Clock::time_point started;
  JobFn fn = [&](nlohmann::json) -> JobFuture {
    started = Clock::now();
    std::size_t seen = 0;
    // The job's length is set by the heartbeats: it samples the call count about every
    // millisecond, notes the time whenever the count has risen, and ends at the third rise.
    while (beats.size() < 3) {
      if (repo->calls("heartbeat") > seen) {
        seen = repo->calls("heartbeat");
        beats.push_back(Clock::now());
      }
      co_await sleep_ms(1);
    }
    co_return JobOutcome();
  };
  push_one();
  start(fn, fast(period));
  EXPECT_TRUE(set.block_on(eventually([&] { return repo->calls("complete_job") == 1; })));
  // Fatal on purpose, as the checks below index up to `beats[2]`.
  ASSERT_EQ(beats.size(), 3u);
  // The first at once, then one per period on a fixed schedule: never early.
  EXPECT_LT(beats[0] - started, period);
  // Both later beats are measured from the job's start, with 5 ms of slack: with a 200 ms period
  // they come no sooner than 195 ms and 395 ms. They have no upper bound, so a slow machine does
  // not fail the test.
  EXPECT_GE(beats[1] - started, period - 5ms);
  EXPECT_GE(beats[2] - started, 2 * period - 5ms);
}

TEST_F(WorkerTest, AFailedJobIsCompletedCountedAndLoggedAndTheNextFollows) {
  queue_test::ScopedLog log;
  queue_test::ScopedMetrics metrics;
  int runs = 0;
  JobFn fn = [&](nlohmann::json) -> JobFuture {
    ++runs;
    // The error is returned, not thrown, and such a job still reaches `complete_job`, hence two
    // completions for one failure and one success.
    if (runs == 1) co_return Err(Error(kind::InvalidToken{}));
    co_return JobOutcome();
  };
  push_one();
  // Same identifier as the first push; the two runs expected below need both to stay separate
  // jobs.
  push_one();
  start(fn, fast(1s));
  EXPECT_TRUE(set.block_on(eventually([&] { return repo->calls("complete_job") == 2; })));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(metrics.counter("vexilo.job.end", "completed", "false"), 1u);
  EXPECT_EQ(metrics.counter("vexilo.job.end", "completed", "true"), 1u);
  EXPECT_EQ(metrics.counter("vexilo.job.start", "queue", "cleanup"), 2u);
  EXPECT_EQ(log.log->count_starting("Error processing jobs: Provided token did not match expected token"), 1u);
}

TEST_F(WorkerTest, AJobThatThrowsCompletesNothingAndTheWorkerGoesOn) {
  queue_test::ScopedLog log;
  int runs = 0;
  JobFn fn = [&](nlohmann::json) -> JobFuture {
    ++runs;
    if (runs == 1) throw std::runtime_error("boom");
    co_return JobOutcome();
  };
  push_one();
  start(fn, fast(1s));
  EXPECT_TRUE(set.block_on(eventually([&] { return log.log->count_starting("Error processing jobs: boom") == 1; })));
  EXPECT_EQ(repo->calls("complete_job"), 0u);
  // Pushed only after the throw is logged and no completion is seen, so the one completion awaited
  // next belongs to this second job.
  push_one();
  EXPECT_TRUE(set.block_on(eventually([&] { return repo->calls("complete_job") == 1; })));
  EXPECT_EQ(runs, 2);
}

TEST_F(WorkerTest, AFailedHeartbeatIsLoggedAndTheJobStillSucceeds) {
  queue_test::ScopedLog log;
  queue_test::ScopedMetrics metrics;
  // The failure stays set for the whole test, so the job, which waits for two heartbeat calls,
  // ends only if the worker keeps beating after a failed one.
  repo->fail("heartbeat", RepoError(RepoError::Canceled{}));
  JobFn fn = [&](nlohmann::json) -> JobFuture {
    while (repo->calls("heartbeat") < 2) co_await sleep_ms(1);
    co_return JobOutcome();
  };
  push_one();
  start(fn, fast(20ms));
  EXPECT_TRUE(set.block_on(eventually([&] { return repo->calls("complete_job") == 1; })));
  EXPECT_GE(log.log->count_starting("Failed heartbeat\n"), 1u);
  EXPECT_EQ(metrics.counter("vexilo.job.end", "completed", "true"), 1u);
}

TEST_F(WorkerTest, AFailingClaimIsRetriedAfterAPauseNotInATightLoop) {
  repo->fail("pop", RepoError(RepoError::Canceled{}));
  JobFn fn = [&](nlohmann::json) -> JobFuture { co_return JobOutcome(); };
  WorkerTimings t = fast(1s);
  t.error_pause = 50ms;
  start(fn, t);
  auto begun = Clock::now();
  EXPECT_TRUE(set.block_on(eventually([&] { return repo->calls("pop") >= 3; })));
  // Three claims have two pauses between them, 2 × 50 ms = 100 ms; a loop without pauses would get
  // there almost at once.
  EXPECT_GE(Clock::now() - begun, 100ms);
  repo->clear_failure("pop");
  // The worker that met the failures must take this job; no second one is started.
  push_one();
  EXPECT_TRUE(set.block_on(eventually([&] { return repo->calls("complete_job") == 1; })));
}

}  // namespace
}  // namespace vex::queue
