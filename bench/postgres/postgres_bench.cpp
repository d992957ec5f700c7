// The PostgreSQL repository against pgbench on the same server, in the same run.
//
//   VEXILO_TEST_PG_URL=postgres://... postgres_bench [seconds per measurement, default 5]
//
// Measures, in a fresh database: start-up on an up-to-date schema; single-statement
// operations (identifier lookups, each a pool check plus the statement) at 16 concurrent
// callers against pgbench running the same two statements; the job cycle (push, pop,
// complete) with 8 workers against pgbench running its statements; and the wake-up latency
// from a committed push to the waiting pop's return.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <libpq-fe.h>

#include "core/hash.h"
#include "repo/postgres/postgres_repo.h"

namespace {

using namespace vex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using repo::postgres::PostgresRepo;

// Runs one operation to its end on a private io_context, blocking the calling thread. The wrapper
// coroutine stores the result in `out`, an optional so that T needs no default constructor. If the
// operation throws, the completion handler rethrows, the exception leaves ctx.run() and reaches
// the caller, and the empty `out` is not read.
template <class T>
T block_on(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx(1);
  std::optional<T> out;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  return std::move(*out);
}

// Replaces all that follows the last slash: a URL ending in /postgres with db "bench_42" ends in
// /bench_42. The database name must therefore be the last thing in the URL, as parameters after it
// would be cut off too.
std::string with_db(const std::string& url, const std::string& db) {
  return url.substr(0, url.rfind('/') + 1) + db;
}

void exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  // A failed connection ends up here as well: PQexec then gives null or an error result, and
  // PQresultStatus reads null as a fatal error. Both cases stop the program, since no measurement
  // makes sense without the statement.
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "SQL failed: %s: %s", sql.c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
  PQfinish(c);
}

// Returns 0 when pgbench cannot be run or prints no tps line, so callers test for that before they
// divide. The -n flag skips the vacuum of pgbench's standard tables, which this database does not
// have.
double pgbench_tps(const std::string& url, const std::string& script, int clients, int seconds) {
  const std::string file = "/tmp/vexilo-pgbench-" + std::to_string(::getpid()) + ".sql";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before pgbench opens it.
  std::ofstream(file) << script;
  std::string cmd = "/usr/lib/postgresql/15/bin/pgbench -n -M prepared -c " +
                    std::to_string(clients) + " -j 4 -T " + std::to_string(seconds) + " -f " +
                    file + " \"" + url + "\" 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  double tps = 0;
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
    if (std::sscanf(line, "tps = %lf", &tps) == 1) break;
  }
  if (p) pclose(p);
  std::remove(file.c_str());
  return tps;
}

// Writes n big-endian into the first four bytes and leaves the rest zero: 258 gives 0, 0, 1, 2.
// Different numbers give different hashes, and the same number gives the same hash when it is
// stored and when it is looked up.
Hash bench_hash(std::uint32_t n) {
  Hash::Digest d{};
  d[0] = static_cast<std::uint8_t>(n >> 24);
  d[1] = static_cast<std::uint8_t>(n >> 16);
  d[2] = static_cast<std::uint8_t>(n >> 8);
  d[3] = static_cast<std::uint8_t>(n);
  return Hash(d, 1000, InternalFormat(ImageFormat::Png));
}

// Sorts its own copy, so the caller's samples keep their order. The index is rounded down: for 20
// samples p50 takes index 9 (0.5 * 19 = 9.5) and p = 1.0 takes the last, the maximum. The list
// must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("VEXILO_TEST_PG_URL");
  if (!base) {
    std::fprintf(stderr, "VEXILO_TEST_PG_URL is not set (scripts/pg-server.sh start DIR)\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string db = "bench_" + std::to_string(::getpid());
  exec(base, "CREATE DATABASE " + db);
  const std::string url = with_db(base, db);

  // Start-up on an up-to-date database.
  { auto first = block_on(PostgresRepo::connect(url)); }
  std::vector<double> startup;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    auto r = block_on(PostgresRepo::connect(url));
    // The sample is taken before `r` goes out of scope, so closing the repository is not part of
    // the start-up time.
    startup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) return 1;
  }
  std::printf("start-up on an up-to-date database: p50 %.1f ms, max %.1f ms\n",
              percentile(startup, 0.5), percentile(startup, 1.0));

  auto opened = block_on(PostgresRepo::connect(url));
  auto repo = std::make_shared<const PostgresRepo>(std::move(*opened));
  // Matches random(0, 999) in the pgbench script below: both sides look up identifiers from id-0
  // to id-999, all of which exist. Change the two together.
  constexpr int kHashes = 1000;
  for (int i = 0; i < kHashes; ++i) {
    auto created = block_on(repo->create_hash(bench_hash(i), "id-" + std::to_string(i)));
    (void)created;
  }

  // Single-statement operations at 16 concurrent callers: 4 threads of 4 coroutines.
  const int threads_n = std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 4;
  // The defaults make 4 * 4 = 16 callers, the number of clients pgbench gets below.
  const int coros_n = std::getenv("BENCH_COROS") ? std::atoi(std::getenv("BENCH_COROS")) : 4;
  {
    std::atomic<long> ops{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
      threads.emplace_back([&, t] {
        boost::asio::io_context ctx(1);
        for (int c = 0; c < coros_n; ++c) {
          auto caller = [&, seed = t * coros_n + c]() -> boost::asio::awaitable<void> {
            std::uint32_t i = seed;
            while (!stop) {
              auto r = co_await repo->identifier(bench_hash(i++ % kHashes));
              if (r) ++ops;
            }
          };
          boost::asio::co_spawn(ctx, caller(), [](std::exception_ptr) {});
        }
        ctx.run();
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The flag is read between lookups, so each coroutine finishes the one it is in and returns. A
    // thread's ctx.run() ends when its last coroutine has, and then the join goes through.
    stop = true;
    for (auto& t : threads) t.join();
    double ours = static_cast<double>(ops) / seconds;
    // SELECT 1 plays the part of the pool's check. pgbench counts one pass through the script as
    // one transaction, so its tps compares directly with lookups per second.
    double peer = pgbench_tps(
        url,
        "\\set n random(0, 999)\nSELECT 1;\nSELECT identifier FROM hashes WHERE identifier = 'id-' || :n;\n",
        16, seconds);
    if (std::getenv("BENCH_ONLY_OPS")) {
      std::printf("identifier() at %d callers: %.0f ops/s\n", threads_n * coros_n, ours);
      return 0;
    }
    std::printf("identifier() at 16 callers: %.0f ops/s; pgbench, check + statement: %.0f tps; ratio %.2f\n",
                ours, peer, peer > 0 ? ours / peer : 0.0);
  }

  // The job cycle with 8 workers.
  {
    std::atomic<long> jobs{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        repo::WorkerId id = Uuid::new_v4();
        while (!stop) {
          // Each worker pushes before it pops, so there is a job for every pop even when another
          // worker takes the one just pushed. No worker is left waiting on an empty queue after
          // `stop` is set.
          auto pushed = block_on(repo->push("bench", nlohmann::json{{"n", 1}}));
          auto popped = block_on(repo->pop("bench", id));
          if (!pushed || !popped) break;
          // Completes the id that pop returned, not the one pushed, because the two may belong to
          // different workers' jobs.
          auto done = block_on(repo->complete_job("bench", id, popped->first));
          if (done) ++jobs;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : workers) t.join();
    double ours = static_cast<double>(jobs) / seconds;
    // Each of the three SELECT 1 lines precedes one repository call: push, pop, complete. The
    // queue name 'pgb' keeps these rows apart from any jobs left in 'bench'.
    double peer = pgbench_tps(
        url,
        "SELECT 1;\nINSERT INTO job_queue (queue, job) VALUES ('pgb', '{\"n\": 1}');\n"
        "SELECT 1;\nLISTEN queue_status_channel;\n"
        "UPDATE job_queue SET heartbeat = NULL, status = 'new' WHERE heartbeat <= now() - interval '2 minutes';\n"
        "UPDATE job_queue SET heartbeat = now(), status = 'running', worker = gen_random_uuid() WHERE id = "
        "(SELECT id FROM job_queue AS q WHERE q.status = 'new' AND q.queue = 'pgb' ORDER BY q.queue_time "
        "LIMIT 1 FOR UPDATE SKIP LOCKED) AND status = 'new' RETURNING id, job;\n"
        "SELECT 1;\nDELETE FROM job_queue WHERE queue = 'pgb' AND status = 'running' AND id IN "
        "(SELECT id FROM job_queue WHERE queue = 'pgb' AND status = 'running' LIMIT 1);\n",
        8, seconds);
    std::printf("job cycle, 8 workers: %.0f jobs/s; pgbench, same statements: %.0f tps; ratio %.2f\n",
                ours, peer, peer > 0 ? ours / peer : 0.0);
  }

  // Wake-up latency: a pop waits, another session commits a push.
  {
    std::vector<double> lat;
    // A plain connection outside the repository does the pushing, so the waiting pop can learn of
    // the job only through the database.
    PGconn* admin = PQconnectdb(url.c_str());
    for (int i = 0; i < 200; ++i) {
      // Shows only that the thread has started, not that its pop is waiting yet; the sleep below
      // covers that gap.
      std::atomic<bool> waiting{false};
      Clock::time_point pushed;
      std::thread popper([&] {
        waiting = true;
        auto r = block_on(repo->pop("wake", Uuid::new_v4()));
        auto now = Clock::now();
        if (r) lat.push_back(std::chrono::duration<double, std::milli>(now - pushed).count());
      });
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(20ms);  // the pop reaches its wait
      pushed = Clock::now();
      // With no explicit transaction the INSERT commits by itself, and only then can the waiting
      // pop see the row.
      PQclear(PQexec(admin, "INSERT INTO job_queue (queue, job) VALUES ('wake', '{}')"));
      // Joining in each round means one popper at a time appends to `lat`, so the vector needs no
      // lock.
      popper.join();
    }
    PQfinish(admin);
    // With all 200 samples present, p99 takes index 197 (0.99 * 199 = 197.01), the third largest.
    std::printf("wake-up latency (push commit to pop return): p50 %.2f ms, p99 %.2f ms\n",
                percentile(lat, 0.5), percentile(lat, 0.99));
  }

  // The threads that used the repository are joined, so this drops the last reference, and the
  // pause gives its connections time to close.
  repo.reset();
  std::this_thread::sleep_for(200ms);
  // Sent through the base URL because a session cannot drop the database it is connected to. FORCE
  // ends any sessions still open there, which would otherwise make the drop fail.
  exec(base, "DROP DATABASE " + db + " WITH (FORCE)");
  return 0;
}
