// The backgrounded-upload holder over the in-memory repository and the real file store, and
// the upload-wait metrics guard.
#include "backgrounded/backgrounded.h"

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "store/file_store/file_store.h"
#include "support/media/media_fixtures.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"

namespace vex::backgrounded {
namespace {

using Item = Result<Bytes, Error>;

// A finite in-memory upload body: it yields its items in order and then reports the end of the
// stream. An item may hold an error, so a test can break an upload after any number of good
// chunks.
struct ItemStream final : rivlet::Stream<Item> {
  explicit ItemStream(std::vector<Item> items) : items(std::move(items)) {}
  boost::asio::awaitable<std::optional<Item>> next() override {
    if (at == items.size()) co_return std::nullopt;
    // The item is moved out, so each one can be read only once; `at` has already advanced past it
    // for the next call.
    co_return std::move(items[at++]);
  }
  std::vector<Item> items;
  std::size_t at = 0;
};

ByteStream<Error> stream_of(std::vector<Item> items) { return std::make_unique<ItemStream>(std::move(items)); }

class BackgroundedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::set_recorder(registry_);
    // The store comes from an asynchronous build, so it has to be run to completion on `set_`
    // before a test body can use it.
    store_.emplace(set_.block_on(store::FileStore::build(dir_.path() / "files", repo_)).value());
  }
  void TearDown() override { metrics::set_recorder(nullptr); }

  // Runs the detached clean-up tasks; the kinds of the cleanup jobs they queued.
  std::vector<std::string> cleanup_kinds() {
    // Dropping a holder only starts clean-up tasks, so they must run before the pushes are
    // counted.
    set_.run();
    std::vector<std::string> out;
    // Taking one pop per recorded push keeps the loop from asking the queue for a job that was
    // never pushed.
    std::size_t n = repo_->calls("push");
    for (std::size_t i = 0; i < n; ++i) {
      auto job = set_.block_on(repo_->pop("cleanup", Uuid::new_v4()));
      // A job serializes to a JSON object whose first key names its kind, for example
      // "Identifier".
      if (job.has_value()) out.push_back(nlohmann::json(job->second).begin().key());
    }
    return out;
  }
  std::uint64_t counter(std::string_view name, const char* completed) {
    // Both the name and the "completed" label must match. A histogram answers with its number of
    // samples, any other kind with its counter, and a series that was never written reads as 0.
    for (const auto& s : registry_->snapshot())
      if (s.name == name && s.labels == metrics::make_labels({{"completed", completed}}))
        return s.kind == metrics::Kind::Histogram ? s.count : s.counter;
    return 0;
  }
  std::size_t stored_files() { return test_media::regular_files_under(dir_.path() / "files").size(); }

  rt::LocalSet set_;
  test_media::TempFolder dir_{"vexilo-backgrounded-test"};
  std::shared_ptr<testing::MemRepo> repo_ = testing::MemRepo::make();
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  // Optional because the store can be built only in SetUp. Being the last member it is destroyed
  // first, before the repository and the task set.
  std::optional<store::FileStore> store_;
};

TEST_F(BackgroundedTest, ProxyStoresTheRawBytesAndDisarmLeavesThemToTheJob) {
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::vector<Item> items;
    items.emplace_back(Bytes::copy_from(std::string_view("raw ")));
    items.emplace_back(Bytes::copy_from(std::string_view("bytes")));
    auto h = co_await Backgrounded::proxy(repo_, *store_, stream_of(std::move(items)));
    EXPECT_TRUE(h.has_value());
    // ASSERT_* would expand to a plain `return`, which a coroutine does not allow, so the check is
    // an EXPECT followed by co_return.
    if (!h.has_value()) co_return;
    EXPECT_TRUE(h->upload_id().has_value());
    EXPECT_TRUE(h->identifier().has_value());
    auto stored = co_await store_->to_bytes(*h->identifier(), std::nullopt, std::nullopt);
    EXPECT_EQ(std::move(stored).value().into_bytes().view(), "raw bytes");
    // After disarm the holder's end must trigger nothing: the test expects no cleanup job and no
    // claim afterwards.
    std::move(*h).disarm();
  };
  set_.block_on(body());
  EXPECT_TRUE(cleanup_kinds().empty());
  EXPECT_EQ(repo_->calls("claim"), 0u);
  EXPECT_EQ(counter("vexilo.background.upload", "true"), 1u);
}

TEST_F(BackgroundedTest, DroppedBeforeTheJobCleansUpFileAndRecord) {
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::vector<Item> items;
    items.emplace_back(Bytes::copy_from(std::string_view("x")));
    // `h` is never disarmed, so it is dropped armed when the coroutine ends, and that is what sets
    // off the clean-up checked below.
    auto h = co_await Backgrounded::proxy(repo_, *store_, stream_of(std::move(items)));
    EXPECT_TRUE(h.has_value());
  };
  set_.block_on(body());
  EXPECT_EQ(cleanup_kinds(), std::vector<std::string>{"Identifier"});
  EXPECT_EQ(repo_->calls("claim"), 1u);
  EXPECT_EQ(counter("vexilo.background.upload", "false"), 1u);
}

TEST_F(BackgroundedTest, FailedUploadRecordNeverReachesTheStore) {
  repo_->fail("create_upload", RepoError(RepoError::Canceled{}));
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::vector<Item> items;
    items.emplace_back(Bytes::copy_from(std::string_view("x")));
    auto h = co_await Backgrounded::proxy(repo_, *store_, stream_of(std::move(items)));
    EXPECT_FALSE(h.has_value());
  };
  set_.block_on(body());
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_TRUE(cleanup_kinds().empty());
  EXPECT_EQ(repo_->calls("claim"), 0u);
  // The wait is counted as completed although the call failed, so this label does not tell whether
  // an upload succeeded.
  EXPECT_EQ(counter("vexilo.background.upload", "true"), 1u);
}

TEST_F(BackgroundedTest, FailedStoreClaimsTheRecordOnly) {
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::vector<Item> items;
    items.emplace_back(Bytes::copy_from(std::string_view("x")));
    // One good chunk comes before the error, so the store fails in the middle of the body and not
    // on an empty one.
    items.emplace_back(Err(Error(LimitError())));
    auto h = co_await Backgrounded::proxy(repo_, *store_, stream_of(std::move(items)));
    EXPECT_FALSE(h.has_value());
    if (!h.has_value()) {
      EXPECT_EQ(h.error().root_cause().message(), LimitError().message());
    }
  };
  set_.block_on(body());
  EXPECT_TRUE(cleanup_kinds().empty());
  // The upload record existed and is claimed, but no identifier was handed out, so no cleanup job
  // follows and no partial file may remain.
  EXPECT_EQ(repo_->calls("claim"), 1u);
  EXPECT_EQ(stored_files(), 0u);
}

}  // namespace
}  // namespace vex::backgrounded
