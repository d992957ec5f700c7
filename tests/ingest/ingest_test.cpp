// The ingest pipeline over the in-memory repository, the real file store, the real media
// tools and a real nginx as the external validation endpoint.
#include "ingest/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/sha.h>

#include "ingest_fixture.h"
#include "core/errors/postgres_error.h"
#include "future/future.h"
#include "support/nginx.h"

namespace vex::ingest {
namespace {

using nlohmann::json;

// Drives whole uploads through ingest() and then checks three places: the returned session, the
// repository's records and the files in the store. Uploads come from an in-memory stream that can
// also deliver an error in the middle. A session that is dropped without being disarmed queues
// clean-up for what it made, so tests that keep an upload disarm it, and tests of failures let it
// go and read the queue. The repository's call counts and injected failures show which steps ran,
// ran twice or were left out.
struct ItemStream final : rivlet::Stream<Result<Bytes, Error>> {
  explicit ItemStream(std::vector<Result<Bytes, Error>> items) : items(std::move(items)) {}
  boost::asio::awaitable<std::optional<Result<Bytes, Error>>> next() override {
    if (at == items.size()) co_return std::nullopt;
    // Each item is moved out, so a stream can be read through only once.
    co_return std::move(items[at++]);
  }
  std::vector<Result<Bytes, Error>> items;
  std::size_t at = 0;
};

// The bytes in chunks of 1000.
UploadStream chunks_of(const Bytes& bytes) {
  std::vector<Result<Bytes, Error>> items;
  // 2500 bytes give chunks of 1000, 1000 and 500; empty input gives no chunk at all, so the stream
  // ends at its first read.
  for (std::size_t at = 0; at < bytes.size(); at += 1000)
    items.emplace_back(Bytes::copy_from(std::string_view(bytes.chars() + at, std::min<std::size_t>(1000, bytes.size() - at))));
  return std::make_unique<ItemStream>(std::move(items));
}

class IngestPipelineTest : public ingest_test::IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    auto c = http_client::build_client();
    // If this fails, SetUp returns and gtest skips the test body, so the tests may use client_
    // unchecked.
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(c).value());
  }

  // The caller owns the session and with it the decision to keep the upload. The configuration is
  // copied at the call, so later changes to config_ do not reach this ingest.
  Result<Session, Error> ingest_bytes(const Bytes& bytes, std::optional<Alias> declared = std::nullopt) {
    return run(ingest(tmp_dir_, repo_, *store_, *client_, chunks_of(bytes), std::move(declared), config()));
  }
  // Runs the detached tasks first, since a dropped session queues its jobs there, and takes the
  // jobs off the queue. It pops as many times as "push" was counted, so a reset_calls() between an
  // ingest and this call would hide that ingest's jobs.
  std::vector<json> cleanup_jobs() { return ingest_test::cleanup_jobs(set_, *repo_); }

  std::optional<http_client::Client> client_;
};

TEST_F(IngestPipelineTest, PngIsStoredHashedAndRecorded) {
  Bytes png = fixture("png");
  auto s = ingest_bytes(png);
  ASSERT_TRUE(s.has_value()) << s.error().log_form();
  ASSERT_TRUE(s->alias().has_value());
  EXPECT_EQ(s->alias()->extension(), std::optional<std::string>(".png"));
  // No alias was declared, so one was generated, and its id is a UUID.
  EXPECT_TRUE(s->alias()->id().is_uuid());

  auto hash = run(repo_->hash(*s->alias()));
  ASSERT_TRUE(hash.has_value() && hash->has_value());
  auto id = run(repo_->identifier(**hash));
  ASSERT_TRUE(id.has_value() && id->has_value());
  // The hash is that of the stored bytes.
  auto stored = run(store_->to_bytes(**id, std::nullopt, std::nullopt));
  ASSERT_TRUE(stored.has_value());
  Bytes bytes = std::move(stored).value().into_bytes();
  Hash::Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  EXPECT_EQ((*hash)->digest(), d);
  EXPECT_EQ((*hash)->size(), bytes.size());
  auto token = run(repo_->delete_token(*s->alias()));
  ASSERT_TRUE(token.has_value() && token->has_value());
  EXPECT_TRUE(DeleteToken::ct_eq(**token, s->delete_token()));
  auto details = run(repo_->details(**id));
  ASSERT_TRUE(details.has_value() && details->has_value());
  EXPECT_EQ((*details)->inner.width, 64);
  EXPECT_EQ((*details)->inner.height, 48);
  EXPECT_EQ((*details)->media_type().to_string(), "image/png");

  // Disarming uses the session up and gives the upload over to the repository; without it the drop
  // would queue clean-up and the next check would fail.
  std::move(*s).disarm();
  EXPECT_TRUE(cleanup_jobs().empty());
}

TEST_F(IngestPipelineTest, SameContentGivesASecondAliasAndNoSecondFile) {
  Bytes png = fixture("png");
  auto first = ingest_bytes(png);
  ASSERT_TRUE(first.has_value()) << first.error().log_form();
  auto second = ingest_bytes(png);
  ASSERT_TRUE(second.has_value()) << second.error().log_form();
  EXPECT_NE(first->alias()->to_string(), second->alias()->to_string());
  // The duplicate's session names neither file nor hash, as both belong to the first upload; its
  // clean-up must not be able to remove them.
  EXPECT_FALSE(second->identifier().has_value());
  EXPECT_FALSE(second->hash().has_value());
  auto h1 = run(repo_->hash(*first->alias()));
  auto h2 = run(repo_->hash(*second->alias()));
  // Two aliases, one hash: the content decides the record, not the upload.
  EXPECT_EQ(**h1, **h2);
  EXPECT_EQ(stored_files(), 1u);
  EXPECT_EQ(repo_->calls("relate_details"), 1u);  // none for the removed duplicate
  std::move(*first).disarm();
  std::move(*second).disarm();
}

TEST_F(IngestPipelineTest, ExternalValidationApprovesOnlyTwoHundreds) {
  // The external validation endpoint: /ok answers 204, /200 and /299 those statuses, /no 400,
  // /boom 500, /moved a 302 to /ok.
  testing::Nginx nginx(
      "location = /ok { return 204; } location = /200 { return 200; } location = /299 { return 299; }"
      " location = /no { return 400; } location = /boom { return 500; } location = /moved { return 302 /ok; }");
  Bytes png = fixture("png");
  struct Case {
    std::string path;
    bool approved;
  };
  // /200 and /299 are the two ends of the accepted range. Following /moved would reach /ok and
  // approve, so its refusal shows that the redirect's own status is what counts.
  for (const Case& c : {Case{"/ok", true}, Case{"/200", true}, Case{"/299", true},
                        Case{"/no", false}, Case{"/boom", false}, Case{"/moved", false}}) {
    config_.media.external_validation = *config::Url::parse(nginx.url(c.path));
    // Sets the "push" count back to zero, so cleanup_jobs() pops only for this round.
    repo_->reset_calls();
    {
      // The inner block ends the session before the queue is read.
      auto s = ingest_bytes(png);
      EXPECT_EQ(s.has_value(), c.approved) << c.path;
      if (s.has_value()) {
        // An approved upload is kept: its alias names the stored hash.
        ASSERT_TRUE(s->alias().has_value()) << c.path;
        // Copied first, because disarm() consumes the session that holds the alias.
        const Alias alias = *s->alias();
        std::move(*s).disarm();
        auto h = run(repo_->hash(alias));
        ASSERT_TRUE(h.has_value()) << c.path;
        EXPECT_TRUE(h.value().has_value()) << c.path;
      } else {
        EXPECT_EQ(s.error().error_code(), "failed-external-validation") << c.path;
        EXPECT_EQ(s.error().status_code(), 400u);
      }
    }
    auto jobs = cleanup_jobs();
    if (!c.approved) {
      // The file was saved before the endpoint was asked, so a refusal leaves one file to remove.
      // No hash or alias was recorded by then, hence a single Identifier job.
      ASSERT_EQ(jobs.size(), 1u) << c.path;
      EXPECT_TRUE(jobs[0].contains("Identifier")) << jobs[0].dump();
    } else {
      EXPECT_TRUE(jobs.empty());
    }
  }
}

TEST_F(IngestPipelineTest, UnreachableValidationIsAClientError) {
  // The port was free a moment ago, so nothing is expected to listen there and the connection is
  // refused.
  config_.media.external_validation =
      *config::Url::parse("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/ok");
  auto s = ingest_bytes(fixture("png"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().error_code(), "http-client-error");
  // As with a refusal, the upload had been saved by then and its file must be queued.
  EXPECT_EQ(cleanup_jobs().size(), 1u);
}

TEST_F(IngestPipelineTest, DummyModeStoresAnyBytesAsPng) {
  config_.server.danger_dummy_mode = true;
  auto s = ingest_bytes(Bytes::copy_from(std::string_view("not an image at all")));
  ASSERT_TRUE(s.has_value()) << s.error().log_form();
  EXPECT_EQ(s->alias()->extension(), std::optional<std::string>(".png"));
  auto hash = run(repo_->hash(*s->alias()));
  // The text is 19 bytes long, so the recorded size shows it was stored unchanged.
  EXPECT_EQ((*hash)->size(), 19u);
  auto id = run(repo_->identifier(**hash));
  auto details = run(repo_->details(**id));
  ASSERT_TRUE(details->has_value());
  // Nothing measured the content; dummy mode records a width of 0 and calls it a PNG.
  EXPECT_EQ((*details)->inner.width, 0);
  EXPECT_EQ((*details)->media_type().to_string(), "image/png");
  EXPECT_EQ(counter_->take().size(), 0u) << "no media tool ran";
  std::move(*s).disarm();
}

TEST_F(IngestPipelineTest, EmptyUploadIsRefusedAndNothingIsStored) {
  // Empty bytes make a stream without any chunk, not a stream with one empty chunk.
  auto s = ingest_bytes(Bytes());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().error_code(), "validate-file-empty");
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_TRUE(cleanup_jobs().empty());
}

TEST_F(IngestPipelineTest, StreamErrorEndsTheIngestBeforeAnythingIsStored) {
  std::vector<Result<Bytes, Error>> items;
  // One good chunk comes before the error, so the ingest already holds data when it has to give
  // up.
  items.emplace_back(Bytes::copy_from(std::string_view("abc")));
  items.emplace_back(Err(Error(LimitError())));
  auto s = run(ingest(tmp_dir_, repo_, *store_, *client_, std::make_unique<ItemStream>(std::move(items)),
                      std::nullopt, config()));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().error_code(), "validate-file-size");
  EXPECT_EQ(stored_files(), 0u);
}

TEST_F(IngestPipelineTest, ADuplicateWithATakenDeclaredAliasIsRefusedAtTheFirstTry) {
  Alias taken = Alias::from_existing("cat.png");
  // The alias belongs to an unrelated hash, so the clash is about the name and not the content.
  ASSERT_TRUE(run(repo_->create_alias(taken, DeleteToken::generate(), ingest_test::some_hash(9))).has_value());
  // Records the content, so that the next upload of it takes the duplicate's path.
  ASSERT_TRUE(ingest_bytes(fixture("png")).has_value());
  repo_->reset_calls();
  auto s = ingest_bytes(fixture("png"), taken);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().error_code(), "duplicate-alias");
  // Retrying cannot free a taken alias; only a refused hash is tried again.
  EXPECT_EQ(repo_->calls("create_alias"), 1u);
}

// A duplicate's alias step fails without an answer while the hash is still recorded: the
// alias may have been recorded, so it is never made a second time, and the drop queues its
// clean-up beside the duplicate's own file.
TEST_F(IngestPipelineTest, AnAliasStepThatFailsWhileTheHashIsRecordedIsNotRepeated) {
  Bytes png = fixture("png");
  auto first = ingest_bytes(png);
  ASSERT_TRUE(first.has_value()) << first.error().log_form();
  repo_->reset_calls();
  // Canceled says nothing about whether the alias was written, unlike a refusal, which is a
  // definite answer.
  repo_->fail("create_alias", RepoError(RepoError::Canceled{}));
  EXPECT_FALSE(ingest_bytes(png).has_value());
  repo_->clear_failure("create_alias");
  EXPECT_EQ(repo_->calls("create_alias"), 1u);
  std::vector<std::string> kinds;
  // A job is a JSON object whose first key names its kind.
  for (const auto& j : cleanup_jobs()) kinds.push_back(j.begin().key());
  // Sorted because the order in which the two jobs were queued is not part of the check.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"Alias", "Identifier"}));
  // The first upload must come through the second one's failure: its alias still leads to a hash
  // with an identifier.
  EXPECT_EQ(run(repo_->identifier(**run(repo_->hash(*first->alias())))).value().has_value(), true);
  std::move(*first).disarm();
}

// A recording of the hash that failed without an answer may have landed: the file goes
// only through the removal of the hash that names it, never by itself under a live record.
TEST_F(IngestPipelineTest, AHashRecordingWithoutAnAnswerRemovesTheFileOnlyWithTheHash) {
  repo_->fail("create_hash_with_timestamp", RepoError(PostgresError(PostgresError::DbTimeout{})));
  {
    // The block makes sure the result is gone before the calls and the queue are examined.
    auto s = ingest_bytes(fixture("png"));
    ASSERT_FALSE(s.has_value());
  }
  repo_->clear_failure("create_hash_with_timestamp");
  // Asked exactly once: this call decides whether a hash that may have been recorded goes away
  // together with its file.
  EXPECT_EQ(repo_->calls("cleanup_unnamed_hash"), 1u);
  // Nothing was recorded here, so the file is queued, for the identifier job to judge.
  std::vector<std::string> kinds;
  for (const auto& j : cleanup_jobs()) kinds.push_back(j.begin().key());
  EXPECT_EQ(kinds, (std::vector<std::string>{"Identifier"}));
}

TEST_F(IngestPipelineTest, TakenDeclaredAliasCleansUpTheNewHashAndFile) {
  Alias taken = Alias::from_existing("cat.png");
  // The name is taken but the content is new, so the hash is recorded before the alias is refused,
  // and there is more to undo than for a duplicate.
  ASSERT_TRUE(run(repo_->create_alias(taken, DeleteToken::generate(), ingest_test::some_hash(9))).has_value());
  repo_->reset_calls();
  {
    auto s = ingest_bytes(fixture("png"), taken);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().error_code(), "duplicate-alias");
  }
  std::vector<std::string> kinds;
  for (const auto& j : cleanup_jobs()) kinds.push_back(j.begin().key());
  // The new hash is removed in place and its file queued once, with the hash's records.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Identifier"}));
  EXPECT_EQ(repo_->calls("cleanup_unnamed_hash"), 1u);
}

TEST_F(IngestPipelineTest, PreprocessingAppliesToImagesOnly) {
  // The fixture is 64 pixels wide, so a recorded width of 16 shows that the step ran before the
  // details were taken.
  config_.media.preprocess_steps = config::PreprocessSteps::parse("thumbnail=16");
  auto img = ingest_bytes(fixture("png"));
  ASSERT_TRUE(img.has_value()) << img.error().log_form();
  auto id = run(repo_->identifier(**run(repo_->hash(*img->alias()))));
  auto d = run(repo_->details(**id));
  EXPECT_EQ((*d)->inner.width, 16);
  std::move(*img).disarm();

  auto video = ingest_bytes(fixture("mp4-h264-aac"));
  ASSERT_TRUE(video.has_value()) << video.error().log_form();
  auto vid = run(repo_->identifier(**run(repo_->hash(*video->alias()))));
  auto vd = run(repo_->details(**vid));
  // The same steps are still configured, yet the video keeps its width of 64.
  EXPECT_EQ((*vd)->inner.width, 64);
  std::move(*video).disarm();
}

TEST_F(IngestPipelineTest, RejectedPreprocessingChainStoresNothing) {
  // The chain is turned down during the ingest, before the save, so there is no file and no
  // clean-up job either.
  config_.media.preprocess_steps = config::PreprocessSteps::parse("explode=3");
  auto s = ingest_bytes(fixture("png"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_TRUE(cleanup_jobs().empty());
}

TEST_F(IngestPipelineTest, AbandonedIngestReleasesItsPermitAndLeavesNoUntrackedFile) {
  // Taken before the first round; each cut must bring the count back to exactly this value.
  const std::size_t permits = generate::process_semaphore().available_permits();
  Bytes jpeg = fixture("jpeg");
  // The limits reach from an immediate cut to one that may let the ingest finish. Which stage gets
  // hit depends on the machine, so the checks below hold for any stage.
  for (int ms : {0, 5, 20, 60, 150, 400}) {
    auto cut = run(with_timeout(ingest(tmp_dir_, repo_, *store_, *client_, chunks_of(jpeg), std::nullopt, config()),
                                std::chrono::milliseconds(ms)));
    // The outer value says the time limit was not reached, the inner one that the ingest
    // succeeded; only then is there a session to disarm.
    if (cut.has_value() && cut.value().has_value()) std::move(cut.value()).value().disarm();
    bool completed = cut.has_value() && cut.value().has_value();
    EXPECT_EQ(generate::process_semaphore().available_permits(), permits) << ms;
    // Whatever the cut left in the store is named by a queued clean-up job.
    std::size_t identifier_jobs = 0;
    // Adds 1 for each job that names a file and 0 for other kinds.
    for (const auto& j : cleanup_jobs()) identifier_jobs += j.contains("Identifier");
    // A completed upload keeps its file without a job, so the two counts need to match only for
    // the other outcomes.
    if (!completed) {
      // A save cut off while writing removes its file on the blocking pool: wait for it.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (stored_files() != identifier_jobs && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(stored_files(), identifier_jobs) << ms;
    }
    // The next round's cleanup_jobs() must not count this round's pushes.
    repo_->reset_calls();
    // Start each round from an empty store.
    for (const auto& e : std::filesystem::recursive_directory_iterator(scratch_.path() / "files"))
      if (e.is_regular_file()) std::filesystem::remove(e.path());
  }
}

}  // namespace
}  // namespace vex::ingest
