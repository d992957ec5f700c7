// The process jobs on the in-memory repository and a real file store, in dummy mode (no
// media tool runs): a backgrounded upload's outcome is recorded and its raw file removed; a
// generate job ends at once for a deleted alias or a recorded variant; bad payloads drop.
#include "queue/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "future/future.h"
#include "queue_test_util.h"
#include "store/file_store/file_store.h"
#include "support/mem_repo.h"
#include "support/media/media_fixtures.h"
#include "sync/runtime.h"

namespace vex::queue {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct ProcessTest : ::testing::Test {
  void SetUp() override {
    auto built = set.block_on(store::FileStore::build(scratch.path() / "files", repo));
    ASSERT_TRUE(built.has_value());
    auto tmp = set.block_on(TmpDir::init());
    ASSERT_TRUE(tmp.has_value());
    auto client = http_client::build_client(std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value());
    config::ConfigFile config;
    config.server.danger_dummy_mode = true;
    ctx.emplace(ProcessContext<store::FileStore>{std::move(*tmp), repo, std::move(built).value(),
                                                 std::move(*client), concurrent_processor::ProcessMap::make(),
                                                 std::make_shared<const config::ConfigFile>(config)});
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) { return set.block_on(std::move(op)); }
  std::string raw_upload() {
    return run(ctx->store.save_bytes(Bytes::from_string("\x89PNG\r\n\x1a\n-raw-bytes"), MediaType::from_static("image/png")))
        .value();
  }
  bool stored(const std::string& id) { return std::filesystem::exists(scratch.path() / "files" / id); }
  json ingest_job(const std::string& id, UploadId up, std::optional<Alias> declared) {
    return Process{Process::Ingest{id, up, std::move(declared)}}.serialize().value();
  }

  // Runs the job while `op` fails with `error`: the job is still running after `op` was tried
  // `tries` times, and ends once `op` works again; its outcome, none if it never ends.
  std::optional<JobOutcome> through_outage(json job, const char* op, std::size_t tries, RepoError error) {
    repo->fail(op, std::move(error));
    std::optional<JobOutcome> outcome;
    boost::asio::co_spawn(set.executor(), process_job(*ctx, std::move(job)),
                          [&outcome](std::exception_ptr, JobOutcome o) { outcome = std::move(o); });
    run(queue_test::eventually([&] { return repo->calls(op) >= tries; }));
    EXPECT_FALSE(outcome.has_value());
    repo->clear_failure(op);
    EXPECT_TRUE(run(queue_test::eventually([&] { return outcome.has_value(); })));
    return outcome;
  }

  rt::LocalSet set;
  test_media::TempFolder scratch{"vexilo-process-test"};
  std::shared_ptr<testing::MemRepo> repo = testing::MemRepo::make();
  std::optional<ProcessContext<store::FileStore>> ctx;
};

TEST_F(ProcessTest, AnIngestJobRecordsItsOutcomeAndRemovesTheRawFile) {
  queue_test::ScopedMetrics metrics;
  queue_test::ScopedLog log;
  std::string raw = raw_upload();
  UploadId up = run(repo->create_upload()).value();
  ASSERT_TRUE(run(process_job(*ctx, ingest_job(raw, up, std::nullopt))).has_value());
  EXPECT_FALSE(stored(raw));
  auto result = run(repo->wait(up));
  ASSERT_TRUE(result.has_value());
  const auto* success = std::get_if<UploadResult::Success>(&result->value);
  ASSERT_NE(success, nullptr);
  EXPECT_TRUE(run(repo->hash(success->alias)).value().has_value());
  EXPECT_EQ(metrics.counter("vexilo.background.upload.ingest", "completed", "true"), 1u);
  EXPECT_EQ(log.log->count_starting("Upload future for "), 0u);

  // The same name declared again is taken: a failure is recorded, the job still succeeds.
  std::string raw2 = raw_upload();
  UploadId up2 = run(repo->create_upload()).value();
  ASSERT_TRUE(run(process_job(*ctx, ingest_job(raw2, up2, success->alias))).has_value());
  EXPECT_FALSE(stored(raw2));
  auto failed = run(repo->wait(up2));
  const auto* failure = std::get_if<UploadResult::Failure>(&failed->value);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code.code, "duplicate-alias");
  EXPECT_EQ(failure->message, "Tried to save an image with an already-taken name");
  EXPECT_EQ(log.log->count_starting("Failed to ingest\n"), 1u);
}

TEST_F(ProcessTest, AMissingRawFileOrAFailedRecordingAreReported) {
  queue_test::ScopedMetrics metrics;
  queue_test::ScopedLog log;
  UploadId up = run(repo->create_upload()).value();
  ASSERT_TRUE(run(process_job(*ctx, ingest_job("001/none", up, std::nullopt))).has_value());
  auto result = run(repo->wait(up));
  EXPECT_NE(std::get_if<UploadResult::Failure>(&result->value), nullptr);

  repo->fail("complete_upload", RepoError(RepoError::Canceled{}));
  UploadId up2 = run(repo->create_upload()).value();
  auto r = run(process_job(*ctx, ingest_job(raw_upload(), up2, std::nullopt)));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(metrics.counter("vexilo.background.upload.ingest", "completed", "false"), 1u);
  EXPECT_EQ(log.log->count_starting("Upload future for " + up2.id.to_string() + " dropped before completion!"), 1u);
}

// A backgrounded upload that fails while the database is out of reach keeps trying to record
// that failure, so the client that claims it gets the error the ingest met.
TEST_F(ProcessTest, AnOutcomeMetByALostDatabaseIsRecordedOnceItIsBack) {
  UploadId up = run(repo->create_upload()).value();
  std::string raw = raw_upload();
  UploadId taken = run(repo->create_upload()).value();
  ASSERT_TRUE(run(process_job(*ctx, ingest_job(raw_upload(), taken, std::nullopt))).has_value());
  auto done = run(repo->wait(taken));
  ASSERT_TRUE(done.has_value());
  const auto* first = std::get_if<UploadResult::Success>(&done->value);
  ASSERT_NE(first, nullptr);
  Alias alias = first->alias;

  auto outcome = through_outage(ingest_job(raw, up, alias), "complete_upload", 3,
                                RepoError(PostgresError(PostgresError::Pool{
                                    PostgresPoolError(PostgresPoolError::Reason::Closed, "closed")})));
  ASSERT_TRUE(outcome && outcome->has_value());
  auto result = run(repo->wait(up));
  const auto* failure = std::get_if<UploadResult::Failure>(&result->value);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code.code, "duplicate-alias");
}

// A raw file that the store does not remove (a directory stands in its place) is queued for
// removal again, once the database, out of reach at that moment too, answers.
TEST_F(ProcessTest, ARawFileWhoseRemovalFailsIsQueuedForRemovalAgain) {
  std::string raw = raw_upload();
  std::filesystem::remove(scratch.path() / "files" / raw);
  std::filesystem::create_directories(scratch.path() / "files" / raw / "in-the-way");
  UploadId up = run(repo->create_upload()).value();
  auto outcome = through_outage(ingest_job(raw, up, std::nullopt), "push", 2,
                                RepoError(PostgresError(PostgresError::DbTimeout{})));
  ASSERT_TRUE(outcome && outcome->has_value());
  auto result = run(repo->wait(up));
  EXPECT_NE(std::get_if<UploadResult::Failure>(&result->value), nullptr);
  auto queued = run(with_timeout(repo->pop("cleanup", Uuid::new_v4()), 5s));
  ASSERT_TRUE(queued && queued->has_value()) << "no removal was queued";
  EXPECT_EQ(json((*queued)->second), Cleanup{Cleanup::Identifier{raw}}.serialize().value());
}

TEST_F(ProcessTest, GenerateJobsEndAtOnceForAGoneAliasOrARecordedVariant) {
  Alias gone = Alias::generate("png");
  json job = Process{Process::Generate{"png", gone, "thumbnail/8/png", {"-sample", "8x8>"}}}.serialize().value();
  ASSERT_TRUE(run(process_job(*ctx, job)).has_value());
  EXPECT_EQ(repo->calls("variant_identifier"), 0u);

  Hash::Digest d{};
  Hash h(d, 3, InternalFormat::image(ImageFormat::Png));
  ASSERT_TRUE(run(repo->create_hash(h, "orig")).value().has_value());
  Alias a = Alias::generate("png");
  ASSERT_TRUE(run(repo->create_alias(a, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(run(repo->relate_variant_identifier(h, "thumbnail/8/png", "var")).value().has_value());
  json again = Process{Process::Generate{"png", a, "thumbnail/8/png", {"-sample", "8x8>"}}}.serialize().value();
  ASSERT_TRUE(run(process_job(*ctx, again)).has_value());
  EXPECT_EQ(repo->calls("details"), 0u);  // nothing read, nothing generated
}

TEST_F(ProcessTest, AnUnreadablePayloadIsLoggedAndDropped) {
  queue_test::ScopedLog log;
  for (const char* text : {R"({"Ingest":{"identifier":"x","upload_id":"nope"}})", R"("Generate")"})
    ASSERT_TRUE(run(process_job(*ctx, json::parse(text))).has_value()) << text;
  EXPECT_EQ(log.log->count_starting("Invalid job: "), 2u);
}

}  // namespace
}  // namespace vex::queue
