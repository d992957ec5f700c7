// Repository migration throughput: 10,000 hashes, each with two aliases and a variant (and
// details for both files), copied from glisk into PostgreSQL and back, in hashes per second.
// Beside it the floor PostgreSQL itself sets for the same rows: pg_dump of the filled
// database restored with psql into an empty one.
//
//   VEXILO_TEST_PG_URL=postgres://... migrate_bench [hashes, default 10000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <libpq-fe.h>
#include <unistd.h>

#include "repo/glisk/glisk_repo.h"
#include "repo/migrate/migrate_repo.h"
#include "repo/postgres/postgres_repo.h"
#include "support/block_on.h"

namespace {

using namespace vex;
using Clock = std::chrono::steady_clock;
using testing::block_on;

std::string with_db(const std::string& url, const std::string& db) { return url.substr(0, url.rfind('/') + 1) + db; }

// Opens a connection for this one statement and closes it again, so no session state carries over
// from one call to the next. A failed connection ends in the same exit, because PQexec then yields
// no success status.
void exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "SQL failed: %s: %s", sql.c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
  PQfinish(c);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Works for any result type with has_value(). It prints only the name of the step, not the error
// the result carries.
template <class R>
void must(R r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

Details details() {
  return Details::from_parts(InternalFormat(ImageFormat::Png), 64, 48, std::nullopt);
}

void seed(const repo::FullRepo& r, int n) {
  for (int i = 0; i < n; ++i) {
    // The counter goes into the first three bytes, high byte first: i = 9999 (0x270F) gives 0x00,
    // 0x27, 0x0F. Digests therefore stay distinct up to 16,777,216 hashes.
    Hash::Digest d{};
    d[0] = static_cast<std::uint8_t>(i >> 16);
    d[1] = static_cast<std::uint8_t>(i >> 8);
    d[2] = static_cast<std::uint8_t>(i);
    const Hash h(d, 1000 + i, InternalFormat(ImageFormat::Png));
    const std::string id = "f/" + std::to_string(i) + ".png", variant = "f/" + std::to_string(i) + "-t.png";
    // The hash comes first because the alias and variant calls below name it. Each hash takes six
    // calls, run one at a time, so the default count makes 60,000.
    must(block_on(r.create_hash(h, id)), "create_hash");
    must(block_on(r.relate_details(id, details())), "relate_details");
    must(block_on(r.create_alias(Alias::generate(".png"), DeleteToken::generate(), h)), "create_alias");
    must(block_on(r.create_alias(Alias::generate(".png"), DeleteToken::generate(), h)), "create_alias");
    must(block_on(r.relate_variant_identifier(h, "thumb.png", variant)), "relate_variant_identifier");
    must(block_on(r.relate_details(variant, details())), "relate_details");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("VEXILO_TEST_PG_URL");
  if (!base) {
    std::fprintf(stderr, "VEXILO_TEST_PG_URL is not set (scripts/pg-server.sh start DIR)\n");
    return 2;
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  // The process id in the database and directory names keeps runs at the same time on one machine
  // apart.
  const std::string pid = std::to_string(::getpid());
  const std::string db = "migbench_" + pid, restored = "migbench_restore_" + pid;
  exec(base, "CREATE DATABASE " + db);
  exec(base, "CREATE DATABASE " + restored);
  const auto dir = std::filesystem::temp_directory_path() / ("vexilo-migrate-bench-" + pid);

  {
    // The repositories live only in this block, so these handles are released before the directory
    // is removed and the databases are dropped.
    auto glisk = repo::glisk::GliskRepo::build(dir / "from", 256 << 20, dir / "exports");
    if (!glisk) return 1;
    repo::ArcRepo from = *glisk;
    auto t0 = Clock::now();
    seed(*from, n);
    std::printf("seeding glisk: %d hashes in %.1f s\n", n, seconds_since(t0));

    auto pg = block_on(repo::postgres::PostgresRepo::connect(with_db(base, db)));
    if (!pg) return 1;
    repo::ArcRepo to = std::make_shared<const repo::postgres::PostgresRepo>(std::move(*pg));
    t0 = Clock::now();
    must(block_on(repo::migrate::migrate_repo(from, to)), "migrate_repo");
    double s = seconds_since(t0);
    std::printf("glisk -> PostgreSQL: %.1f s, %.0f hashes/s\n", s, n / s);

    // A directory of its own, so that the way back starts from an empty store instead of meeting
    // the hashes seeded in "from". Its source is the PostgreSQL copy that the first migration
    // filled.
    auto back = repo::glisk::GliskRepo::build(dir / "back", 256 << 20, dir / "exports");
    if (!back) return 1;
    repo::ArcRepo into = *back;
    t0 = Clock::now();
    must(block_on(repo::migrate::migrate_repo(to, into)), "migrate_repo");
    s = seconds_since(t0);
    std::printf("PostgreSQL -> glisk: %.1f s, %.0f hashes/s\n", s, n / s);
  }

  // The floor: the same rows dumped and restored by PostgreSQL's own tools.
  const std::string dump = (dir / "dump.sql").string();
  auto t0 = Clock::now();
  std::string cmd = "pg_dump -d '" + with_db(base, db) + "' -f '" + dump + "'";
  if (std::system(cmd.c_str()) != 0) return 1;
  const double dumped = seconds_since(t0);
  t0 = Clock::now();
  // A plain pg_dump holds no CREATE DATABASE, so the target has to exist already; it was created
  // empty at the start.
  cmd = "psql -q -d '" + with_db(base, restored) + "' -f '" + dump + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) return 1;
  const double restore = seconds_since(t0);
  // The rate counts the restore alone: 10,000 hashes restored in 0.50 s print as 20,000 hashes/s,
  // however long the dump took.
  std::printf("pg_dump: %.2f s; psql restore: %.2f s (%.0f hashes/s)\n", dumped, restore, n / restore);

  std::filesystem::remove_all(dir);
  // FORCE ends sessions still connected to the database, which would otherwise make the drop fail.
  exec(base, "DROP DATABASE " + db + " WITH (FORCE)");
  exec(base, "DROP DATABASE " + restored + " WITH (FORCE)");
  return 0;
}
