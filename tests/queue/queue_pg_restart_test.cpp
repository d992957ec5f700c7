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
#include <libpq-fe.h>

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
  // Down for `seconds`, then up again on the same port.
  std::string restart(int seconds) const { return run(script() + " restart " + dir_ + " " + std::to_string(seconds)); }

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

  // The second job holds on until the server is going down, so that its completion and
  // the claims after it meet the outage.
  std::atomic<int> runs{0};
  std::atomic<bool> going_down{false};
  JobFn fn = [&runs, &going_down](nlohmann::json) -> JobFuture {
    if (++runs == 2)
      while (!going_down) co_await queue_test::sleep_ms(1);
    co_return JobOutcome();
  };
  WorkerTimings timings;
  timings.heartbeat = 1s;
  timings.connection_pause = 1s;
  timings.error_pause = 100ms;
  // Never destroyed: a connection the worker began opening while the server was down may
  // finish on the database threads after the worker stops, and posts its end here.
  boost::asio::io_context& ctx = *new boost::asio::io_context(1);
  auto work = boost::asio::make_work_guard(ctx);
  boost::asio::co_spawn(ctx, run_worker(repo, "cleanup", fn, timings), boost::asio::detached);
  std::thread worker([&ctx] { ctx.run(); });

  auto push = [&] { return testing::block_on(queue_cleanup_identifier(repo, "001/x")).has_value(); };
  ASSERT_TRUE(push());
  EXPECT_TRUE(wait_for([&] { return runs == 1; }));
  ASSERT_TRUE(push());
  EXPECT_TRUE(wait_for([&] { return runs == 2; }));

  // Down for three seconds: the job ends once the server is down, so its completion and the
  // claims after it fail meanwhile.
  std::thread restart([&] {
    const std::string out = server.restart(3);
    EXPECT_TRUE(out.empty()) << out;
  });
  EXPECT_TRUE(wait_for([&] { return PQping(server.url().c_str()) != PQPING_OK; }));
  const auto down = Clock::now();
  going_down = true;
  restart.join();
  EXPECT_GE(log.log->count_starting("Error processing jobs: "), 1u);
  // The first pushes after the restart may meet connections the server cut.
  EXPECT_TRUE(wait_for(push));
  EXPECT_TRUE(wait_for([&] { return runs >= 3; })) << "the worker did not recover";
  const auto up = Clock::now();

  // Every error of the loop was followed by its pause: at least the short one between any
  // two, so a claim failing over and over is not retried in a tight loop.
  auto errors = log.log->times_starting("Error processing jobs: ");
  for (std::size_t i = 1; i < errors.size(); ++i) EXPECT_GE(errors[i] - errors[i - 1], timings.error_pause - 5ms);
  // The lost connection is the long pause's case: one error per pause while the server was
  // down, not one per short pause.
  EXPECT_LE(errors.size(), static_cast<std::size_t>((up - down) / timings.connection_pause) + 2);
  ctx.stop();
  worker.join();
}

}  // namespace
}  // namespace vex::queue
