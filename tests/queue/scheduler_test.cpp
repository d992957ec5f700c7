// The scheduler queues both retention jobs at once and then once per period, and keeps going
// while pushes fail.
#include "queue/scheduler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "queue_test_util.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"

namespace vex::queue {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerTest, BothJobsAtOnceThenEveryPeriodAndFailuresAreLogged) {
  queue_test::ScopedLog log;
  rt::LocalSet set;
  auto repo = testing::MemRepo::make();
  repo->set_poll_interval(1ms);
  repo->fail("push", RepoError(RepoError::Canceled{}));
  boost::asio::co_spawn(set.executor(), run_cleanup_scheduler(repo, 30ms), boost::asio::detached);
  EXPECT_TRUE(set.block_on(queue_test::eventually([&] { return repo->calls("push") >= 4; })));
  EXPECT_GE(log.log->count_starting("Failed to spawn cleanup for outdated variants:\n"), 2u);
  EXPECT_GE(log.log->count_starting("Failed to spawn cleanup for outdated proxies:\n"), 2u);
  repo->clear_failure("push");
  std::size_t before = repo->calls("push");
  EXPECT_TRUE(set.block_on(queue_test::eventually([&] { return repo->calls("push") >= before + 2; })));
  // The failure may have been cleared between the two pushes of one tick: from the first
  // OutdatedVariants on, the jobs alternate.
  auto next = [&] { return nlohmann::json(set.block_on(repo->pop("cleanup", Uuid::new_v4())).value().second); };
  nlohmann::json job = next();
  if (job == nlohmann::json("OutdatedProxies")) job = next();
  EXPECT_EQ(job, nlohmann::json("OutdatedVariants"));
  EXPECT_EQ(next(), nlohmann::json("OutdatedProxies"));
  EXPECT_EQ(next(), nlohmann::json("OutdatedVariants"));
}

}  // namespace
}  // namespace vex::queue
