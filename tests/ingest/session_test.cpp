// The ingest session: alias steps and what each drop queues.
#include "ingest/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "ingest_fixture.h"
#include "metrics/metrics.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"

namespace vex::ingest {
namespace {

using ingest_test::some_hash;
using nlohmann::json;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { metrics::set_recorder(registry_); }
  void TearDown() override { metrics::set_recorder(nullptr); }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return set_.block_on(std::move(op));
  }
  std::vector<json> cleanup_jobs() { return ingest_test::cleanup_jobs(set_, *repo_); }
  std::uint64_t ended(const char* completed) {
    for (const auto& s : registry_->snapshot())
      if (s.name == "vexilo.ingest.end" && s.labels == metrics::make_labels({{"completed", completed}}))
        return s.counter;
    return 0;
  }

  rt::LocalSet set_;
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::shared_ptr<testing::MemRepo> repo_ = testing::MemRepo::make();
};

TEST_F(SessionTest, DisarmReturnsTheTokenAndDropsSilently) {
  auto body = [&]() -> boost::asio::awaitable<void> {
    Session s(repo_, "001/a");
    s.set_hash(some_hash());
    EXPECT_TRUE((co_await s.create_alias(some_hash(), InternalFormat::image(ImageFormat::Png))).has_value());
    DeleteToken token = s.delete_token();
    auto stored = co_await repo_->delete_token(*s.alias());
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_TRUE(DeleteToken::ct_eq(**stored, token));
    DeleteToken out = std::move(s).disarm();
    EXPECT_TRUE(DeleteToken::ct_eq(out, token));
  };
  run(body());
  EXPECT_TRUE(cleanup_jobs().empty());
  EXPECT_EQ(ended("true"), 1u);
  EXPECT_EQ(ended("false"), 0u);
}

TEST_F(SessionTest, DropQueuesWhatIsStillSetInOrder) {
  Hash h = some_hash();
  Alias alias = Alias::generate(".png");
  struct Case {
    bool hash, alias, identifier;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {false, false, true, {"Identifier"}},
      // The hash is removed in place (it names no file here): a queued hash job would remove
      // the alias of another upload of the same content made before it ran.
      {true, false, true, {"Identifier"}},
      // The alias job removes the hash after the alias.
      {true, true, true, {"Alias", "Identifier"}},
      {false, true, false, {"Alias"}},
      {false, false, false, {}},
  };
  for (const auto& c : cases) {
    // Sessions are dropped on a thread that runs a task set, as in the service.
    auto body = [&]() -> boost::asio::awaitable<void> {
      Session s(repo_, "001/x");
      if (c.hash) s.set_hash(h);
      if (c.alias) EXPECT_TRUE((co_await s.add_existing_alias(h, Alias::generate(".png"))).has_value());
      if (!c.identifier) s.clear_identifier();
    };
    run(body());
    std::vector<std::string> kinds;
    for (const auto& job : cleanup_jobs()) {
      kinds.push_back(job.begin().key());
      if (job.begin().key() == "Identifier") EXPECT_EQ(job["Identifier"]["identifier"], "001/x");
      if (job.begin().key() == "Alias") EXPECT_TRUE(job["Alias"].contains("token"));
    }
    // One task per field, started hash first and identifier last: on one thread, with a
    // repository that answers at once, their pushes land in that order.
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(repo_->calls("cleanup_hash"), c.hash && !c.alias ? 1u : 0u);
    repo_->reset_calls();
  }
  EXPECT_EQ(ended("false"), 4u);
  EXPECT_EQ(ended("true"), 1u);
}

TEST_F(SessionTest, GeneratedAliasIsARandomUuidWithTheFormatsExtension) {
  Session s(repo_, "001/x");
  ASSERT_TRUE(run(s.create_alias(some_hash(), InternalFormat::video(VideoFormat::Mp4))).has_value());
  ASSERT_TRUE(s.alias().has_value());
  EXPECT_TRUE(std::regex_match(s.alias()->to_string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.mp4")));
  EXPECT_EQ(repo_->calls("create_alias"), 1u);
  std::move(s).disarm();
}

TEST_F(SessionTest, DeclaredAliasTakenIsDuplicateAliasAfterOneCall) {
  Alias taken = Alias::from_existing("cat.png");
  ASSERT_TRUE(run(repo_->create_alias(taken, DeleteToken::generate(), some_hash(2))).has_value());
  repo_->reset_calls();
  Session s(repo_, "001/x");
  auto r = run(s.add_existing_alias(some_hash(), taken));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code(), "duplicate-alias");
  EXPECT_EQ(r.error().status_code(), 400u);
  EXPECT_EQ(repo_->calls("create_alias"), 1u);
  EXPECT_FALSE(s.alias().has_value());
}

TEST_F(SessionTest, RepositoryFailureOfTheAliasStepLeavesHashAndFileToCleanUp) {
  auto body = [&]() -> boost::asio::awaitable<void> {
    Session s(repo_, "001/x");
    s.set_hash(some_hash());
    repo_->fail("create_alias", RepoError(RepoError::Canceled{}));
    auto r = co_await s.create_alias(some_hash(), InternalFormat::image(ImageFormat::Png));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(s.alias().has_value());
    repo_->clear_failure("create_alias");
  };
  run(body());
  // The hash is removed in place, the file queued.
  auto jobs = cleanup_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].begin().key(), "Identifier");
  EXPECT_EQ(repo_->calls("cleanup_hash"), 1u);
}

// The same content uploaded twice at once: the upload that recorded the hash fails after the
// other one named the hash with its alias. Its drop must not queue the hash job, which would
// remove that other, successful upload; unnamed by others, the hash is cleaned up as before.
TEST_F(SessionTest, DropKeepsAHashThatAnotherUploadNames) {
  const Hash h = some_hash();
  const Alias others = Alias::from_existing("other.png");
  ASSERT_TRUE(run(repo_->create_alias(others, DeleteToken::generate(), h)).has_value());
  auto drop = [&](bool with_own_alias) -> boost::asio::awaitable<void> {
    Session s(repo_, "001/x");
    s.set_hash(h);
    if (with_own_alias) EXPECT_TRUE((co_await s.create_alias(h, InternalFormat::image(ImageFormat::Png))).has_value());
  };
  for (bool with_own_alias : {false, true}) {
    SCOPED_TRACE(with_own_alias ? "own alias too" : "no own alias");
    run(drop(with_own_alias));
    std::vector<std::string> kinds;
    for (const auto& job : cleanup_jobs()) kinds.push_back(job.begin().key());
    std::sort(kinds.begin(), kinds.end());
    const std::vector<std::string> expected =
        with_own_alias ? std::vector<std::string>{"Alias", "Identifier"} : std::vector<std::string>{"Identifier"};
    EXPECT_EQ(kinds, expected);
    auto named = run(repo_->hash(others));
    ASSERT_TRUE(named.has_value() && named->has_value());
    repo_->reset_calls();
  }
}

}  // namespace
}  // namespace vex::ingest
