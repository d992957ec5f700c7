// Job throughput of the queue's own workers: 15 workers, each on a thread of its own as in
// the service, run no-op jobs (push, pop, heartbeat, complete) on the embedded repository and
// on PostgreSQL; the PostgreSQL figure is set against pgbench running the same statements
// with as many clients.
//
//   [VEXILO_TEST_PG_URL=postgres://...] queue_bench [seconds per measurement, default 5]
//
// Without VEXILO_TEST_PG_URL only the embedded repository is measured.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "queue/worker.h"
#include "repo/glisk/glisk_repo.h"
#include "repo/postgres/postgres_repo.h"
#include "trace/trace.h"

namespace {

using namespace vex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr int kWorkers = 15;
// Jobs pushed and not yet run, at most: the queue stays short, as a healthy service's does.
constexpr long kBacklog = 256;

template <class T>
T block_on(asio::awaitable<T> op) {
  asio::io_context ctx(1);
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  return std::move(*out);
}

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Counts the workers' warnings: a worker that logs errors pauses after each, which shows in
// the figures.
class Warnings final : public trace::Layer {
 public:
  bool enabled(const trace::Callsite& cs) const override { return !cs.is_span && cs.level >= trace::Level::Warn; }
  void on_event(const trace::Event& ev) override {
    std::lock_guard lock(mu_);
    if (n_++ == 0) first_ = ev.message;
  }
  void report() {
    std::lock_guard lock(mu_);
    if (n_) std::printf("  %ld warnings, the first: %s\n", n_, first_.c_str());
    n_ = 0;
  }

 private:
  std::mutex mu_;
  long n_ = 0;
  std::string first_;
};

struct Counts {
  std::atomic<long> pushed{0};
  std::atomic<long> run{0};
  std::atomic<long> failed_pushes{0};
};

// Keeps the backlog topped up; one per worker thread.
asio::awaitable<void> pusher(repo::ArcRepo repo, Counts& c) {
  for (;;) {
    if (c.pushed - c.run >= kBacklog) {
      co_await pause(200us);
      continue;
    }
    ++c.pushed;
    auto r = co_await repo->push("bench", nlohmann::json("Noop"));
    if (!r) ++c.failed_pushes;
  }
}

// Jobs per second of the queue's workers over `seconds`, after a one-second warm-up.
double worker_throughput(const repo::ArcRepo& repo, int seconds) {
  Counts counts;
  queue::JobFn noop = [&counts](nlohmann::json) -> queue::JobFuture {
    ++counts.run;
    co_return queue::JobOutcome();
  };
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& ctx = *contexts.back();
    asio::co_spawn(ctx, queue::run_worker(repo, "bench", noop, queue::WorkerTimings{}), asio::detached);
    asio::co_spawn(ctx, pusher(repo, counts), asio::detached);
    threads.emplace_back([&ctx] { ctx.run(); });
  }
  std::this_thread::sleep_for(1s);
  const long from = counts.run;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long to = counts.run;
  const long backlog = counts.pushed - counts.run;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
  if (counts.failed_pushes) std::fprintf(stderr, "%ld pushes failed\n", counts.failed_pushes.load());
  // Near zero: the pushes, not the workers, set the pace.
  std::printf("  backlog at the end: %ld of at most %ld\n", backlog, kBacklog);
  // The workers' frames are left with their stopped contexts: nothing of them runs again.
  for (auto& c : contexts) (void)c.release();
  return static_cast<double>(to - from) / elapsed;
}

std::string with_db(const std::string& url, const std::string& db) {
  return url.substr(0, url.rfind('/') + 1) + db;
}

bool exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "SQL failed: %s: %s", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  return ok;
}

double pgbench_tps(const std::string& url, const std::string& script, int clients, int seconds) {
  const std::string file = "/tmp/vexilo-queue-pgbench-" + std::to_string(::getpid()) + ".sql";
  std::ofstream(file) << script;
  std::string cmd = "/usr/lib/postgresql/15/bin/pgbench -n -M prepared -c " + std::to_string(clients) + " -j " +
                    std::to_string(clients) + " -T " + std::to_string(seconds) + " -f " + file + " \"" + url +
                    "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  double tps = 0;
  char line[512];
  std::string all;
  while (p && fgets(line, sizeof line, p)) {
    all += line;
    if (std::sscanf(line, "tps = %lf", &tps) == 1) break;
  }
  if (p) pclose(p);
  std::remove(file.c_str());
  if (tps == 0) std::fprintf(stderr, "pgbench: %s\n", all.c_str());
  return tps;
}

// One job's statements as the repository sends them, each connection checkout with the
// pool's check: push; the claim cycle (listen, requeue of stale claims, claim); one
// heartbeat; completion. A claim that finds nothing leaves the nil id, which matches no row.
const char* kPgbenchJobCycle =
    "SELECT '00000000-0000-0000-0000-000000000000'::uuid AS id, "
    "('00000000-0000-0000-0000-' || lpad(:client_id::text, 12, '0'))::uuid AS worker \\gset\n"
    "SELECT 1;\n"
    "INSERT INTO job_queue (queue, job) VALUES ('bench', '\"Noop\"') RETURNING id AS pushed;\n"
    "SELECT 1;\n"
    "LISTEN queue_status_channel;\n"
    "UPDATE job_queue SET heartbeat = NULL, status = 'new' WHERE heartbeat <= now() - interval '2 minutes';\n"
    "UPDATE job_queue SET heartbeat = now(), status = 'running', worker = :worker WHERE id = "
    "(SELECT id FROM job_queue AS q WHERE q.status = 'new' AND q.queue = 'bench' ORDER BY q.queue_time "
    "LIMIT 1 FOR UPDATE SKIP LOCKED) AND status = 'new' RETURNING id \\aset\n"
    "SELECT 1;\n"
    "UPDATE job_queue SET heartbeat = now() WHERE id = :id AND queue = 'bench' AND worker = :worker;\n"
    "SELECT 1;\n"
    "DELETE FROM job_queue WHERE id = :id AND queue = 'bench' AND worker = :worker;\n";

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto warnings = std::make_shared<Warnings>();
  trace::add_layer(warnings);

  {
    auto dir = std::filesystem::temp_directory_path() / ("vexilo-queue-bench-" + std::to_string(::getpid()));
    auto built = repo::glisk::GliskRepo::build(dir / "repo", 64 << 20, dir / "exports");
    if (!built) {
      std::fprintf(stderr, "glisk: %s\n", built.error().message().c_str());
      return 1;
    }
    repo::ArcRepo repo = *built;
    double ours = worker_throughput(repo, seconds);
    std::printf("glisk, %d workers: %.0f jobs/s (target 5000)\n", kWorkers, ours);
    warnings->report();
    std::fflush(stdout);
  }

  const char* base = std::getenv("VEXILO_TEST_PG_URL");
  if (!base) return 0;
  const std::string db = "queue_bench_" + std::to_string(::getpid());
  if (!exec(base, "CREATE DATABASE " + db)) return 1;
  const std::string url = with_db(base, db);
  auto opened = block_on(repo::postgres::PostgresRepo::connect(url));
  if (!opened) return 1;
  repo::ArcRepo repo = std::make_shared<const repo::postgres::PostgresRepo>(std::move(*opened));
  double ours = worker_throughput(repo, seconds);
  exec(url, "DELETE FROM job_queue");
  double peer = pgbench_tps(url, kPgbenchJobCycle, kWorkers, seconds);
  std::printf("postgres, %d workers: %.0f jobs/s; pgbench, same statements, %d clients: %.0f tps; ratio %.2f "
              "(target 0.70)\n",
              kWorkers, ours, kWorkers, peer, peer > 0 ? ours / peer : 0.0);
  warnings->report();
  std::fflush(stdout);
  // The workers' frames hold the repository: leave without tearing it down.
  std::_Exit(0);
}
