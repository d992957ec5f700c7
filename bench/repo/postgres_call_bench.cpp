// One repository read over PostgreSQL as a request makes it, against libpq in blocking mode
// sending the same statements (the pool's check SELECT $1, then the look-up) over one
// connection, in the same run. Each caller is a thread of its own that awaits one call after
// the other, as an HTTP worker does; at 1 caller the figure is the latency of one call, at
// 16 the throughput of many.
//
//   VEXILO_TEST_PG_URL=postgres://... postgres_call_bench [seconds per measurement, default 3]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <libpq-fe.h>

#include "repo/postgres/postgres_repo.h"
#include "support/block_on.h"

namespace {

using namespace vex;
using Clock = std::chrono::steady_clock;
using vex::testing::block_on;

bool exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "SQL failed: %s: %s", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

// Calls per second of `callers` threads, each looping on `call` for `seconds`.
template <class Call>
double rate(int callers, int seconds, Call call) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      auto state = call.start(i);
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        call.once(state);
        ++n;
      }
      done += n;
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The repository's identifier look-up, each caller on an event loop of its own.
struct RepoCall {
  const repo::postgres::PostgresRepo* repo;
  Hash hash;
  int start(int) const { return 0; }
  void once(int) const {
    auto r = block_on(repo->identifier(hash));
    if (!r || !*r) {
      std::fprintf(stderr, "look-up failed\n");
      std::_Exit(1);
    }
  }
};

// The same statements through libpq in blocking mode, one connection per caller.
struct PeerCall {
  std::string url;
  std::string hash_text;
  PGconn* start(int) const {
    PGconn* c = PQconnectdb(url.c_str());
    PGresult* r = PQprepare(c, "check", "SELECT $1", 1, nullptr);
    PQclear(r);
    r = PQprepare(c, "look", "SELECT \"hashes\".\"identifier\" FROM \"hashes\" WHERE (\"hashes\".\"hash\" = $1)", 1,
                  nullptr);
    PQclear(r);
    return c;
  }
  void once(PGconn* c) const {
    const char* one = "1";
    PQclear(PQexecPrepared(c, "check", 1, &one, nullptr, nullptr, 0));
    const char* h = hash_text.c_str();
    PGresult* r = PQexecPrepared(c, "look", 1, &h, nullptr, nullptr, 1);
    if (PQntuples(r) != 1) {
      std::fprintf(stderr, "peer look-up failed: %s\n", PQerrorMessage(c));
      std::_Exit(1);
    }
    PQclear(r);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const char* base = std::getenv("VEXILO_TEST_PG_URL");
  if (!base) {
    std::fprintf(stderr, "set VEXILO_TEST_PG_URL (scripts/pg-server.sh start DIR prints it)\n");
    return 1;
  }
  PGconn* admin = PQconnectdb(base);
  const std::string db = "call_bench_" + std::to_string(::getpid());
  if (!exec(admin, "CREATE DATABASE " + db)) return 1;
  std::string url(base);
  url = url.substr(0, url.rfind('/') + 1) + db;

  auto opened = block_on(repo::postgres::PostgresRepo::connect(url));
  if (!opened) return 1;
  const repo::postgres::PostgresRepo& repo = *opened;
  Hash::Digest digest{};
  digest[0] = 1;
  Hash hash(digest, 1000, InternalFormat(ImageFormat::Png));
  std::string hash_text;
  hash.to_sql(hash_text);
  auto made = block_on(repo.create_hash_with_timestamp(hash, "bench-identifier", DateTime::now_utc()));
  if (!made) return 1;

  std::printf("%u processors; one identifier look-up, repository against libpq (check + look-up)\n",
              std::thread::hardware_concurrency());
  for (int callers : {1, 16}) {
    double ours = rate(callers, seconds, RepoCall{&repo, hash});
    double peer = rate(callers, seconds, PeerCall{url, hash_text});
    std::printf("  %2d callers: repository %.0f calls/s (%.0f us each), libpq %.0f/s (%.0f us), ratio %.2f\n",
                callers, ours, 1e6 * callers / ours, peer, 1e6 * callers / peer, ours / peer);
    std::fflush(stdout);
  }
  std::_Exit(0);
}
