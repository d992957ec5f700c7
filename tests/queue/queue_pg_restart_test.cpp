// A worker on PostgreSQL whose server restarts under it (its own durable throw-away server, so that
// the shared one is not cut): the worker's errors are each followed by a pause, never a tight
// loop, and it takes jobs again once the server is back.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "queue/cleanup.h"
#include "queue/push.h"
#include "queue/worker.h"
#include "queue_test_util.h"
#include "repo/postgres/postgres_repo.h"
#include "store/store.h"
#include "support/block_on.h"
#include "support/own_postgres.h"

namespace vex::queue {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server of one test, durable, stopped and removed with the object.
struct OwnServer : testing::OwnPostgres {
  OwnServer() : OwnPostgres(VEX_SOURCE_DIR, "vex-pg-restart") { EXPECT_FALSE(url().empty()) << start_output(); }
};

bool wait_for(const std::function<bool()>& cond) {
  const auto until = Clock::now() + 60s;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The repository on a test's own server; none when it cannot be reached.
repo::ArcRepo open_repo(const OwnServer& server) {
  if (server.url().empty()) return nullptr;
  auto connected = testing::block_on(repo::postgres::PostgresRepo::connect(server.url()));
  if (!connected) {
    ADD_FAILURE() << connected.error().message();
    return nullptr;
  }
  return std::make_shared<const repo::postgres::PostgresRepo>(std::move(*connected));
}

// A worker on a thread of its own, stopped with the object. Its context is never destroyed:
// a connection the worker began opening while the server was down may finish on the
// database threads after the worker stops, and posts its end there.
class WorkerThread {
 public:
  WorkerThread(repo::ArcRepo repo, JobFn fn, WorkerTimings timings) {
    boost::asio::co_spawn(ctx_, run_worker(std::move(repo), "cleanup", std::move(fn), timings),
                          boost::asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~WorkerThread() { stop(); }
  void stop() {
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context& ctx_ = *new boost::asio::io_context(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ctx_);
  std::thread thread_;
};

TEST(PgWorkerRestart, TheWorkerPausesAfterTheLostConnectionAndTakesJobsAgain) {
  OwnServer server;
  repo::ArcRepo repo = open_repo(server);
  ASSERT_TRUE(repo);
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
  WorkerThread worker(repo, fn, timings);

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
  worker.stop();
}

// The server refuses the first completion (a trigger fails the first delete of a job): the
// worker completes that job again before it claims the next, so the next starts at once,
// not once the first has gone stale, and the first runs once.
TEST(PgWorkerRestart, AFailedCompletionIsRetriedBeforeTheNextClaim) {
  OwnServer server;
  repo::ArcRepo repo = open_repo(server);
  ASSERT_TRUE(repo);
  {
    PGconn* admin = PQconnectdb(server.url().c_str());
    ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
    // A sequence outlives the transaction that the refusal rolls back.
    PGresult* r = PQexec(admin,
        "CREATE SEQUENCE refused_completions; "
        "CREATE FUNCTION refuse_first_completion() RETURNS trigger AS $$ BEGIN "
        "IF nextval('refused_completions') = 1 THEN RAISE EXCEPTION 'completion refused'; END IF; "
        "RETURN OLD; END; $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse_first_completion BEFORE DELETE ON job_queue "
        "FOR EACH ROW EXECUTE FUNCTION refuse_first_completion()");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(admin);
    PQclear(r);
    PQfinish(admin);
  }
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<Clock::time_point> ends;
  JobFn fn = [&](nlohmann::json payload) -> JobFuture {
    std::lock_guard lock(mu);
    ran.push_back(payload.dump());
    ends.push_back(Clock::now());
    co_return JobOutcome();
  };
  WorkerTimings timings;
  timings.heartbeat = 1s;
  timings.error_pause = 100ms;
  WorkerThread worker(repo, fn, timings);
  ASSERT_TRUE(testing::block_on(queue_cleanup_identifier(repo, "001/first")).has_value());
  ASSERT_TRUE(testing::block_on(queue_cleanup_identifier(repo, "001/second")).has_value());
  const auto until = Clock::now() + 10s;
  auto count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  while (count() < 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);  // a job handed out twice would show by now
  worker.stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 2u) << "the second job was not claimed";
  EXPECT_NE(ran[0], ran[1]);
  EXPECT_LT(ends[1] - ends[0], 1s);
}

// A job that throws stays claimed until it is stale, as a job of a killed worker would, and the
// worker goes on under a new name: its next claim is not refused for the claim it left, nor
// handed the job that threw again at once.
TEST(PgWorkerRestart, AJobThatThrowsStaysClaimedAndTheWorkerClaimsTheNextAtOnce) {
  OwnServer server;
  repo::ArcRepo repo = open_repo(server);
  ASSERT_TRUE(repo);
  std::mutex mu;
  std::vector<std::string> ran;
  JobFn fn = [&](nlohmann::json payload) -> JobFuture {
    {
      std::lock_guard lock(mu);
      ran.push_back(payload.dump());
      if (ran.size() == 1) throw std::runtime_error("boom");
    }
    co_return JobOutcome();
  };
  WorkerTimings timings;
  timings.heartbeat = 1s;
  timings.error_pause = 10ms;
  WorkerThread worker(repo, fn, timings);
  ASSERT_TRUE(testing::block_on(queue_cleanup_identifier(repo, "001/first")).has_value());
  ASSERT_TRUE(testing::block_on(queue_cleanup_identifier(repo, "001/second")).has_value());
  const auto until = Clock::now() + 5s;
  auto count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  while (count() < 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(500ms);  // the job that threw, handed out again, would show by now
  worker.stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 2u) << "the worker did not claim the second job";
  EXPECT_NE(ran[0], ran[1]);
}

// A store whose removal of a file takes the server down for a second first: the removal of
// the file's details meets the outage.
struct OutageStore {
  const OwnServer* server;
  std::thread* restart;
  store::StoreFuture<void> remove(const repo::Identifier&) const {
    *restart = std::thread([server = server] { EXPECT_TRUE(server->restart(1).empty()); });
    EXPECT_TRUE(wait_for([&] { return PQping(server->url().c_str()) != PQPING_OK; }));
    co_return Result<void, StoreError>();
  }
};

// A file's details do not outlive it when the database goes down between the two removals:
// the job waits for the database and then removes them.
TEST(PgWorkerRestart, TheDetailsOfARemovedFileGoOnceTheServerIsBack) {
  OwnServer server;
  repo::ArcRepo repo = open_repo(server);
  ASSERT_TRUE(repo);
  const std::string id = "001/with-details";
  ASSERT_TRUE(testing::block_on(repo->relate_details(
                  id, Details::from_parts(InternalFormat::image(ImageFormat::Png), 1, 1, std::nullopt)))
                  .has_value());
  std::thread restart;
  auto done = testing::block_on(cleanup::identifier(repo, OutageStore{&server, &restart}, id));
  if (restart.joinable()) restart.join();
  EXPECT_TRUE(done.has_value()) << done.error().log_form();
  auto details = testing::block_on(repo->details(id));
  ASSERT_TRUE(details.has_value()) << details.error().log_form();
  EXPECT_FALSE(details->has_value());
}

// A removal acknowledged by a server that commits asynchronously is on disk once the
// repository is flushed: a crash right after (an immediate stop) does not bring the records
// back, whose files the flush lets go.
TEST(PgWorkerRestart, AFlushedRemovalSurvivesACrash) {
  OwnServer server;
  repo::ArcRepo repo = open_repo(server);
  ASSERT_TRUE(repo);
  std::vector<Hash> hashes;
  for (std::uint8_t i = 0; i < 20; ++i) {
    Hash::Digest d{};
    d[0] = i;
    hashes.emplace_back(d, 42, InternalFormat::image(ImageFormat::Png));
    ASSERT_TRUE(testing::block_on(repo->create_hash(hashes.back(), "001/" + std::to_string(i))).has_value());
  }
  ASSERT_TRUE(testing::block_on(repo->flush()).has_value());
  for (const Hash& h : hashes) ASSERT_TRUE(testing::block_on(repo->cleanup_hash(h)).has_value());
  ASSERT_TRUE(testing::block_on(repo->flush()).has_value());
  EXPECT_TRUE(server.restart(0).empty());
  ASSERT_TRUE(wait_for([&] { return PQping(server.url().c_str()) == PQPING_OK; }));
  PGconn* admin = PQconnectdb(server.url().c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
  PGresult* r = PQexec(admin, "SELECT count(*) FROM hashes");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "0") << "removals lost in the crash";
  PQclear(r);
  PQfinish(admin);
}

}  // namespace
}  // namespace vex::queue
