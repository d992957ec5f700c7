// The PostgreSQL repository's lower half against a real server: migrations, every statement
// text, the pool, session set-up, notices, notifications and their delegation.
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "future/future.h"
#include "metrics/metrics.h"
#include "repo/postgres/embedded/migrations.h"
#include "repo/postgres/postgres_repo.h"
#include "repo/postgres/statements.h"
#include "support/block_on.h"
#include "sync/loop_home.h"
#include "sync/runtime.h"
#include "sync/sync.h"
#include "sync/test_util.h"
#include "repo/postgres/pg_test_db.h"
#include "support/repo_fixtures.h"

namespace vex::repo::postgres {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::PgTestDb;
using testing::pg_exec;

std::uint64_t counter(const metrics::Registry& reg, std::string_view name,
                      const metrics::Labels& labels = {}) {
  for (const auto& s : reg.snapshot()) {
    if (s.name == name && s.labels == labels) {
      return s.kind == metrics::Kind::Histogram ? s.count : s.counter;
    }
  }
  return 0;
}

struct ScopedRegistry {
  std::shared_ptr<metrics::Registry> reg = std::make_shared<metrics::Registry>();
  ScopedRegistry() { metrics::set_recorder(reg); }
  ~ScopedRegistry() { metrics::set_recorder(nullptr); }
};

ConnectOptions pool_of(std::size_t max_size) {
  ConnectOptions options;
  options.pool.max_size = max_size;
  return options;
}

PostgresRepo connect_ok(const std::string& url, ConnectOptions options = {}) {
  auto r = block_on(PostgresRepo::connect(url, options));
  if (!r) {
    ADD_FAILURE() << "connect failed: " << r.error().log_form();
    std::abort();
  }
  return std::move(*r);
}

// Waits on a notifier for at most `limit`; true when woken.
bool woken_within(sync::Notify& n, std::chrono::milliseconds limit) {
  auto r = block_on(with_timeout(n.notified(), limit));
  return r.has_value();
}

// ---------------------------------------------------------------------------------------
// Migrations

TEST(PostgresMigrations, ChecksumsArePinned) {
  // The published SipHash-2-4 vector proves the rounds, then the frozen checksums.
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(embedded::siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg, 2, 4),
            0xa129ca6149be45e5ULL);
  const std::array<std::pair<std::uint64_t, std::size_t>, 10> pinned = {{
      {9317794008192182991ULL, 41},   {7074015432780081331ULL, 261},
      {9247905228450874791ULL, 346},  {18038391766803442429ULL, 217},
      {9597396539586452125ULL, 88},   {7187123035454364780ULL, 94},
      {11174656476603783827ULL, 798}, {13111315025377053081ULL, 123},
      {7931845419320168099ULL, 196},  {16201227541284560667ULL, 490},
  }};
  auto all = embedded::migrations();
  ASSERT_EQ(all.size(), pinned.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].version, static_cast<int>(i));
    EXPECT_EQ(all[i].sql.size(), pinned[i].second) << all[i].full_name();
    EXPECT_EQ(all[i].checksum(), pinned[i].first) << all[i].full_name();
  }
  EXPECT_EQ(all[0].full_name(), "V0000__enable_pgcrypto");
  EXPECT_EQ(all[9].full_name(), "V0009__create_uploads");
}

TEST(PostgresMigrations, ApplyToEmptyDatabaseThenNothing) {
  PgTestDb db;
  { auto repo = connect_ok(db.url()); }
  auto admin = db.admin();
  auto history = pg_exec(admin.get(), std::string("SELECT version, name, checksum FROM ") +
                                           embedded::kHistoryTable + " ORDER BY version");
  ASSERT_EQ(history.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& m = embedded::migrations()[i];
    EXPECT_EQ(history[i][0], std::to_string(i));
    EXPECT_EQ(history[i][1], m.name);
    EXPECT_EQ(history[i][2], std::to_string(m.checksum()));
  }
  auto applied_on = pg_exec(admin.get(), std::string("SELECT applied_on FROM ") +
                                             embedded::kHistoryTable + " WHERE version = 9");
  EXPECT_EQ(applied_on[0][0].back(), 'Z');

  // Again: nothing is applied, the history keeps its rows and times.
  { auto repo = connect_ok(db.url()); }
  auto again = pg_exec(admin.get(), std::string("SELECT applied_on FROM ") +
                                        embedded::kHistoryTable + " WHERE version = 9");
  EXPECT_EQ(again, applied_on);

  // The schema behaves as specified: defaults, triggers, the one-job-per-worker rule.
  pg_exec(admin.get(), "LISTEN queue_status_channel");
  pg_exec(admin.get(), "INSERT INTO job_queue (queue, job) VALUES ('cleanup', '{}')");
  auto row = pg_exec(admin.get(), "SELECT status, id FROM job_queue");
  EXPECT_EQ(row[0][0], "new");
  PQconsumeInput(admin.get());
  PGnotify* n = PQnotifies(admin.get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::string(n->extra), row[0][1] + " cleanup");
  PQfreemem(n);
  pg_exec(admin.get(), "UPDATE job_queue SET heartbeat = now()");
  PQconsumeInput(admin.get());
  EXPECT_EQ(PQnotifies(admin.get()), nullptr);
}

TEST(PostgresMigrations, DivergentAndPartialHistories) {
  PgTestDb db;
  { auto repo = connect_ok(db.url()); }
  auto admin = db.admin();
  const std::string t = embedded::kHistoryTable;

  pg_exec(admin.get(), "UPDATE " + t + " SET checksum = '1' WHERE version = 3");
  auto r = block_on(PostgresRepo::connect(db.url()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to run migrations");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("V0003__create_aliases"), std::string::npos)
      << r.error().cause()->message();
  EXPECT_EQ(pg_exec(admin.get(), "SELECT checksum FROM " + t + " WHERE version = 3")[0][0], "1");

  // A history that stops at version 5 gets 6 to 9.
  PgTestDb partial;
  auto padmin = partial.admin();
  pg_exec(padmin.get(), "CREATE TABLE " + t +
                            "(version INT4 PRIMARY KEY, name VARCHAR(255), applied_on "
                            "VARCHAR(255), checksum VARCHAR(255))");
  for (int v = 0; v <= 5; ++v) {
    const auto& m = embedded::migrations()[v];
    pg_exec(padmin.get(), std::string(m.sql));
    pg_exec(padmin.get(), "INSERT INTO " + t + " VALUES (" + std::to_string(v) + ", '" +
                              std::string(m.name) + "', 'x', '" + std::to_string(m.checksum()) + "')");
  }
  { auto repo = connect_ok(partial.url()); }
  EXPECT_EQ(pg_exec(padmin.get(), "SELECT count(*) FROM " + t)[0][0], "10");
  EXPECT_EQ(pg_exec(padmin.get(), "SELECT applied_on FROM " + t + " WHERE version = 5")[0][0], "x");
  EXPECT_EQ(pg_exec(padmin.get(), "SELECT count(*) FROM uploads")[0][0], "0");
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(PostgresMigrations, SchemaEqualsTheTextsAppliedByPsql) {
  PgTestDb ours, theirs;
  { auto repo = connect_ok(ours.url()); }
  {
    auto admin = theirs.admin();
    for (const auto& m : embedded::migrations()) pg_exec(admin.get(), std::string(m.sql));
  }
  const std::string bin = "/usr/lib/postgresql/15/bin/pg_dump";
  // The dump's \restrict lines carry a random key per run; everything else must agree.
  auto dump = [&](const PgTestDb& db) {
    return run_capture(bin + " -s -T " + embedded::kHistoryTable + " \"" + db.url() +
                       "\" | grep -v '^\\\\\\(un\\)\\?restrict '");
  };
  std::string a = dump(ours), b = dump(theirs);
  EXPECT_GT(a.size(), 1000u);
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------------------
// Statements

// A connection keeps each prepared statement under its id: two statements sharing one would
// run each other's text.
TEST(PostgresStatements, EveryStatementHasAnIdOfItsOwn) {
  std::map<std::uint16_t, std::string> seen;
  for (const auto& e : stmt::catalogue()) {
    auto [at, fresh] = seen.emplace(e.statement->id, e.name);
    EXPECT_TRUE(fresh) << e.name << " has the id " << e.statement->id << " of " << at->second;
  }
  EXPECT_EQ(seen.size(), stmt::catalogue().size());
}

TEST(PostgresStatements, EveryStatementPreparesWithItsParameterTypes) {
  PgTestDb db;
  { auto repo = connect_ok(db.url()); }
  auto admin = db.admin();
  auto status = pg_exec(admin.get(), "SELECT oid FROM pg_type WHERE typname = 'job_status'");
  const Oid job_status = static_cast<Oid>(std::stoul(status[0][0]));
  auto catalogue = stmt::catalogue();
  EXPECT_EQ(catalogue.size(), 58u);  // with SELECT $1 and the type lookup: 60 texts
  // The server infers each parameter's type from the statement's own text; the types the
  // repository binds must be those (job_status where the catalogue says 0).
  for (const auto& e : catalogue) {
    std::string name = std::string("p_") + e.name;
    PGresult* r = PQprepare(admin.get(), name.c_str(), e.statement->sql, 0, nullptr);
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << e.name << ": " << PQresultErrorMessage(r);
    PQclear(r);
    r = PQdescribePrepared(admin.get(), name.c_str());
    ASSERT_EQ(PQnparams(r), static_cast<int>(e.types.size())) << e.name;
    for (int i = 0; i < PQnparams(r); ++i) {
      Oid want = e.types[i] == 0 ? job_status : e.types[i];
      EXPECT_EQ(PQparamtype(r, i), want) << e.name << " $" << i + 1;
    }
    PQclear(r);
  }
}

TEST(PostgresStatements, ClaimRequeueAndPagesUseTheirIndexes) {
  PgTestDb db;
  { auto repo = connect_ok(db.url()); }
  auto admin = db.admin();
  pg_exec(admin.get(),
          "INSERT INTO job_queue (queue, job, heartbeat) SELECT CASE WHEN i % 2 = 0 THEN "
          "'cleanup' ELSE 'process' END, '{}', now() - (i || ' seconds')::interval "
          "FROM generate_series(1, 100000) i");
  pg_exec(admin.get(),
          "INSERT INTO hashes (hash, identifier, created_at) SELECT 'h' || i, 'id' || i, "
          "now() - (i || ' seconds')::interval FROM generate_series(1, 100000) i");
  pg_exec(admin.get(), "ANALYZE");
  // The plans of the repository's own statements, with the values it binds.
  auto plan = [&](const Statement& st, const std::string& args) {
    const std::string name = "plan_" + std::to_string(st.id);
    PGresult* r = PQprepare(admin.get(), name.c_str(), st.sql, 0, nullptr);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << st.sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
    std::string out;
    for (const auto& row : pg_exec(admin.get(), "EXPLAIN EXECUTE " + name + "(" + args + ")")) out += row[0] + "\n";
    return out;
  };
  auto claim = plan(stmt::claim, "now(), 'running', gen_random_uuid(), 'new', 'cleanup', 1, 'new'");
  EXPECT_NE(claim.find("queue_status_index"), std::string::npos) << claim;
  auto requeue = plan(stmt::requeue, "now(), 'new', now() - interval '1 day'");
  EXPECT_NE(requeue.find("heartbeat_index"), std::string::npos) << requeue;
  auto page = plan(stmt::next_hashes, "now(), now(), 'h5', 21");
  EXPECT_NE(page.find("ordered_hash_index"), std::string::npos) << page;
  auto by_date = plan(stmt::hash_page_by_date, "now(), 1");
  EXPECT_NE(by_date.find("ordered_hash_index"), std::string::npos) << by_date;
}

constexpr Statement kShowTz{900, "SELECT current_setting('TimeZone'), current_setting('client_encoding')", CachePolicy::Identity};
constexpr Statement kSleep{901, "SELECT pg_sleep($1::float8)", CachePolicy::Identity};
constexpr Statement kNotice{902, "SELECT vex_test_notice()", CachePolicy::Identity};

asio::awaitable<Result<Reply, StatementError>> run_on(std::shared_ptr<PgConnection> c,
                                                       const Statement& st, Params p,
                                                       Deadline deadline = std::nullopt) {
  co_return co_await c->query(st, std::move(p), deadline);
}

Result<Reply, StatementError> run(PooledConnection& conn, const Statement& st, Params p = {}) {
  return block_on(on_home(*conn, run_on(conn.shared(), st, std::move(p))));
}

TEST(PostgresStatements, EncodingsRoundTripAndErrorsAreClassified) {
  PgTestDb db;
  auto repo = connect_ok(db.url());
  auto conn = block_on(repo.get_connection());
  ASSERT_TRUE(conn.has_value());

  // Every session runs in UTC with UTF-8, whatever the server's own time zone.
  auto tz = run(*conn, kShowTz);
  ASSERT_TRUE(tz.has_value()) << tz.error().log_form();
  EXPECT_EQ(*tz->row(0).text(0), "UTC");
  EXPECT_EQ(*tz->row(0).text(1), "UTF8");

  Hash h = testing::test_hash(7);
  std::string htext;
  h.to_sql(htext);
  DateTime when = DateTime::from_unix(1700000000, 123456789);
  Params p;
  p.push_back(text_param(htext));
  p.push_back(text_param("ident"));
  p.push_back(*timestamp_param(when));
  ASSERT_TRUE(run(*conn, stmt::create_hash, p).has_value());
  auto dup = run(*conn, stmt::create_hash, p);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is_unique_violation());
  EXPECT_EQ(dup.error().to_db_error().sqlstate(), "23505");

  Params q;
  q.push_back(text_param(htext));
  auto b = run(*conn, stmt::bound, q);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b->row(0).timestamp(0), DateTime::from_unix(1700000000, 123456000));
  auto motion = run(*conn, stmt::motion_identifier, q);
  ASSERT_TRUE(motion.has_value());
  EXPECT_FALSE(motion->row(0).optional_text(0)->has_value());
  EXPECT_EQ(motion->row(0).text(0).error().message(), "Unexpected null for non-null column");
  EXPECT_EQ(motion->row(0).text(1).error().message(), "Unexpected end of row");
  auto count = run(*conn, stmt::count_hashes);
  EXPECT_EQ(*count->row(0).int8(0), 1);
  Params ex;
  ex.push_back(text_param("nothing"));
  auto exists = run(*conn, stmt::is_migrated, ex);
  EXPECT_EQ(*exists->row(0).boolean(0), false);

  // A foreign key failure, then the connection still works.
  Params alias;
  alias.push_back(text_param("a.png"));
  alias.push_back(text_param("no-such-hash"));
  alias.push_back(text_param("tok"));
  auto fk = run(*conn, stmt::create_alias, alias);
  ASSERT_FALSE(fk.has_value());
  EXPECT_EQ(fk.error().db_kind(), StatementError::DbKind::ForeignKeyViolation);
  EXPECT_TRUE(run(*conn, stmt::count_hashes).has_value());

  // Job status binds through the type looked up by name; jsonb travels with its version byte.
  Params push;
  push.push_back(text_param("cleanup"));
  push.push_back(jsonb_param(R"({"a":1})"));
  auto pushed = run(*conn, stmt::push, push);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().log_form();
  Params claim;
  claim.push_back(*timestamp_param(DateTime::now_utc()));
  claim.push_back(job_status_param("running"));
  claim.push_back(uuid_param(Uuid::new_v4()));
  claim.push_back(job_status_param("new"));
  claim.push_back(text_param("cleanup"));
  claim.push_back(int8_param(1));
  claim.push_back(job_status_param("new"));
  auto claimed = run(*conn, stmt::claim, claim);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().log_form();
  ASSERT_EQ(claimed->rows(), 1);
  EXPECT_EQ(*claimed->row(0).uuid(0), *pushed->row(0).uuid(0));
  EXPECT_EQ(*claimed->row(0).jsonb(1), R"({"a": 1})");

  // Out-of-range times are refused before anything is sent.
  EXPECT_FALSE(timestamp_param(DateTime::from_unix(INT64_MAX / 2, 0)).has_value());
}

TEST(PostgresStatements, CachedStatementsArePreparedOnceAndUpdatesNever) {
  PgTestDb db;
  auto repo = connect_ok(db.url());
  auto conn = block_on(repo.get_connection());
  ASSERT_TRUE(conn.has_value());
  constexpr Statement kPrepared{903, "SELECT name, statement FROM pg_prepared_statements ORDER BY name", CachePolicy::None};
  Params q;
  q.push_back(text_param("k"));
  Params upd;
  upd.push_back(text_param("k"));
  upd.push_back(text_param("v"));
  upd.push_back(text_param("v"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(*conn, stmt::get_setting, q).has_value());
    ASSERT_TRUE(run(*conn, stmt::set_setting, upd).has_value());
  }
  auto list = run(*conn, kPrepared);
  ASSERT_TRUE(list.has_value());
  int gets = 0, sets = 0;
  for (int i = 0; i < list->rows(); ++i) {
    std::string text = *list->row(i).text(1);
    if (text == stmt::get_setting.sql) ++gets;
    if (text == stmt::set_setting.sql) ++sets;
  }
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(sets, 0);
}

// ---------------------------------------------------------------------------------------
// Pool

TEST(PostgresPool, SizeIsEightConnectionsPerProcessor) {
  EXPECT_EQ(pool_size(std::nullopt), 8u);  // unknown: one processor
  EXPECT_EQ(pool_size(3), 24u);
  EXPECT_EQ(pool_size(0), 8u);
}

TEST(PostgresPool, CreateRecycleFifoAndCounters) {
  PgTestDb db;
  ScopedRegistry metrics;
  auto repo = connect_ok(db.url(), pool_of(4));
  int first_pid, second_pid;
  {
    auto a = block_on(repo.get_connection());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.connection.create"), 1u);
    EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.connection.recycle"), 0u);
    auto b = block_on(repo.get_connection());
    ASSERT_TRUE(b.has_value());
    first_pid = (*a)->backend_pid();
    second_pid = (*b)->backend_pid();
    EXPECT_NE(first_pid, second_pid);
  }  // b is handed back before a
  auto c = block_on(repo.get_connection());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->backend_pid(), second_pid);  // handed back earliest, reused first
  auto d = block_on(repo.get_connection());
  EXPECT_EQ((*d)->backend_pid(), first_pid);
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.connection.create"), 2u);
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.connection.recycle"), 2u);
  auto done = metrics::make_labels({{"completed", "true"}});
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.get", done), 4u);
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.get.duration", done), 4u);
}

TEST(PostgresPool, ExhaustionTimesOutAndAbandonedCheckoutsCountAsIncomplete) {
  PgTestDb db;
  ScopedRegistry metrics;
  ConnectOptions opts;
  opts.pool.max_size = 1;
  opts.pool.wait_timeout = 200ms;
  auto repo = connect_ok(db.url(), opts);
  auto held = block_on(repo.get_connection());
  ASSERT_TRUE(held.has_value());
  auto start = std::chrono::steady_clock::now();
  auto failed = block_on(repo.get_connection());
  ASSERT_FALSE(failed.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(failed.error().message(), "Timeout occurred while waiting for a slot to become available");
  auto incomplete = metrics::make_labels({{"completed", "false"}});
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.get", incomplete), 1u);

  // A caller that gives up waiting also records "false".
  auto abandoned = block_on(with_timeout(repo.get_connection(), 20ms));
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.get", incomplete), 2u);
}

TEST(PostgresPool, KilledAndAbandonedConnectionsAreReplacedSilently) {
  PgTestDb db;
  ConnectOptions opts;
  opts.pool.max_size = 2;
  auto repo = connect_ok(db.url(), opts);
  testing::ScopedRecorder logs;
  int pid;
  {
    auto a = block_on(repo.get_connection());
    ASSERT_TRUE(a.has_value());
    pid = (*a)->backend_pid();
  }
  auto admin = db.admin();
  pg_exec(admin.get(), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  auto next = block_on(repo.get_connection());
  ASSERT_TRUE(next.has_value());
  EXPECT_NE((*next)->backend_pid(), pid);
  ASSERT_TRUE(run(*next, kShowTz).has_value());
  int errors = 0;
  for (const auto& e : logs.layer->events()) {
    if (e.message.rfind("Database Connection ", 0) != 0) continue;
    ++errors;
    EXPECT_EQ(e.level, trace::Level::Debug) << "an idle session's end is routine";
  }
  EXPECT_EQ(errors, 1);
  {  // the same for a repository call, whose check rides with its statement
    int reused = (*next)->backend_pid();
    auto gone = std::move(*next);
    pg_exec(admin.get(), "SELECT pg_terminate_backend(" + std::to_string(reused) + ")");
  }
  auto after = block_on(repo.set("after", Bytes::from_string("kill")));
  ASSERT_TRUE(after.has_value()) << after.error().log_form();
  next = block_on(repo.get_connection());
  ASSERT_TRUE(next.has_value());

  // A statement cut off by a time-out leaves its reply in flight: that connection goes.
  int busy_pid = (*next)->backend_pid();
  Params p;
  p.push_back(text_param("2"));
  auto cut = block_on(with_timeout(on_home(**next, run_on(next->shared(), kSleep, p)), 50ms));
  EXPECT_FALSE(cut.has_value());
  EXPECT_FALSE((*next)->reusable());
  { auto gone = std::move(*next); }
  auto fresh = block_on(repo.get_connection());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE((*fresh)->backend_pid(), busy_pid);
  EXPECT_TRUE(run(*fresh, kShowTz).has_value());
}

// Repository calls take one exchange each: a new connection prepares and runs the statement
// together, a reused one sends its check in front of the statement.
TEST(PostgresPool, AReusedConnectionChecksAndRunsItsStatementInOneExchange) {
  PgTestDb db;
  ScopedRegistry metrics;
  auto repo = connect_ok(db.url(), pool_of(1));
  ASSERT_TRUE(block_on(repo.set("k", Bytes::from_string("v"))).has_value());  // creates
  for (int i = 0; i < 3; ++i) {
    auto got = block_on(repo.get("k"));  // reuses: check and statement
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->to_string(), "v");
  }
  auto conn = block_on(repo.get_connection());  // one more check, alone
  ASSERT_TRUE(conn.has_value());
  // The session's two settings at its opening, one exchange per call, one for the check.
  EXPECT_EQ((*conn)->exchanges(), 2u + 4u + 1u);
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.connection.create"), 1u);
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.connection.recycle"), 4u);
  auto done = metrics::make_labels({{"completed", "true"}});
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.get", done), 5u);
}

asio::awaitable<Result<Reply, StatementError>> checked_on(std::shared_ptr<PgConnection> c,
                                                           OwedCheck check, const Statement* st,
                                                           Params p) {
  c->owe_check(std::move(check));
  co_return co_await c->query(*st, std::move(p));
}

// A check that the server refuses aborts the exchange before the read behind it; one that
// gets no answer leaves open whether and when what was sent behind it runs (the session may
// only be slow), so only a read rides behind a check, and a statement that changes data waits
// for the check's answer. Either way a failed check lets no change through, even once the
// silent session answers again, and a passing one costs no exchange of its own for a read.
TEST(PostgresPool, AFailedCheckLetsNothingBehindItThrough) {
  PgTestDb db;
  auto repo = connect_ok(db.url());
  auto admin = db.admin();
  constexpr Statement kDivide{904, "SELECT 1 / $1", CachePolicy::Identity};
  constexpr Statement kSlow{905, "SELECT pg_sleep($1::int4 / 10.0)", CachePolicy::Identity};
  auto texts = [](std::vector<std::string> values) {
    Params p;
    for (auto& v : values) p.push_back(text_param(v));
    return p;
  };
  struct Case {
    const char* key;
    const Statement* check;
    std::int32_t arg;  // 0 refuses the division, 3 sleeps 0.3 s
    const Statement* behind;
    bool passes;
    std::uint64_t exchanges;
  };
  const std::vector<Case> cases = {
      {"refused-update", &kDivide, 0, &stmt::set_setting, false, 1},
      {"refused-insert", &kDivide, 0, &stmt::relate_details, false, 1},
      {"silent-read", &kSlow, 3, &stmt::get_setting, false, 1},
      {"silent-insert", &kSlow, 3, &stmt::relate_details, false, 1},
      {"silent-update", &kSlow, 3, &stmt::set_setting, false, 1},
      {"passed-read", &kDivide, 1, &stmt::get_setting, true, 1},
      {"passed-update", &kDivide, 1, &stmt::set_setting, true, 2},
      {"passed-insert", &kDivide, 1, &stmt::relate_details, true, 2},
  };
  for (const auto& c : cases) {
    auto conn = block_on(repo.get_connection());
    ASSERT_TRUE(conn.has_value());
    const std::uint64_t before = (*conn)->exchanges();
    bool passed = false;
    OwedCheck check;
    check.statement = c.check;
    check.params.push_back(int4_param(c.arg));
    check.timeout = 100ms;
    check.passed = [&passed] { passed = true; };
    Params p = c.behind == &stmt::get_setting ? texts({c.key})
               : c.behind == &stmt::set_setting ? texts({c.key, "v", "v"})
                                                : texts({c.key});
    if (c.behind == &stmt::relate_details) p.push_back(jsonb_param("{}"));
    auto r = block_on(on_home(**conn, checked_on(conn->shared(), std::move(check), c.behind, std::move(p))));
    EXPECT_EQ(r.has_value(), c.passes) << c.key;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Broken connection") << c.key;
    }
    EXPECT_EQ(passed, c.passes) << c.key;
    EXPECT_EQ((*conn)->check_outcome(), c.passes ? CheckOutcome::Passed : CheckOutcome::Failed) << c.key;
    EXPECT_EQ((*conn)->reusable(), c.passes) << c.key;
    EXPECT_EQ((*conn)->exchanges(), before + c.exchanges) << c.key;
  }
  std::this_thread::sleep_for(500ms);  // the silent checks have long ended on the server
  EXPECT_EQ(pg_exec(admin.get(), "SELECT key FROM settings WHERE key LIKE '%-update'"),
            (std::vector<std::vector<std::string>>{{"passed-update"}}));
  EXPECT_EQ(pg_exec(admin.get(), "SELECT identifier FROM details"),
            (std::vector<std::vector<std::string>>{{"passed-insert"}}));
}

// An idle session that is paused (not gone) gives no answer to the check in front of the next
// write, which then runs on a new session; the paused one, once it reads again, must not
// run that write late over the newer value.
TEST(PostgresPool, AWriteRetriedAfterASilentCheckNeverLandsLate) {
  PgTestDb db;
  ConnectOptions opts = pool_of(1);
  opts.pool.recycle_timeout = 300ms;
  auto repo = connect_ok(db.url(), opts);
  ASSERT_TRUE(block_on(repo.set("health-value", Bytes::from_string("3"))).has_value());
  int paused;
  {
    auto conn = block_on(repo.get_connection());
    ASSERT_TRUE(conn.has_value());
    paused = (*conn)->backend_pid();
  }
  ASSERT_EQ(::kill(paused, SIGSTOP), 0);
  auto fourth = block_on(repo.set("health-value", Bytes::from_string("4")));
  auto fifth = block_on(repo.set("health-value", Bytes::from_string("5")));
  ASSERT_EQ(::kill(paused, SIGCONT), 0);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().log_form();
  ASSERT_TRUE(fifth.has_value()) << fifth.error().log_form();
  std::this_thread::sleep_for(1s);  // time for the resumed session to run what it was sent
  auto got = block_on(repo.get("health-value"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->to_string(), "5");
}

// A write the caller gave up on never commits later: not when its session waited for a lock
// (the repository's own limit; the cancel request ends the wait), not when its session was
// paused before it read the statement (it then runs it, and the guard behind it rolls it
// back), and one that ends on the server after its deadline fails as a time-out.
TEST(PostgresPool, AWriteGivenUpOnNeverCommitsLater) {
  PgTestDb db;
  auto repo = connect_ok(db.url(), pool_of(2));
  auto admin = db.admin();
  auto setting = [](const char* key) {
    Params p;
    for (const char* v : {key, "late", "late"}) p.push_back(text_param(v));
    return p;
  };
  pg_exec(admin.get(), "BEGIN");
  pg_exec(admin.get(), "LOCK TABLE settings IN EXCLUSIVE MODE");
  auto locked = block_on(repo.set("locked", Bytes::from_string("late")));
  ASSERT_FALSE(locked.has_value());
  EXPECT_NE(locked.error().log_form().find("DbTimeout"), std::string::npos) << locked.error().log_form();
  pg_exec(admin.get(), "COMMIT");

  {
    auto conn = block_on(repo.get_connection());
    ASSERT_TRUE(conn.has_value());
    const int pid = (*conn)->backend_pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    auto cut = block_on(with_timeout(
        on_home(**conn, run_on(conn->shared(), stmt::set_setting, setting("paused"), deadline)), 300ms));
    EXPECT_FALSE(cut.has_value());
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
  }

  auto conn = block_on(repo.get_connection());
  ASSERT_TRUE(conn.has_value());
  auto passed = block_on(on_home(**conn, run_on(conn->shared(), stmt::set_setting, setting("passed"),
                                                std::chrono::steady_clock::now() - 1s)));
  EXPECT_FALSE(passed.has_value());
  if (!passed) EXPECT_EQ(passed.error().sqlstate(), "57014");
  EXPECT_TRUE((*conn)->reusable());
  ASSERT_TRUE(run(*conn, stmt::set_setting, setting("in-time")).has_value());

  std::this_thread::sleep_for(1s);  // time for the resumed sessions to run what they were sent
  EXPECT_EQ(pg_exec(admin.get(), "SELECT key FROM settings WHERE key IN ('locked', 'paused', 'passed', 'in-time') ORDER BY key"),
            (std::vector<std::vector<std::string>>{{"in-time"}}));
}

TEST(PostgresPool, RefusedSessionsGiveTheCreateErrorAndThePoolRecovers) {
  ConnectOptions opts;
  opts.pool.max_size = 1;
  opts.pool.create_timeout = 300ms;
  PgTestDb db;
  auto repo = connect_ok(db.url(), opts);
  auto admin = testing::pg_admin(testing::pg_url_for("postgres"));
  // Refuse new sessions on the database, then allow them again.
  pg_exec(admin.get(), "ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS false");
  auto failed = block_on(repo.get_connection());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("Error occurred while creating a new object: ", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(failed.error().message().find("password"), std::string::npos);
  pg_exec(admin.get(), "ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS true");
  auto ok = block_on(repo.get_connection());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  auto bad = block_on(PostgresRepo::connect("postgres://user:secret@127.0.0.1:1/db"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Failed to connect to postgres for migrations");
  EXPECT_EQ(bad.error().cause()->message().find("secret"), std::string::npos);
  EXPECT_EQ(bad.error().log_form().find("secret"), std::string::npos);
  auto unparsable = block_on(PostgresRepo::connect("postgres://[oops"));
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().message(), "Failed to connect to postgres for migrations");
}

// A loop of its own thread that lends itself as a home, as an HTTP worker does; stop() ends
// it as a worker's end does, and its io_context goes with the object.
class HomeLoop {
 public:
  HomeLoop() {
    thread_ = std::thread([this] {
      {
        rt::ScopedHome at(home_);
        set_.run();
      }
      home_->end();
    });
  }
  ~HomeLoop() { stop(); }
  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> done;
    auto wrapped = [](asio::awaitable<T> op, std::promise<T>* done) -> asio::awaitable<void> {
      done->set_value(co_await std::move(op));
    };
    asio::co_spawn(set_.context(), wrapped(std::move(op), &done), asio::detached);
    return done.get_future().get();
  }
  void stop() {
    work_.reset();
    set_.context().stop();
    if (thread_.joinable()) thread_.join();
  }
  Executor executor() { return set_.context().get_executor(); }

 private:
  rt::LocalSet set_;
  std::shared_ptr<rt::LoopHome> home_ = std::make_shared<rt::LoopHome>(set_.context().get_executor());
  std::optional<asio::executor_work_guard<Executor>> work_{set_.context().get_executor()};
  std::thread thread_;
};

// A caller on a home opens its connections there and runs their exchanges on its own loop;
// other callers never use them: at a full pool the home's idle one is closed for theirs.
// Once the home's loop ends its idle connections leave the pool, which goes on serving the
// others.
TEST(PostgresPool, AHomeRunsItsOwnConnectionsOnItsLoopAndTheyLeaveWithIt) {
  PgTestDb db;
  ScopedRegistry metrics;
  auto repo = connect_ok(db.url(), pool_of(2));
  auto other = connect_ok(db.url(), pool_of(2));
  HomeLoop loop;
  auto on_loop = [](PostgresRepo& repo, const char* value) -> asio::awaitable<std::pair<bool, int>> {
    auto set = co_await repo.set("k", Bytes::from_string(value));
    auto got = co_await repo.get("k");
    auto conn = co_await repo.get_connection();
    bool here = set && got && *got && (*got)->to_string() == value && conn &&
                (*conn)->executor().running_in_this_thread();
    co_return std::pair<bool, int>(here, conn ? (*conn)->backend_pid() : 0);
  };
  auto [here, home_pid] = loop.run(on_loop(repo, "1"));
  EXPECT_TRUE(here) << "the home's calls ran on another thread";
  EXPECT_EQ(loop.run(on_loop(repo, "2")), std::make_pair(true, home_pid));  // reused, in place
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.connection.create"), 1u);
  {
    auto a = block_on(repo.get_connection());
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_NE((*a)->backend_pid(), home_pid);
    EXPECT_FALSE((*a)->executor() == loop.executor());
    auto b = block_on(repo.get_connection());  // every connection exists: the home's goes
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_NE((*b)->backend_pid(), home_pid);
    EXPECT_EQ(repo.shared()->pool->size(), 2u);
    EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.pool.connection.create"), 3u);
  }

  EXPECT_TRUE(loop.run(on_loop(other, "3")).first);
  { auto a = block_on(other.get_connection()); }
  const Pool& pool = *other.shared()->pool;
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.idle(), 2u);
  loop.stop();
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle(), 1u);
  auto after = block_on(other.get("k"));
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->to_string(), "3");
}

TEST(PostgresPool, ServerNoticesAreLoggedAndTheConnectionKeepsWorking) {
  PgTestDb db;
  auto repo = connect_ok(db.url());
  auto admin = db.admin();
  // A warning asks for attention; a notice (as "already exists, skipping") is routine.
  const std::vector<std::pair<std::string, trace::Level>> cases = {
      {"WARNING", trace::Level::Warn}, {"NOTICE", trace::Level::Debug}, {"INFO", trace::Level::Debug}};
  for (const auto& [severity, level] : cases) {
    pg_exec(admin.get(), "CREATE OR REPLACE FUNCTION vex_test_notice() RETURNS int AS $$ BEGIN RAISE " +
                             severity + " 'hello notice'; RETURN 1; END; $$ LANGUAGE plpgsql");
    testing::ScopedRecorder logs;
    auto conn = block_on(repo.get_connection());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(run(*conn, kNotice).has_value()) << severity;
    int notices = 0;
    for (const auto& e : logs.layer->events()) {
      if (e.message.rfind("Database Notice ", 0) == 0) {
        ++notices;
        EXPECT_NE(e.message.find("hello notice"), std::string::npos);
        EXPECT_EQ(e.level, level) << severity;
      }
    }
    EXPECT_EQ(notices, 1) << severity;
    EXPECT_TRUE(run(*conn, kShowTz).has_value());
  }
  EXPECT_EQ(repo.log_form(), "PostgresRepo { pool: \"pool\" }");
}

// Every start runs the migrations; a second start logs no warning about the history table
// that is already there.
TEST(PostgresMigrations, ARestartLogsNoWarning) {
  PgTestDb db;
  { auto repo = connect_ok(db.url()); }
  testing::ScopedRecorder logs;
  { auto repo = connect_ok(db.url()); }
  // The listeners' shutdown is the one warning a connection's end logs.
  for (const auto& e : logs.layer->events())
    if (e.level == trace::Level::Warn) EXPECT_EQ(e.message, "Notification delegator shutting down");
}

// Processes starting at once on an empty database take turns: every one of them opens.
TEST(PostgresMigrations, ConcurrentStartsOnAnEmptyDatabaseAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    PgTestDb db;
    std::vector<std::future<std::string>> starts;
    for (int i = 0; i < 4; ++i) {
      starts.push_back(std::async(std::launch::async, [url = db.url()] {
        auto r = block_on(PostgresRepo::connect(url, {}));
        return r ? std::string() : r.error().log_form();
      }));
    }
    for (auto& s : starts) EXPECT_EQ(s.get(), "") << "round " << round;
    auto admin = db.admin();
    EXPECT_EQ(pg_exec(admin.get(), std::string("SELECT count(*) FROM ") + embedded::kHistoryTable),
              (std::vector<std::vector<std::string>>{{"10"}}));
  }
}

// ---------------------------------------------------------------------------------------
// Notifications


// A connection of its own with a channel the test reads (or drops) itself.
std::shared_ptr<PgConnection> open_with(const std::string& url, NotificationSender tx) {
  auto open = [](std::string url, NotificationSender tx)
      -> asio::awaitable<Result<std::shared_ptr<PgConnection>, std::string>> {
    co_return co_await PgConnection::open(io_executor(), std::move(url), std::move(tx),
                                          "postgres-notifications");
  };
  auto c = block_on(asio::co_spawn(io_executor(), open(url, std::move(tx)), asio::use_awaitable));
  if (!c) {
    ADD_FAILURE() << c.error();
    std::abort();
  }
  return *c;
}

Result<Reply, StatementError> run_direct(const std::shared_ptr<PgConnection>& c, const Statement& st) {
  return block_on(on_home(*c, run_on(c, st, {})));
}

TEST(PostgresNotifications, AFullChannelStallsItsConnectionUntilTheDelegatorTakesOne) {
  PgTestDb db;
  { auto repo = connect_ok(db.url()); }
  auto [tx, rx] = sync::channel<PgNotification>(10);
  auto conn = open_with(db.url(), tx);
  auto listen = [](std::shared_ptr<PgConnection> c) -> asio::awaitable<Result<Reply, StatementError>> {
    co_return co_await c->simple("LISTEN queue_status_channel;");
  };
  ASSERT_TRUE(block_on(on_home(*conn, listen(conn))).has_value());
  auto admin = db.admin();
  // One transaction, so the server delivers all eleven in one write: once ten are in the
  // channel the eleventh is already held by the driver, not still on its way.
  pg_exec(admin.get(),
          "SELECT pg_notify('queue_status_channel', 'n' || i) FROM generate_series(0, 10) AS i");
  // Wait until the ten fit into the channel; the eleventh is held by the driver.
  for (int i = 0; i < 500 && rx.queued() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rx.queued(), 10u);
  auto stmt = std::async(std::launch::async, [&] { return run_direct(conn, kShowTz); });
  EXPECT_EQ(stmt.wait_for(300ms), std::future_status::timeout);  // not read meanwhile
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, "n0");
  ASSERT_EQ(stmt.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stmt.get().has_value());
  conn->close();
}

TEST(PostgresNotifications, NotificationsAfterTheDelegatorEndedAreLoggedOneByOne) {
  PgTestDb db;
  { auto repo = connect_ok(db.url()); }
  auto [tx, rx] = sync::channel<PgNotification>(10);
  auto conn = open_with(db.url(), tx);
  auto listen = [](std::shared_ptr<PgConnection> c) -> asio::awaitable<Result<Reply, StatementError>> {
    co_return co_await c->simple("LISTEN upload_completion_channel;");
  };
  ASSERT_TRUE(block_on(on_home(*conn, listen(conn))).has_value());
  { auto gone = std::move(rx); }
  testing::ScopedRecorder logs;
  auto admin = db.admin();
  pg_exec(admin.get(), "SELECT pg_notify('upload_completion_channel', 'x')");
  auto missed = [&] {
    int n = 0;
    for (const auto& e : logs.layer->events())
      if (e.message == "Missed notification. Are we shutting down?") ++n;
    return n;
  };
  for (int i = 0; i < 500 && missed() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(missed(), 1);
  EXPECT_TRUE(run_direct(conn, kShowTz).has_value());
  EXPECT_EQ(missed(), 1);
  conn->close();
}

TEST(PostgresNotifications, JobNotifierDeduplicatesWithinItsWindow) {
  auto notifiers = std::make_shared<Notifiers>();
  ScopedRegistry metrics;
  JobNotifierState state(notifiers, 2);
  auto q = notifiers->queue("cleanup");
  std::string a = Uuid::new_v4().to_string(), b = Uuid::new_v4().to_string(),
              c = Uuid::new_v4().to_string();
  int wakes = 0;
  for (const auto& id : {a, b, c, a}) {
    state.handle(id + " cleanup");
    if (woken_within(*q, 1ms)) ++wakes;
  }
  EXPECT_EQ(wakes, 4);
  JobNotifierState fresh(notifiers, 2);
  wakes = 0;
  for (const auto& id : {a, b, a}) {
    fresh.handle(id + " cleanup");
    if (woken_within(*q, 1ms)) ++wakes;
  }
  EXPECT_EQ(wakes, 2);
  // Two new ids with nobody waiting leave one pending wake-up.
  fresh.handle(Uuid::new_v4().to_string() + " cleanup");
  fresh.handle(Uuid::new_v4().to_string() + " cleanup");
  EXPECT_TRUE(woken_within(*q, 1ms));
  EXPECT_FALSE(woken_within(*q, 1ms));
  // The queue name is everything after the first space.
  auto spaced = notifiers->queue("with space");
  fresh.handle(Uuid::new_v4().to_string() + " with space");
  EXPECT_TRUE(woken_within(*spaced, 1ms));
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.job-notifier.notified",
                    metrics::make_labels({{"queue", "with space"}})),
            1u);

  testing::ScopedRecorder logs;
  fresh.handle("garbage");
  fresh.handle("nope cleanup");
  auto events = logs.layer->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Invalid queue payload garbage");
  EXPECT_EQ(events[1].message, "Invalid job ID nope");
}

TEST(PostgresNotifications, UploadInterestsWakeCurrentWaitersAndCleanUp) {
  auto notifiers = std::make_shared<Notifiers>();
  UploadNotifierState state(notifiers);
  UploadId id = UploadId::generate();
  state.handle(id.to_string());  // nobody registered: nothing happens
  {
    UploadInterest interest(notifiers, id);
    EXPECT_EQ(notifiers->upload_entries(), 1u);
    auto waited = [](sync::Notify& n) -> asio::awaitable<bool> {
      auto r = co_await with_timeout(n.notified(), 5s);
      co_return r.has_value();
    };
    boost::asio::io_context ctx;
    std::optional<bool> result;
    auto wait_task = [&]() -> asio::awaitable<void> { result = co_await waited(interest.notifier()); };
    boost::asio::co_spawn(ctx, wait_task(), [](std::exception_ptr) {});
    ctx.run_one();  // the waiter parks
    state.handle(id.to_string());
    ctx.run();
    EXPECT_EQ(result, true);
    // A wake-all leaves nothing for later waits.
    EXPECT_FALSE(woken_within(interest.notifier(), 5ms));
  }
  EXPECT_EQ(notifiers->upload_entries(), 0u);
  // The delegator holds the notifier while it wakes it: a guard dropped meanwhile still
  // removes its entry.
  {
    std::shared_ptr<sync::Notify> held;
    {
      UploadInterest interest(notifiers, id);
      held = notifiers->upload(id);
      ASSERT_TRUE(held);
    }
    EXPECT_EQ(notifiers->upload_entries(), 0u);
  }
  // Two waits on the same upload share one notifier: a completion wakes both, and the
  // earlier one's guard dropped (or the later one's) leaves the other's wake-up in place.
  for (bool first_leaves : {true, false}) {
    auto first = std::make_unique<UploadInterest>(notifiers, id);
    auto second = std::make_unique<UploadInterest>(notifiers, id);
    ASSERT_EQ(&first->notifier(), &second->notifier());
    auto& stays = first_leaves ? second : first;
    auto stays_wake = stays->notifier().notified();
    (first_leaves ? first : second).reset();
    ASSERT_EQ(notifiers->upload_entries(), 1u);
    state.handle(id.to_string());
    boost::asio::io_context ctx;
    std::optional<bool> woken;
    auto wait_task = [&]() -> asio::awaitable<void> {
      woken = (co_await with_timeout(std::move(stays_wake), 1s)).has_value();
    };
    boost::asio::co_spawn(ctx, wait_task(), [](std::exception_ptr) {});
    ctx.run();
    EXPECT_EQ(woken, true) << "first_leaves=" << first_leaves;
    stays.reset();
    EXPECT_EQ(notifiers->upload_entries(), 0u);
  }
}

// A wait's wake-up does not hang on the sessions that happen to be subscribed: first the
// pooled connection its pass subscribed is closed by a full pool for another loop's before
// the completion lands, then the listener's own session is killed as well, then its server
// process stops answering without a reset; each completion still ends the wait before its
// 5 s re-read (the stopped one once the listener noticed and subscribed again).
TEST(PostgresNotifications, AWaitIsWokenAfterTheSessionsItListenedOnAreGone) {
  PgTestDb db;
  ScopedRegistry metrics;
  auto repo = connect_ok(db.url(), pool_of(1));
  auto admin = db.admin();
  HomeLoop waiting, completing;
  const metrics::Labels done = metrics::make_labels({{"complete", "true"}});
  const UploadResult result(UploadResult::Failure{"m", OwnedErrorCode{"c"}});
  auto wait_then_complete = [&](const std::function<void()>& before_completion,
                                std::chrono::milliseconds bound = 3s) {
    auto id = waiting.run(repo.create_upload());
    ASSERT_TRUE(id.has_value());
    const auto passes = counter(*metrics.reg, "vexilo.postgres.uploads.wait", done);
    auto waited = std::async(std::launch::async, [&] { return waiting.run(repo.wait(*id)); });
    // Its pass has read (and subscribed its connection): it then waits on its notifier.
    for (int i = 0; i < 500 && counter(*metrics.reg, "vexilo.postgres.uploads.wait", done) == passes; ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    before_completion();
    // The pool is full, so this loop's checkout closes the waiting loop's idle connection.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(completing.run(repo.complete_upload(*id, result)).has_value());
    ASSERT_EQ(waited.wait_for(bound + 1s), std::future_status::ready) << "woken only by the re-read";
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    auto r = waited.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, result);
  };
  auto listener_pid = [&] {
    int pid = 0;
    for (int i = 0; i < 500 && (pid = repo.shared()->listener->backend_pid()) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    return pid;
  };
  const int first = listener_pid();
  ASSERT_NE(first, 0);
  wait_then_complete([] {});
  wait_then_complete([&] {
    pg_exec(admin.get(), "SELECT pg_terminate_backend(" + std::to_string(first) + ")");
  });
  const int second = listener_pid();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  // Stopped, its session looks fine from here: only a round trip shows it gone.
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{second};
  wait_then_complete([&] { ASSERT_EQ(::kill(second, SIGSTOP), 0); }, 3500ms);
  const int third = listener_pid();
  EXPECT_NE(third, 0);
  EXPECT_NE(third, second);
}

TEST(PostgresNotifications, PgNotifyFromAnotherSessionWakesWaitersQuickly) {
  PgTestDb db;
  ScopedRegistry metrics;
  ConnectOptions opts;
  opts.pool.max_size = 2;
  auto repo = connect_ok(db.url(), opts);
  {
    auto conn = block_on(repo.get_connection());
    ASSERT_TRUE(conn.has_value());
    auto listen = [](std::shared_ptr<PgConnection> c) -> asio::awaitable<Result<Reply, StatementError>> {
      co_return co_await c->simple("LISTEN queue_status_channel;LISTEN upload_completion_channel;LISTEN other_channel;");
    };
    ASSERT_TRUE(block_on(on_home(**conn, listen(conn->shared()))).has_value());
  }  // idle now: only its driver reads it
  // The repository's listener wakes every waiter once it has subscribed; let that happen
  // before counting wake-ups.
  for (int i = 0; i < 500 && repo.shared()->listener->backend_pid() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(repo.shared()->listener->backend_pid(), 0);
  auto queue = repo.shared()->notifiers->queue("cleanup");
  auto admin = db.admin();
  testing::ScopedRecorder logs;
  std::string id = Uuid::new_v4().to_string();
  auto start = std::chrono::steady_clock::now();
  pg_exec(admin.get(), "SELECT pg_notify('queue_status_channel', '" + id + " cleanup')");
  EXPECT_TRUE(woken_within(*queue, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);  // woken, not the 5 s re-read
  // The same id again does nothing; a real job insert does.
  pg_exec(admin.get(), "SELECT pg_notify('queue_status_channel', '" + id + " cleanup')");
  pg_exec(admin.get(), "SELECT pg_notify('other_channel', 'hi')");
  pg_exec(admin.get(), "SELECT pg_notify('queue_status_channel', 'garbage')");
  pg_exec(admin.get(), "INSERT INTO job_queue (queue, job) VALUES ('cleanup', '{}')");
  EXPECT_TRUE(woken_within(*queue, 5000ms));
  EXPECT_FALSE(woken_within(*queue, 50ms));
  // Each reaches the delegator once per subscribed session: the pooled one (all five) and the
  // repository's listener (the four on its two channels).
  EXPECT_EQ(counter(*metrics.reg, "vexilo.postgres.notification"), 9u);
  bool unhandled = false, invalid = false;
  for (const auto& e : logs.layer->events()) {
    if (e.message == "Unhandled postgres notification: other_channel: hi") unhandled = true;
    if (e.message == "Invalid queue payload garbage") invalid = true;
  }
  EXPECT_TRUE(unhandled);
  EXPECT_TRUE(invalid);

  UploadId up = UploadId::generate();
  UploadInterest interest(repo.shared()->notifiers, up);
  auto waiter = std::async(std::launch::async, [&] { return woken_within(interest.notifier(), 5000ms); });
  // The waiter may not have parked yet; notify until it returns.
  for (int i = 0; i < 100 && waiter.wait_for(20ms) != std::future_status::ready; ++i) {
    pg_exec(admin.get(), "SELECT pg_notify('upload_completion_channel', '" + up.to_string() + "')");
  }
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace vex::repo::postgres
