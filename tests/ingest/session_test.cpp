// The ingest session: alias steps and what each drop queues.
#include "ingest/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
      // The hash is removed in place and its file queued with it: a queued hash job would
      // remove the alias of another upload of the same content made before it ran.
      {true, false, true, {"Identifier"}},
      // The own alias names a hash that has no record here: the alias job removes the alias,
      // and the file, which no record names, goes by the identifier job (that keeps a file a
      // record names: the hash's, when it has one, goes after the alias).
      {true, true, true, {"Identifier", "Alias"}},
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
    EXPECT_EQ(repo_->calls("cleanup_unnamed_hash"), c.hash ? 1u : 0u);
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

// A failure without an answer may have recorded the alias: the session keeps it for its
// drop, whose alias job removes it if it was recorded (and finds nothing otherwise).
TEST_F(SessionTest, RepositoryFailureOfTheAliasStepLeavesHashAndFileToCleanUp) {
  auto body = [&]() -> boost::asio::awaitable<void> {
    Session s(repo_, "001/x");
    s.set_hash(some_hash());
    repo_->fail("create_alias", RepoError(RepoError::Canceled{}));
    auto r = co_await s.create_alias(some_hash(), InternalFormat::image(ImageFormat::Png));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(s.alias().has_value());
    repo_->clear_failure("create_alias");
  };
  run(body());
  // No alias names the hash: it is removed in place, the file queued with it.
  std::vector<std::string> kinds;
  for (const auto& job : cleanup_jobs()) kinds.push_back(job.begin().key());
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"Alias", "Identifier"}));
  EXPECT_EQ(repo_->calls("cleanup_unnamed_hash"), 1u);
}

// The same content uploaded twice at once: the upload that recorded the hash fails after the
// other one named the hash with its alias, or after a clean-up removed the hash and another
// upload recorded it again with its own file. The drop must keep the hash and every file
// that a hash record names; it removes its own file only once nothing names it.
TEST_F(SessionTest, DropKeepsAHashThatAnotherUploadNames) {
  struct Case {
    const char* name;
    bool others_alias;       // another upload's alias names the hash
    const char* record;      // the file the hash's record names at the drop
    bool own_alias;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"named by another alias", true, "001/x", false, {}},
      {"named by another alias and its own", true, "001/x", true, {"Alias"}},
      {"recorded again by another upload", false, "001/other", false, {"Identifier"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo_ = testing::MemRepo::make();
    const Hash h = some_hash();
    ASSERT_TRUE(run(repo_->create_hash(h, c.record)).value().has_value());
    if (c.others_alias)
      ASSERT_TRUE(run(repo_->create_alias(Alias::from_existing("other.png"), DeleteToken::generate(), h)).has_value());
    auto drop = [&]() -> boost::asio::awaitable<void> {
      Session s(repo_, "001/x");
      s.set_hash(h);
      if (c.own_alias) EXPECT_TRUE((co_await s.create_alias(h, InternalFormat::image(ImageFormat::Png))).has_value());
    };
    run(drop());
    std::vector<std::string> kinds;
    for (const auto& job : cleanup_jobs()) {
      kinds.push_back(job.begin().key());
      if (job.begin().key() == "Identifier") EXPECT_EQ(job["Identifier"]["identifier"], "001/x");
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(run(repo_->identifier(h)).value(), std::optional<repo::Identifier>(c.record));
  }
}

// A drop during an outage of the queue: the push is tried again until it lands.
TEST_F(SessionTest, DropRetriesAPushThatFails) {
  repo_->fail("push", RepoError(RepoError::Canceled{}));
  auto body = [&]() -> boost::asio::awaitable<void> {
    { Session s(repo_, "001/x"); }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 500 && repo_->calls("push") < 2; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_GE(repo_->calls("push"), 2u);
    repo_->clear_failure("push");
  };
  run(body());
  // The pop waits for the push that the next try makes.
  auto job = run(repo_->pop("cleanup", Uuid::new_v4()));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(json(job.value().second)["Identifier"]["identifier"], "001/x");
}

}  // namespace
}  // namespace vex::ingest
