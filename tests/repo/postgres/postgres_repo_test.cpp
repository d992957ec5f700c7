// The repository operations over PostgreSQL: the shared contract suite, then what only a
// real server shows (wake-ups, contention, paging ties, time limits, stored forms).
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "future/future.h"
#include "metrics/metrics.h"
#include "repo/postgres/pg_test_db.h"
#include "repo/postgres/postgres_repo.h"
#include "support/block_on.h"
#include "support/repo_contract.h"
#include "support/repo_fixtures.h"

namespace vex::testing {
namespace {

using namespace std::chrono_literals;
using repo::postgres::ConnectOptions;
using repo::postgres::PostgresRepo;

// A repository over a database of its own, dropped after the repository.
std::shared_ptr<const PostgresRepo> make_pg_repo(std::shared_ptr<PgTestDb> db,
                                                 ConnectOptions options = {}) {
  auto r = block_on(PostgresRepo::connect(db->url(), options));
  if (!r) {
    ADD_FAILURE() << "connect failed: " << r.error().log_form();
    std::abort();
  }
  return std::shared_ptr<const PostgresRepo>(new PostgresRepo(std::move(*r)),
                                             [db](const PostgresRepo* p) { delete p; });
}

INSTANTIATE_TEST_SUITE_P(Postgres, RepoContract,
                         ::testing::Values(RepoFactory{
                             "postgres",
                             [] { return repo::ArcRepo(make_pg_repo(std::make_shared<PgTestDb>())); },
                             /*alias_access_needs_proxy=*/true, /*checks_alias_hash_links=*/true}),
                         [](const auto& info) { return info.param.name; });

class PostgresRepoTest : public ::testing::Test {
 protected:
  std::shared_ptr<PgTestDb> db_ = std::make_shared<PgTestDb>();
  std::shared_ptr<const PostgresRepo> repo_ = make_pg_repo(db_);
};

TEST_F(PostgresRepoTest, SettingsAreStoredAsLowercaseHexAndHealthCountsUp) {
  ASSERT_TRUE(block_on(repo_->set("k", Bytes::copy_from("\xab\x01"))).has_value());
  auto admin = db_->admin();
  EXPECT_EQ(pg_exec(admin.get(), "SELECT value FROM settings WHERE key = 'k'")[0][0], "ab01");
  pg_exec(admin.get(), "UPDATE settings SET value = 'AB' WHERE key = 'k'");
  EXPECT_EQ(block_on(repo_->get("k")).value()->view(), "\xab");
  pg_exec(admin.get(), "UPDATE settings SET value = '' WHERE key = 'k'");
  EXPECT_EQ(block_on(repo_->get("k")).value()->size(), 0u);
  pg_exec(admin.get(), "UPDATE settings SET value = 'abc' WHERE key = 'k'");
  auto odd = block_on(repo_->get("k"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().get_if<RepoError::PostgresError>()->error.message(),
            "Error deserializing hex value");

  ASSERT_TRUE(block_on(repo_->health_check()).has_value());
  EXPECT_EQ(pg_exec(admin.get(), "SELECT value FROM settings WHERE key = 'health-value'")[0][0],
            "0000000000000000");
  ASSERT_TRUE(block_on(repo_->health_check()).has_value());
  EXPECT_EQ(pg_exec(admin.get(), "SELECT value FROM settings WHERE key = 'health-value'")[0][0],
            "0000000000000001");
}

TEST_F(PostgresRepoTest, ALockedTableTimesOutAfterFiveSeconds) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::set_recorder(registry);
  auto admin = db_->admin();
  pg_exec(admin.get(), "BEGIN");
  pg_exec(admin.get(), "LOCK TABLE settings IN ACCESS EXCLUSIVE MODE");
  auto start = std::chrono::steady_clock::now();
  auto r = block_on(repo_->set("k", Bytes::copy_from("v")));
  auto took = std::chrono::steady_clock::now() - start;
  pg_exec(admin.get(), "ROLLBACK");
  metrics::set_recorder(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<RepoError::PostgresError>()->error.message(),
            "Timed out waiting for postgres");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 12s);  // the checkout is outside the limit
  bool incomplete = false;
  for (const auto& s : registry->snapshot()) {
    if (s.name == "vexilo.postgres.settings.set" &&
        s.labels == metrics::make_labels({{"complete", "false"}}))
      incomplete = s.count == 1;
  }
  EXPECT_TRUE(incomplete);
  // The abandoned connection was not reused: the next operation works.
  EXPECT_TRUE(block_on(repo_->set("k", Bytes::copy_from("v"))).has_value());
}

TEST_F(PostgresRepoTest, VariantAccessTimesAreWrittenInBatchesBehindTheRequests) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::set_recorder(registry);
  Hash h = test_hash(7);
  std::string h_text;
  h.to_sql(h_text);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "id")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "a.png", "va")).value().has_value());
  auto admin = db_->admin();
  auto stored = [&] {
    return pg_exec(admin.get(), "SELECT to_char(accessed, 'YYYY-MM-DD HH24:MI:SS.US') FROM variants WHERE variant = 'a.png'")[0][0];
  };
  // A busy variant: a hundred accesses, each answered at once, the latest read back at once
  // (sub-microsecond digits are dropped as the column drops them).
  for (int i = 1; i <= 100; ++i)
    ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "a.png", DateTime::from_unix(1000 + i, 1999))).has_value());
  EXPECT_EQ(block_on(repo_->variant_accessed_at(h, "a.png")).value(), DateTime::from_unix(1100, 1000));
  // No row, no time: recording one for a variant that is not related creates nothing.
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "none.png", at_seconds(5))).has_value());
  EXPECT_FALSE(block_on(repo_->variant_accessed_at(h, "none.png")).value().has_value());

  auto eventually_stored = [&](const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stored() != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return stored();
  };
  EXPECT_EQ(eventually_stored("1970-01-01 00:18:20.000001"), "1970-01-01 00:18:20.000001");
  std::uint64_t writes = 0;
  for (const auto& sample : registry->snapshot())
    if (sample.name == "vexilo.postgres.variant-access.set-accessed") writes += sample.count;
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, 10u);  // one per interval (and variant), not one per request

  // A time recorded just before the cut-off walk is part of it; one recorded as the
  // repository goes is still written.
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "a.png", at_seconds(50))).has_value());
  using V = std::pair<Hash, std::string>;
  EXPECT_EQ(collect(block_on(repo_->older_variants(at_seconds(60))).value()), std::vector<V>{V(h, "a.png")});
  // A flush (a clean stop's last step) has written what was recorded when it returns.
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "a.png", at_seconds(65))).has_value());
  ASSERT_TRUE(block_on(repo_->flush()).has_value());
  EXPECT_EQ(stored(), "1970-01-01 00:01:05.000000");
  ASSERT_TRUE(block_on(repo_->set_accessed_variant(h, "a.png", at_seconds(70))).has_value());
  repo_.reset();
  metrics::set_recorder(nullptr);
  EXPECT_EQ(eventually_stored("1970-01-01 00:01:10.000000"), "1970-01-01 00:01:10.000000");
}

// Serving a variant reads its hash, identifier and details in one statement; details whose
// stored form does not decode are left to details(), which reports them.
TEST_F(PostgresRepoTest, AVariantRecordIsOneStatementAndLeavesUndecodableDetailsToTheirLookUp) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::set_recorder(registry);
  Hash h = test_hash(8);
  Alias alias = Alias::generate(".png");
  Details d = Details::from_parts(InternalFormat(ImageFormat::Png), 41, 41, std::nullopt);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "orig")).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(alias, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "thumbnail/41.png", "v41")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_details("v41", d)).has_value());
  auto statements = [&] {
    std::uint64_t n = 0;
    for (const auto& sample : registry->snapshot())
      if (sample.name.starts_with("vexilo.postgres.") && !sample.name.starts_with("vexilo.postgres.pool"))
        n += sample.count;
    return n;
  };
  std::uint64_t before = statements();
  auto record = block_on(repo_->variant_record(alias, "thumbnail/41.png"));
  ASSERT_TRUE(record.has_value()) << record.error().log_form();
  EXPECT_EQ(statements() - before, 1u);
  EXPECT_EQ(record->hash, h);
  EXPECT_TRUE(record->variant_read);
  EXPECT_EQ(record->identifier, "v41");
  EXPECT_EQ(record->details, d);

  auto admin = db_->admin();
  pg_exec(admin.get(), "UPDATE details SET json = '{\"odd\": 1}' WHERE identifier = 'v41'");
  record = block_on(repo_->variant_record(alias, "thumbnail/41.png"));
  ASSERT_TRUE(record.has_value()) << record.error().log_form();
  EXPECT_EQ(record->identifier, "v41");
  EXPECT_FALSE(record->details.has_value());
  EXPECT_FALSE(block_on(repo_->details("v41")).has_value());
  metrics::set_recorder(nullptr);
}

TEST_F(PostgresRepoTest, CleanupHashRollsBackWhileAnAliasNamesTheHash) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::set_recorder(registry);
  Hash h = test_hash(1);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "orig")).value().has_value());
  ASSERT_TRUE(block_on(repo_->relate_variant_identifier(h, "thumb.png", "v")).value().has_value());
  Alias a = Alias::generate(".png");
  ASSERT_TRUE(block_on(repo_->create_alias(a, DeleteToken::generate(), h)).value().has_value());
  auto r = block_on(repo_->cleanup_hash(h));
  ASSERT_FALSE(r.has_value());
  // Nothing of the transaction stays: the variant is still there.
  EXPECT_EQ(block_on(repo_->variant_identifier(h, "thumb.png")).value(), "v");
  ASSERT_TRUE(block_on(repo_->cleanup_alias(a)).has_value());
  ASSERT_TRUE(block_on(repo_->cleanup_hash(h)).has_value());
  EXPECT_FALSE(block_on(repo_->identifier(h)).value().has_value());
  metrics::set_recorder(nullptr);
  // Only the hash statement of each call is timed, not BEGIN, COMMIT or ROLLBACK.
  std::uint64_t samples = 0;
  for (const auto& s : registry->snapshot())
    if (s.name == "vexilo.postgres.hashes.cleanup") samples += s.count;
  EXPECT_EQ(samples, 2u);
}

TEST_F(PostgresRepoTest, PagingOrdersTiesByHash) {
  // Four hashes at two instants: newest first, ties by hash text descending (C collation).
  std::vector<std::pair<Hash, std::string>> hs;
  for (int i = 0; i < 4; ++i) {
    Hash h = test_hash(100 + i);
    std::string text;
    h.to_sql(text);
    hs.emplace_back(h, text);
  }
  auto t1 = at_seconds(2000), t2 = at_seconds(1000);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(block_on(repo_->create_hash_with_timestamp(hs[i].first, "id" + std::to_string(i),
                                                           i < 2 ? t1 : t2))
                    .value()
                    .has_value());
  }
  std::vector<Hash> want;
  auto add_group = [&](int lo) {
    std::vector<std::pair<Hash, std::string>> g{hs[lo], hs[lo + 1]};
    std::sort(g.begin(), g.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (auto& x : g) want.push_back(x.first);
  };
  add_group(0);
  add_group(2);
  std::vector<Hash> got;
  std::optional<OrderedHash> bound;
  for (;;) {
    HashPage page = block_on(repo_->hashes_ordered(bound, 1)).value();
    for (auto& h : page.hashes) got.push_back(h);
    if (!page.next) break;
    bound = block_on(repo_->bound(*page.next)).value();
  }
  EXPECT_EQ(got, want);
  // The page by date starts at the greatest hash of the newest instant before the date.
  HashPage by_date = block_on(repo_->hash_page_by_date(at_seconds(1500), 10)).value();
  EXPECT_EQ(by_date.hashes, (std::vector<Hash>{want[2], want[3]}));
  EXPECT_EQ(by_date.prev, want[0]);
}

TEST_F(PostgresRepoTest, OlderAliasesComeInPagesOfAHundred) {
  auto admin = db_->admin();
  pg_exec(admin.get(), "INSERT INTO hashes (hash, identifier) VALUES ('h', 'i')");
  pg_exec(admin.get(),
          "INSERT INTO aliases SELECT 'a' || i, 'h', 't' FROM generate_series(1, 400) i");
  pg_exec(admin.get(),
          "INSERT INTO proxies SELECT 'u' || i, 'a' || i, TIMESTAMP '2020-01-01' + (i || ' "
          "seconds')::interval FROM generate_series(1, 250) i");
  pg_exec(admin.get(),
          "INSERT INTO proxies SELECT 'u' || i, 'a' || i, TIMESTAMP '2019-01-01' FROM "
          "generate_series(251, 400) i");
  auto all = collect(block_on(repo_->older_aliases(DateTime::from_unix(1600000000, 0))).value());
  // 250 distinct times, then 150 rows that share one older time: the third page holds the
  // last 50 distinct ones and 50 of the shared time, and its cut-off (that time) skips the
  // other 100.
  EXPECT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().to_string(), "a250");
  // A retention far beyond PostgreSQL's calendar is clamped, not refused.
  auto none = collect(block_on(repo_->older_aliases(DateTime::from_unix(-300000000000LL, 0))).value());
  EXPECT_TRUE(none.empty());
}

TEST_F(PostgresRepoTest, PopWakesOnAPushFromAnotherSessionWithinMilliseconds) {
  repo::WorkerId w = Uuid::new_v4();
  auto admin = db_->admin();
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point pushed_at;
  std::thread pusher([&] {
    // Let the pop start waiting first (it falls back to a 5 s poll otherwise, which
    // the latency bound below would catch).
    std::this_thread::sleep_for(300ms);
    pushed_at = std::chrono::steady_clock::now();
    pg_exec(admin.get(), "INSERT INTO job_queue (queue, job) VALUES ('cleanup', '{\"n\": 1}')");
    done = true;
  });
  auto popped = block_on(repo_->pop("cleanup", w));
  auto woke = std::chrono::steady_clock::now();
  pusher.join();
  ASSERT_TRUE(popped.has_value()) << popped.error().log_form();
  EXPECT_EQ(popped->second, (repo::JobPayload{{"n", 1}}));
  EXPECT_LT(woke - pushed_at, 1000ms);
}

TEST_F(PostgresRepoTest, PushPopAndUploadWaitsAreCountedByOutcome) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::set_recorder(registry);
  repo::WorkerId w = Uuid::new_v4();
  ASSERT_TRUE(block_on(repo_->push("cleanup", {{"j", 1}})).has_value());
  ASSERT_TRUE(block_on(repo_->pop("cleanup", w)).has_value());
  auto abandoned = block_on(with_timeout(repo_->pop("process", w), 100ms));
  EXPECT_FALSE(abandoned.has_value());
  UploadId id = block_on(repo_->create_upload()).value();
  ASSERT_TRUE(block_on(repo_->claim(id)).has_value());
  EXPECT_FALSE(block_on(repo_->wait(id)).has_value());  // already claimed
  metrics::set_recorder(nullptr);
  auto count = [&](std::string_view name, metrics::Labels labels) -> std::uint64_t {
    for (const auto& s : registry->snapshot())
      if (s.name == name && s.labels == labels) return s.kind == metrics::Kind::Histogram ? s.count : s.counter;
    return 0;
  };
  EXPECT_EQ(count("vexilo.queue.push", metrics::make_labels({{"completed", "true"}, {"queue", "cleanup"}})), 1u);
  EXPECT_EQ(count("vexilo.queue.pop", metrics::make_labels({{"completed", "true"}, {"queue", "cleanup"}})), 1u);
  EXPECT_EQ(count("vexilo.queue.pop.duration", metrics::make_labels({{"completed", "false"}, {"queue", "process"}})), 1u);
  EXPECT_EQ(count("vexilo.upload.wait", metrics::make_labels({{"completed", "false"}})), 1u);
}

TEST_F(PostgresRepoTest, StaleJobsAreRequeuedAfterTwoMinutes) {
  repo::WorkerId w = Uuid::new_v4(), other = Uuid::new_v4();
  JobId id = block_on(repo_->push("process", {{"j", 1}})).value();
  ASSERT_EQ(block_on(repo_->pop("process", w)).value().first, id);
  auto admin = db_->admin();
  pg_exec(admin.get(), "UPDATE job_queue SET heartbeat = heartbeat - interval '119 seconds'");
  JobId second = block_on(repo_->push("process", {{"j", 2}})).value();
  EXPECT_EQ(block_on(repo_->pop("process", other)).value().first, second);
  pg_exec(admin.get(), "UPDATE job_queue SET heartbeat = heartbeat - interval '2 seconds' WHERE id = '" +
                           id.to_string() + "'");
  repo::WorkerId third = Uuid::new_v4();
  EXPECT_EQ(block_on(repo_->pop("process", third)).value().first, id);
}

// A claim that took effect but whose answer the worker never got (the session lost on the
// way back) leaves a row naming the worker: its next claim puts that job back instead of
// failing on the worker's unique key until the job goes stale, and the job is handed out again.
TEST_F(PostgresRepoTest, AClaimWhoseAnswerWasLostDoesNotLockTheWorkerOut) {
  repo::WorkerId w = Uuid::new_v4();
  for (const char* row_status : {"running", "new"}) {  // "new": put back by the stale requeue
    JobId lost = block_on(repo_->push("process", {{"j", 1}})).value();
    ASSERT_EQ(block_on(repo_->pop("process", w)).value().first, lost);  // the answer "lost"
    auto admin = db_->admin();
    pg_exec(admin.get(), std::string("UPDATE job_queue SET status = '") + row_status + "'");
    JobId next = block_on(repo_->push("process", {{"j", 2}})).value();
    auto popped = block_on(repo_->pop("process", w));
    ASSERT_TRUE(popped.has_value()) << row_status << ": " << popped.error().log_form();
    EXPECT_EQ(popped->first, lost) << row_status;
    ASSERT_TRUE(block_on(repo_->complete_job("process", w, lost)).has_value());
    EXPECT_EQ(block_on(repo_->pop("process", w)).value().first, next) << row_status;
    ASSERT_TRUE(block_on(repo_->complete_job("process", w, next)).has_value());
  }
}

TEST(PostgresQueue, EightWorkersCompleteTenThousandJobsEachExactlyOnce) {
  auto db = std::make_shared<PgTestDb>();
  ConnectOptions opts;
  opts.pool.max_size = 16;
  auto repo = make_pg_repo(db, opts);
  constexpr int kJobs = 10000, kWorkers = 8;
  auto admin = db->admin();
  pg_exec(admin.get(), "INSERT INTO job_queue (queue, job) SELECT 'cleanup', jsonb_build_object('n', i) "
                       "FROM generate_series(1, " + std::to_string(kJobs) + ") i");
  std::mutex mu;
  std::multiset<int> seen;
  std::atomic<int> remaining{kJobs};
  std::vector<std::thread> workers;
  std::atomic<bool> failed{false};
  // A pop that finds nothing within 3 s is asked again while jobs remain: on a loaded machine
  // a pop can take that long with jobs still queued (a claim whose pop was given up is
  // requeued once its heartbeat is stale).
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      repo::WorkerId id = Uuid::new_v4();
      while (remaining.load() > 0 && !failed && std::chrono::steady_clock::now() < deadline) {
        auto job = block_on(with_timeout(repo->pop("cleanup", id), 3s));
        if (!job) continue;
        if (!*job) {
          failed = true;
          break;
        }
        if (!block_on(repo->complete_job("cleanup", id, (*job)->first)).has_value()) failed = true;
        {
          std::lock_guard lock(mu);
          seen.insert((*job)->second["n"].get<int>());
        }
        --remaining;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(pg_exec(admin.get(), "SELECT count(*) FROM job_queue")[0][0], "0");
}

TEST_F(PostgresRepoTest, UploadWaitEndsOnCompletionAndRejectsABadResult) {
  UploadId id = block_on(repo_->create_upload()).value();
  UploadResult result(UploadResult::Failure{"bad", OwnedErrorCode{"validate-error"}});
  auto admin = db_->admin();
  std::thread completer([&] {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(block_on(repo_->complete_upload(id, result)).has_value());
  });
  auto start = std::chrono::steady_clock::now();
  auto waited = block_on(repo_->wait(id));
  completer.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // woken, not the 5 s re-read

  UploadId bad = block_on(repo_->create_upload()).value();
  pg_exec(admin.get(), "UPDATE uploads SET result = 'null' WHERE id = '" + bad.to_string() + "'");
  auto r = block_on(repo_->wait(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code(), "extract-upload-result");

  // A message that is not UTF-8 has no JSON form: the serialize error, and nothing stored.
  UploadId odd = block_on(repo_->create_upload()).value();
  auto refused = block_on(repo_->complete_upload(odd, UploadResult(UploadResult::Failure{"bad \xff", OwnedErrorCode{"x"}})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().log_form().find("SerializeUploadResult"), std::string::npos) << refused.error().log_form();
  EXPECT_EQ(pg_exec(admin.get(), "SELECT result IS NULL FROM uploads WHERE id = '" + odd.to_string() + "'"),
            (std::vector<std::vector<std::string>>{{"t"}}));
}

}  // namespace
}  // namespace vex::testing
