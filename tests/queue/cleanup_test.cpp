// The cleanup jobs on the in-memory repository and a real file store: the staged deletion
// (alias, hash, identifier), the variant and retention jobs, and the dispatcher.
#include "queue/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/errors/postgres_error.h"
#include "queue/retention.h"
#include "queue_test_util.h"
#include "store/file_store/file_store.h"
#include "support/mem_repo.h"
#include "support/media/media_fixtures.h"
#include "sync/runtime.h"

namespace vex::queue {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Hash some_hash(std::uint8_t seed) {
  Hash::Digest d{};
  d[0] = seed;
  return Hash(d, 42, InternalFormat::image(ImageFormat::Png));
}

struct CleanupTest : ::testing::Test {
  void SetUp() override {
    repo->set_poll_interval(1ms);
    auto built = set.block_on(store::FileStore::build(scratch.path() / "files", repo));
    ASSERT_TRUE(built.has_value());
    store.emplace(std::move(built).value());
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) { return set.block_on(std::move(op)); }
  JobOutcome dispatch(json payload) {
    return run(cleanup_job<store::FileStore>(repo, *store, config, std::move(payload)));
  }
  // Every job pushed since the last call, in queue order.
  std::vector<json> queued() {
    std::vector<json> out;
    std::size_t n = repo->calls("push") - taken;
    taken += n;
    for (std::size_t i = 0; i < n; ++i) out.push_back(json(run(repo->pop("cleanup", Uuid::new_v4())).value().second));
    return out;
  }
  std::string saved(std::string text) {
    return run(store->save_bytes(Bytes::from_string(std::move(text)), MediaType::from_static("image/png"))).value();
  }
  void add_details(const std::string& identifier) {
    ASSERT_TRUE(run(repo->relate_details(identifier, Details::from_parts(InternalFormat::image(ImageFormat::Png), 1, 1, std::nullopt))).has_value());
  }
  bool file_exists(const std::string& identifier) {
    return std::filesystem::exists(scratch.path() / "files" / identifier);
  }
  Alias add_alias(const Hash& h, DeleteToken token) {
    Alias a = Alias::generate("png");
    EXPECT_TRUE(run(repo->create_alias(a, token, h)).value().has_value());
    return a;
  }

  rt::LocalSet set;
  test_media::TempFolder scratch{"vexilo-queue-test"};
  std::shared_ptr<testing::MemRepo> repo = testing::MemRepo::make();
  std::optional<store::FileStore> store;
  config::ConfigFile config;
  std::size_t taken = 0;
};

json alias_job(const Alias& a, const DeleteToken& t) {
  return Cleanup{Cleanup::Alias{a, t}}.serialize().value();
}

TEST_F(CleanupTest, AnAliasJobChecksTheTokenAndTheLastAliasRemovesItsHash) {
  Hash h = some_hash(1);
  ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
  DeleteToken t1 = DeleteToken::generate(), t2 = DeleteToken::generate();
  Alias a1 = add_alias(h, t1), a2 = add_alias(h, t2);
  ASSERT_TRUE(run(repo->relate_url("http://example.test/x", a1)).has_value());

  for (const json& bad : {alias_job(a1, t2), alias_job(Alias::generate("png"), t1)}) {
    auto r = dispatch(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_code(), "invalid-delete-token");
  }
  EXPECT_TRUE(run(repo->hash(a1)).value().has_value());
  EXPECT_TRUE(run(repo->related("http://example.test/x")).value().has_value());

  ASSERT_TRUE(dispatch(alias_job(a1, t1)).has_value());
  EXPECT_FALSE(run(repo->hash(a1)).value().has_value());
  EXPECT_FALSE(run(repo->related("http://example.test/x")).value().has_value());
  EXPECT_TRUE(queued().empty());  // a2 still points to the hash

  // The hash goes with its last alias, in place: a hash job queued instead would remove the
  // alias of an upload of the same content that named the hash before the job ran.
  ASSERT_TRUE(dispatch(alias_job(a2, t2)).has_value());
  EXPECT_FALSE(run(repo->identifier(h)).value().has_value());
  auto jobs = queued();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], Cleanup{Cleanup::Identifier{"orig"}}.serialize().value());
}

TEST_F(CleanupTest, AHashJobQueuesItsAliasesFirstThenItsFilesInOrder) {
  Hash h = some_hash(2);
  ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
  DeleteToken t = DeleteToken::generate();
  Alias a = add_alias(h, t);
  ASSERT_TRUE(dispatch(Cleanup{Cleanup::Hash{h}}.serialize().value()).has_value());
  auto jobs = queued();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], alias_job(a, t));
  EXPECT_TRUE(run(repo->identifier(h)).value().has_value());

  ASSERT_TRUE(run(repo->cleanup_alias(a)).has_value());
  ASSERT_TRUE(run(repo->relate_variant_identifier(h, "v/a", "id-a")).value().has_value());
  ASSERT_TRUE(run(repo->relate_variant_identifier(h, "v/b", "id-b")).value().has_value());
  ASSERT_TRUE(run(repo->relate_motion_identifier(h, "motion")).has_value());
  auto variants = run(repo->variants(h)).value();
  ASSERT_TRUE(dispatch(Cleanup{Cleanup::Hash{h}}.serialize().value()).has_value());
  std::vector<json> expected;
  for (const auto& [key, id] : variants) expected.push_back(Cleanup{Cleanup::Identifier{id}}.serialize().value());
  expected.push_back(Cleanup{Cleanup::Identifier{"orig"}}.serialize().value());
  expected.push_back(Cleanup{Cleanup::Identifier{"motion"}}.serialize().value());
  EXPECT_EQ(queued(), expected);
  EXPECT_FALSE(run(repo->identifier(h)).value().has_value());
}

// The removal fails: the job queues none of the files, only itself again.
TEST_F(CleanupTest, AHashJobWhoseRemovalFailsQueuesItselfAndNoFile) {
  Hash h = some_hash(3);
  ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
  ASSERT_TRUE(run(repo->relate_motion_identifier(h, "motion")).has_value());
  repo->fail("cleanup_unnamed_hash", RepoError(RepoError::Canceled{}));
  json job = Cleanup{Cleanup::Hash{h}}.serialize().value();
  ASSERT_FALSE(dispatch(job).has_value());
  EXPECT_EQ(queued(), std::vector<json>{job});
  EXPECT_EQ(run(repo->identifier(h)).value(), "orig");
}

// The alias job whose removal cannot run is queued again as itself, never as the hash job:
// once the repository answers, it removes the alias, its hash and files, and leaves the hash
// alone when an upload of the same content named it in between.
TEST_F(CleanupTest, AnAliasJobThatCannotRunIsQueuedAgainAsItself) {
  for (bool named_between : {false, true}) {
    SCOPED_TRACE(named_between ? "named in between" : "unnamed");
    Hash h = some_hash(named_between ? 5 : 4);
    ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
    DeleteToken t = DeleteToken::generate();
    Alias a = add_alias(h, t);
    repo->fail("cleanup_unnamed_hash", RepoError(RepoError::Canceled{}));
    EXPECT_FALSE(dispatch(alias_job(a, t)).has_value());
    repo->clear_failure("cleanup_unnamed_hash");
    auto again = queued();
    ASSERT_EQ(again, std::vector<json>{alias_job(a, t)});
    EXPECT_TRUE(run(repo->hash(a)).value().has_value());
    std::optional<Alias> other;
    if (named_between) other = add_alias(h, DeleteToken::generate());
    ASSERT_TRUE(dispatch(again[0]).has_value());
    EXPECT_FALSE(run(repo->hash(a)).value().has_value());
    if (named_between) {
      EXPECT_TRUE(queued().empty());
      EXPECT_EQ(run(repo->hash(*other)).value(), std::optional<Hash>(h));
      EXPECT_EQ(run(repo->identifier(h)).value(), "orig");
    } else {
      EXPECT_EQ(queued(), std::vector<json>{Cleanup{Cleanup::Identifier{"orig"}}.serialize().value()});
      EXPECT_FALSE(run(repo->identifier(h)).value().has_value());
    }
  }
}

TEST_F(CleanupTest, AnIdentifierJobRemovesTheFileAndItsDetailsAndAFileAlreadyGoneIsNoFailure) {
  queue_test::ScopedLog log;
  std::string id = saved("bytes");
  ASSERT_TRUE(file_exists(id));
  add_details(id);
  ASSERT_TRUE(dispatch(Cleanup{Cleanup::Identifier{id}}.serialize().value()).has_value());
  EXPECT_FALSE(file_exists(id));
  EXPECT_FALSE(run(repo->details(id)).value().has_value());
  EXPECT_TRUE(log.log->events().empty());

  // Gone already: an ERROR line, and the details go.
  add_details(id);
  ASSERT_TRUE(dispatch(Cleanup{Cleanup::Identifier{id}}.serialize().value()).has_value());
  auto events = log.log->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("Store"), std::string::npos) << events[0];
  EXPECT_FALSE(run(repo->details(id)).value().has_value());
}

// A write whose outcome was unknown may have recorded the file after all: while a hash's,
// a motion or a variant record names it, the identifier job keeps it with its details.
TEST_F(CleanupTest, AnIdentifierJobKeepsAFileThatARecordNames) {
  for (const char* named_as : {"original", "motion", "variant"}) {
    SCOPED_TRACE(named_as);
    std::string id = saved(named_as);
    add_details(id);
    const Hash h = some_hash(named_as[0]);
    const std::string original = named_as == std::string("original") ? id : "orig-" + id;
    ASSERT_TRUE(run(repo->create_hash(h, original)).value().has_value());
    if (named_as == std::string("motion")) ASSERT_TRUE(run(repo->relate_motion_identifier(h, id)).has_value());
    if (named_as == std::string("variant"))
      ASSERT_TRUE(run(repo->relate_variant_identifier(h, "thumb.png", id)).value().has_value());
    ASSERT_TRUE(dispatch(Cleanup{Cleanup::Identifier{id}}.serialize().value()).has_value());
    EXPECT_TRUE(file_exists(id));
    EXPECT_TRUE(run(repo->details(id)).value().has_value());
    EXPECT_TRUE(queued().empty());
  }
}

// A removal of a hash that gets no answer may have landed: the original's removal is queued
// at once (the identifier job keeps it while the record is there), and the job itself again.
TEST_F(CleanupTest, AHashRemovalWithoutAnAnswerQueuesItsOriginalForTheIdentifierJob) {
  Hash h = some_hash(6);
  ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
  repo->fail("cleanup_unnamed_hash", RepoError(PostgresError(PostgresError::DbTimeout{})));
  json job = Cleanup{Cleanup::Hash{h}}.serialize().value();
  ASSERT_FALSE(dispatch(job).has_value());
  repo->clear_failure("cleanup_unnamed_hash");
  EXPECT_EQ(queued(), (std::vector<json>{Cleanup{Cleanup::Identifier{"orig"}}.serialize().value(), job}));
}

// The file goes only once the removal of its records is durable, and its details never
// outlive it: a failed flush keeps the file, a failed removal of the details keeps the job,
// each queued again, and the job queued again finishes what is left.
TEST_F(CleanupTest, AnIdentifierJobWhoseFlushOrDetailsRemovalFailsIsQueuedAgain) {
  for (const char* failing : {"flush", "cleanup_details"}) {
    SCOPED_TRACE(failing);
    std::string id = saved(std::string("bytes of ") + failing);
    add_details(id);
    json job = Cleanup{Cleanup::Identifier{id}}.serialize().value();
    repo->fail(failing, RepoError(RepoError::Canceled{}));
    EXPECT_FALSE(dispatch(job).has_value());
    EXPECT_EQ(file_exists(id), std::string(failing) == "flush");
    EXPECT_TRUE(run(repo->details(id)).value().has_value());
    EXPECT_EQ(queued(), std::vector<json>{job});
    repo->clear_failure(failing);
    ASSERT_TRUE(dispatch(job).has_value());
    EXPECT_FALSE(file_exists(id));
    EXPECT_FALSE(run(repo->details(id)).value().has_value());
    EXPECT_TRUE(queued().empty());
  }
}

// A removal that the store refuses (a directory stands where the file was) fails the job and
// queues it again with the details kept; once the store takes the removal, both go.
TEST_F(CleanupTest, AnIdentifierJobWhoseRemovalFailsIsQueuedAgainUntilItSucceeds) {
  std::string id = saved("bytes");
  add_details(id);
  const auto path = scratch.path() / "files" / id;
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "in-the-way");
  json job = Cleanup{Cleanup::Identifier{id}}.serialize().value();
  EXPECT_FALSE(dispatch(job).has_value());
  EXPECT_TRUE(run(repo->details(id)).value().has_value());
  auto again = queued();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], job);

  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << "bytes"; }
  ASSERT_TRUE(dispatch(again[0]).has_value());
  EXPECT_FALSE(file_exists(id));
  EXPECT_FALSE(run(repo->details(id)).value().has_value());
  EXPECT_TRUE(queued().empty());
}

TEST_F(CleanupTest, VariantJobsRemoveRecordsAndQueueFiles) {
  Hash h = some_hash(3);
  ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
  for (const char* key : {"v/1", "v/2", "v/3"})
    ASSERT_TRUE(run(repo->relate_variant_identifier(h, key, std::string("id-") + key)).value().has_value());

  ASSERT_TRUE(run(hash_variant(repo, h, std::string("v/none"))).has_value());
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(run(hash_variant(repo, h, std::string("v/1"))).has_value());
  EXPECT_EQ(queued(), std::vector<json>{Cleanup{Cleanup::Identifier{"id-v/1"}}.serialize().value()});
  EXPECT_FALSE(run(repo->variant_identifier(h, "v/1")).value().has_value());

  ASSERT_TRUE(run(hash_variant(repo, h, std::nullopt)).has_value());
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_TRUE(run(repo->variants(h)).value().empty());
  EXPECT_TRUE(run(repo->identifier(h)).value().has_value());  // the original stays

  ASSERT_TRUE(run(repo->create_hash(some_hash(4), "orig4")).value().has_value());
  ASSERT_TRUE(run(all_variants(repo)).has_value());
  auto all = queued();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& j : all) EXPECT_FALSE(j["Variant"].contains("variant")) << j.dump();
}

TEST_F(CleanupTest, RetentionJobsQueueOnlyWhatIsOlderAndLongRetentionsSaturate) {
  queue_test::ScopedLog log;
  Hash h = some_hash(5);
  ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
  ASSERT_TRUE(run(repo->relate_variant_identifier(h, "old", "id-old")).value().has_value());
  ASSERT_TRUE(run(repo->relate_variant_identifier(h, "new", "id-new")).value().has_value());
  DateTime now = DateTime::now_utc();
  DateTime aged = DateTime::from_unix(now.unix_seconds() - 3600, 0);
  ASSERT_TRUE(run(repo->set_accessed_variant(h, "old", aged)).has_value());
  ASSERT_TRUE(run(repo->set_accessed_variant(h, "new", now)).has_value());
  DeleteToken t = DeleteToken::generate();
  Alias with_token = add_alias(h, t);
  ASSERT_TRUE(run(repo->relate_url("http://example.test/a", with_token)).has_value());
  ASSERT_TRUE(run(repo->set_accessed_alias(with_token, aged)).has_value());

  config.media.retention.variants = config::RetentionValue::from_str("100000y").value();
  config.media.retention.proxy = config::RetentionValue::from_str("100000y").value();
  ASSERT_TRUE(dispatch(json("OutdatedVariants")).has_value());
  ASSERT_TRUE(dispatch(json("OutdatedProxies")).has_value());
  EXPECT_TRUE(queued().empty());

  config.media.retention.variants = config::RetentionValue::from_str("1m").value();
  config.media.retention.proxy = config::RetentionValue::from_str("1m").value();
  ASSERT_TRUE(dispatch(json("OutdatedVariants")).has_value());
  EXPECT_EQ(queued(), (std::vector<json>{Cleanup{Cleanup::Variant{h, "old"}}.serialize().value()}));
  ASSERT_TRUE(dispatch(json("OutdatedProxies")).has_value());
  EXPECT_EQ(queued(), std::vector<json>{alias_job(with_token, t)});
  EXPECT_TRUE(log.log->events().empty());
}

TEST(RetentionTest, TheCutOffIsWholeSecondsAndSaturates) {
  DateTime now = DateTime::from_unix(1'700'000'000, 5);
  auto seven_days = config::RetentionValue::from_str("7d").value();
  EXPECT_EQ(retention_cutoff(now, seven_days).unix_seconds(), 1'700'000'000 - 7 * 86400);
  // The earliest instant is 1 January -9999 00:00:00 UTC, as the calendar counts it.
  const DateTime earliest = DateTime::from_local({-9999, 1, 1, 0, 0, 0, 0}, 0).value();
  for (const char* retention : {"4294967295y", "100000y", "20000y"}) {
    DateTime cut = retention_cutoff(now, config::RetentionValue::from_str(retention).value());
    EXPECT_EQ(cut.unix_seconds(), earliest.unix_seconds()) << retention;
    EXPECT_EQ(cut.nanosecond(), 0u) << retention;
    const DateTime::Local day = cut.local();
    EXPECT_EQ(std::make_tuple(day.year, day.month, day.day, day.hour), std::make_tuple(std::int64_t{-9999}, 1u, 1u, 0u))
        << retention;
  }
  // A cut-off less than a day after the earliest instant is kept as it is.
  const std::int64_t span = now.unix_seconds() - earliest.unix_seconds() - 1;
  auto just_inside = config::RetentionValue::from_str(std::to_string(span / 86400) + "d").value();
  EXPECT_GT(retention_cutoff(now, just_inside).unix_seconds(), earliest.unix_seconds());
}

TEST_F(CleanupTest, AnUnreadablePayloadIsLoggedAndDropped) {
  queue_test::ScopedLog log;
  for (const char* text : {R"("Hash")", R"({"Nope":{}})", R"(17)"}) {
    ASSERT_TRUE(dispatch(json::parse(text)).has_value()) << text;
  }
  EXPECT_EQ(log.log->count_starting("Invalid job: "), 3u);
  EXPECT_EQ(repo->calls("push"), 0u);
}

// Through the cleanup worker: deleting an alias by its token removes the stored original,
// its variant file, its motion file and the hash.
TEST_F(CleanupTest, TheCleanupWorkerRunsTheWholeCascade) {
  Hash h = some_hash(6);
  std::string orig = saved("original"), variant = saved("variant"), motion = saved("motion");
  ASSERT_TRUE(run(repo->create_hash(h, orig)).value().has_value());
  ASSERT_TRUE(run(repo->relate_variant_identifier(h, "thumbnail/8/png", variant)).value().has_value());
  ASSERT_TRUE(run(repo->relate_motion_identifier(h, motion)).has_value());
  DeleteToken t = DeleteToken::generate();
  Alias a = add_alias(h, t);

  WorkerTimings timings;
  timings.error_pause = 1ms;
  boost::asio::co_spawn(set.executor(), run_cleanup_worker(repo, *store, config, timings),
                        boost::asio::detached);
  ASSERT_TRUE(run(queue_cleanup_alias(repo, a, t)).has_value());
  EXPECT_TRUE(run(queue_test::eventually([&] {
    return !file_exists(orig) && !file_exists(variant) && !file_exists(motion);
  })));
  // The hash record goes in the same job that queued the files' removal.
  EXPECT_FALSE(run(repo->identifier(h)).value().has_value());
  EXPECT_EQ(run(repo->size()).value(), 0u);
}

}  // namespace
}  // namespace vex::queue

namespace vex::queue {
namespace {

// A refused alias job is reported without either token.
TEST_F(CleanupTest, TheWorkerReportsARefusedAliasJobWithoutItsTokens) {
  queue_test::ScopedLog log;
  Hash h = some_hash(7);
  ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
  DeleteToken stored = DeleteToken::generate(), given = DeleteToken::generate();
  Alias a = add_alias(h, stored);
  WorkerTimings timings;
  timings.error_pause = 1ms;
  boost::asio::co_spawn(set.executor(), run_cleanup_worker(repo, *store, config, timings),
                        boost::asio::detached);
  ASSERT_TRUE(run(queue_cleanup_alias(repo, a, given)).has_value());
  EXPECT_TRUE(run(queue_test::eventually([&] { return log.log->count_starting("Error processing jobs: ") == 1; })));
  for (const auto& e : log.log->events()) {
    EXPECT_EQ(e.find(stored.to_string()), std::string::npos) << e;
    EXPECT_EQ(e.find(given.to_string()), std::string::npos) << e;
  }
  EXPECT_TRUE(run(repo->hash(a)).value().has_value());
}

}  // namespace
}  // namespace vex::queue
