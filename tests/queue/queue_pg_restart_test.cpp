// A worker on PostgreSQL whose server restarts under it (its own throw-away server, so that
// the shared one is not cut): the worker's errors are each followed by a pause, never a tight
// loop, and it takes jobs again once the server is back.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "queue/push.h"
#include "queue/worker.h"
#include "queue_test_util.h"
#include "repo/postgres/postgres_repo.h"
#include "support/block_on.h"

namespace vex::queue {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// The server of one test, stopped and removed with the object.
class OwnServer {
 public:
  OwnServer() : dir_(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vex-pg-restart-" +
                     std::to_string(::getpid())) {
    std::string out = run(script() + " start " + dir_);
    auto at = out.find("VEXILO_TEST_PG_URL=");
    if (at != std::string::npos) url_ = out.substr(at + 19, out.find('\n', at) - at - 19);
    EXPECT_FALSE(url_.empty()) << out;
  }
  ~OwnServer() { run(script() + " stop " + dir_); }
  const std::string& url() const { return url_; }
  std::string restart() const { return run(script() + " restart " + dir_); }

 private:
  static std::string script() { return std::string(VEX_SOURCE_DIR) + "/scripts/pg-server.sh"; }
  std::string dir_, url_;
};

bool wait_for(const std::function<bool()>& cond) {
  const auto until = Clock::now() + 60s;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(PgWorkerRestart, TheWorkerPausesAfterTheLostConnectionAndTakesJobsAgain) {
  OwnServer server;
  ASSERT_FALSE(server.url().empty());
  auto connected = testing::block_on(repo::postgres::PostgresRepo::connect(server.url()));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  repo::ArcRepo repo = std::make_shared<const repo::postgres::PostgresRepo>(std::move(*connected));
  queue_test::ScopedLog log;

  std::atomic<int> runs{0};
  JobFn fn = [&runs](nlohmann::json) -> JobFuture {
    ++runs;
    co_return JobOutcome();
  };
  WorkerTimings timings;
  timings.heartbeat = 1s;
  timings.connection_pause = 1s;
  timings.error_pause = 100ms;
  boost::asio::io_context ctx(1);
  auto work = boost::asio::make_work_guard(ctx);
  boost::asio::co_spawn(ctx, run_worker(repo, "cleanup", fn, timings), boost::asio::detached);
  std::thread worker([&ctx] { ctx.run(); });

  auto push = [&] { return testing::block_on(queue_cleanup_identifier(repo, "001/x")).has_value(); };
  ASSERT_TRUE(push());
  EXPECT_TRUE(wait_for([&] { return runs == 1; }));

  const std::string restarted = server.restart();
  EXPECT_TRUE(restarted.empty()) << restarted;
  // The first pushes after the restart may meet connections the server cut.
  EXPECT_TRUE(wait_for(push));
  EXPECT_TRUE(wait_for([&] { return runs >= 2; })) << "the worker did not recover";

  // Every error of the loop was followed by its pause: at least the short one between any
  // two, so a claim failing over and over is not retried in a tight loop.
  auto errors = log.log->times_starting("Error processing jobs: ");
  for (std::size_t i = 1; i < errors.size(); ++i) EXPECT_GE(errors[i] - errors[i - 1], timings.error_pause - 5ms);
  EXPECT_LE(errors.size(), 20u);
  ctx.stop();
  worker.join();
}

}  // namespace
}  // namespace vex::queue
