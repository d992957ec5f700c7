/*
 * Brings the database behind one connection up to the embedded schema. run_migrations() takes the
 * advisory lock, leaves the work to apply_migrations() and unlocks whatever the outcome. In
 * between, the history is read and checked in full before the first migration runs, so a mismatch
 * changes nothing but the possible creation of the history table. All statements go through the
 * same connection, because both the lock and the open transaction belong to its session.
 */
#include "repo/postgres/embedded/runner.h"

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "repo/postgres/embedded/migrations.h"
#include "trace/trace.h"

namespace vex::repo::postgres::embedded {

namespace {
// One history row as read; the checksum stays in the decimal text form in which it is stored.
struct Applied {
  std::int32_t version;
  std::string name;
  std::string checksum;
};

// The session lock that lets one process at a time run the migrations: a second service
// starting on the same database waits for the first to finish, then finds nothing to apply.
constexpr const char* kMigrationLock = "7666627315363934";

// Expects the caller to hold the migration lock on this connection: without it, two processes
// could read the same history and both apply what is missing.
asio::awaitable<Result<void, MigrationError>> apply_migrations(PgConnection& conn) {
  const std::string table = kHistoryTable;
  // Runs before the read so that a new database yields zero rows instead of an error.
  auto created = co_await conn.simple(
      "CREATE TABLE IF NOT EXISTS " + table +
      "(version INT4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), checksum "
      "VARCHAR(255));");
  if (!created) {
    co_return Err(MigrationError("error asserting migrations table", created.error().log_form()));
  }
  // The ascending order matters: the last row is taken below as the newest version.
  auto read = co_await conn.simple("SELECT version, name, applied_on, checksum FROM " + table +
                                   " ORDER BY version ASC;");
  if (!read) {
    co_return Err(MigrationError("error getting current schema version", read.error().log_form()));
  }
  std::vector<Applied> applied;
  for (int i = 0; i < read->rows(); ++i) {
    Row row = read->row(i);
    auto v = row.text(0);
    auto n = row.optional_text(1);
    auto c = row.optional_text(3);
    if (!v || !n || !c) {
      co_return Err(MigrationError("error getting current schema version", "invalid history row"));
    }
    // A NULL name or checksum becomes empty text, which matches no embedded migration and so ends
    // in the "is different" error.
    applied.push_back(Applied{static_cast<std::int32_t>(std::strtol(v->c_str(), nullptr, 10)),
                              n->value_or(""), c->value_or("")});
  }

  // Keyed by version, so the walk that fills to_apply goes in ascending order.
  std::map<std::int32_t, const Migration*> embedded;
  for (const Migration& m : migrations()) embedded[m.version] = &m;
  std::map<std::int32_t, bool> done;
  for (const Applied& a : applied) {
    auto it = embedded.find(a.version);
    if (it == embedded.end()) {
      co_return Err(MigrationError(
          fmt::format("migration V{} is missing from the filesystem", a.version), ""));
    }
    const Migration& m = *it->second;
    // Compared as decimal text, the form the insert below writes. Changing one side alone would
    // make every recorded row differ.
    if (a.name != m.name || a.checksum != std::to_string(m.checksum())) {
      co_return Err(MigrationError(
          fmt::format("applied migration {} is different than filesystem one", m.full_name()),
          ""));
    }
    done[a.version] = true;
  }
  // -1 lies below version 0, so with an empty history no migration counts as skipped.
  std::int32_t current = applied.empty() ? -1 : applied.back().version;
  if (applied.empty()) {
    VEX_EVENT(trace::Level::Info, kTarget,
              "schema history table is empty, going to apply all migrations");
  } else {
    VEX_EVENT(trace::Level::Info, kTarget, "current version: {}", current);
  }
  std::vector<const Migration*> to_apply;
  for (const auto& [version, m] : embedded) {
    if (done.contains(version)) continue;
    // With 0, 1 and 3 applied, current is 3 and the absent 2 is an error; with 0 to 3 applied, 4
    // to 9 are queued.
    if (version < current) {
      co_return Err(MigrationError(
          fmt::format("migration {} is missing from the database", m->full_name()), ""));
    }
    to_apply.push_back(m);
  }
  if (to_apply.empty()) {
    VEX_EVENT(trace::Level::Info, kTarget, "no migrations to apply");
    co_return Result<void, MigrationError>();
  }
  for (const Migration* m : to_apply) {
    VEX_EVENT(trace::Level::Info, kTarget, "applying migration: {}", m->full_name());
    auto applied_on = DateTime::now_utc().to_rfc3339();
    std::string insert = fmt::format(
        "INSERT INTO {} (version, name, applied_on, checksum) VALUES ({}, '{}', '{}', '{}')",
        table, m->version, m->name, applied_on ? *applied_on : std::string(), m->checksum());
    // Each statement runs only if the one before succeeded, so step ends up holding the first
    // error. Schema change and history row commit together, or neither does.
    Result<Reply, StatementError> step = co_await conn.simple("BEGIN");
    if (step) step = co_await conn.simple(std::string(m->sql));
    if (step) step = co_await conn.simple(insert);
    if (step) step = co_await conn.simple("COMMIT");
    if (!step) {
      // Its outcome is kept apart so that step still holds the original error. Leaving the failed
      // transaction also matters to the caller, as PostgreSQL would refuse the unlock inside it.
      // Migrations committed earlier stay: if version 6 fails, the next run starts at 6.
      auto rolled = co_await conn.simple("ROLLBACK");
      (void)rolled;
      co_return Err(MigrationError("error applying migration " + m->full_name(),
                                   step.error().log_form()));
    }
  }
  co_return Result<void, MigrationError>();
}

}  // namespace

asio::awaitable<Result<void, MigrationError>> run_migrations(PgConnection& conn) {
  // A session-level lock outlasts the COMMIT or ROLLBACK of each migration; a transaction-level
  // one would be gone after the first.
  auto locked = co_await conn.simple(std::string("SELECT pg_advisory_lock(") + kMigrationLock + ")");
  if (!locked) co_return Err(MigrationError("error locking the migrations", locked.error().log_form()));
  // The result is held, not returned at once, so that the unlock also runs after a failure.
  auto ran = co_await apply_migrations(conn);
  // Closing the session would release it too; unlocking at once lets a waiting process go on.
  auto unlocked = co_await conn.simple(std::string("SELECT pg_advisory_unlock(") + kMigrationLock + ")");
  (void)unlocked;
  co_return ran;
}

}  // namespace vex::repo::postgres::embedded
