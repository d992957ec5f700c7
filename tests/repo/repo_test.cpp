// The provided operations of the repository interface and the all-hashes stream, checked
// over the in-memory repository (whose call counts show what they asked for).
#include "repo/repo.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/block_on.h"
#include "support/mem_repo.h"
#include "support/repo_fixtures.h"

namespace vex::testing {
namespace {

// Each test gets a new fixture object and so a new repository, with no hashes and no calls carried
// over from another test.
class ProvidedOps : public ::testing::Test {
 protected:
  // n hashes, the i-th created at second 1000 + i; returned newest first.
  std::vector<Hash> fill(int n) {
    // Inserting at the front gives the vector the order in which pages list hashes. The creation
    // times all differ, so time alone settles that order: fill(3) returns hashes 2, 1, 0, created
    // at seconds 1002, 1001, 1000.
    std::vector<Hash> newest_first;
    for (int i = 0; i < n; ++i) {
      Hash h = test_hash(static_cast<std::uint32_t>(i));
      // The outer value tells that the repository worked, the inner one that the hash was new.
      // Filling the same repository twice would trip this check, because the numbering starts at 0
      // each time.
      EXPECT_TRUE(block_on(repo_->create_hash_with_timestamp(h, "id-" + std::to_string(i),
                                                             at_seconds(1000 + i)))
                      .value()
                      .has_value());
      newest_first.insert(newest_first.begin(), h);
    }
    // The creations above must not show up in the call counts that the tests compare.
    repo_->reset_calls();
    return newest_first;
  }

  std::shared_ptr<MemRepo> repo_ = MemRepo::make();
};

TEST_F(ProvidedOps, SlugsThatNameNoHashGiveTheFirstPage) {
  std::vector<Hash> all = fill(5);
  // The middle hash is the basis of the malformed slugs, so one that was wrongly accepted as this
  // hash would start its page at all[2] and not at all[0].
  Hash stored = all[2];
  auto bytes39 = stored.to_bytes();
  std::vector<std::uint8_t> b38(bytes39.begin(), bytes39.end() - 1);
  std::vector<std::uint8_t> b40(bytes39.begin(), bytes39.end());
  b40.push_back(0);
  // The length stays right in this one and only the last byte differs, so a check of the length
  // alone would not catch it.
  std::vector<std::uint8_t> code11(bytes39.begin(), bytes39.end());
  code11.back() = 11;
  auto slug_of = [](const std::vector<std::uint8_t>& b) {
    return base64::encode(b, base64::Alphabet::UrlSafe);
  };
  // A storage text with '+' or '/' is not in the slug form.
  std::string storage_text;
  // Searching an empty string finds nothing, so the body runs at least once and stops at the first
  // test hash whose text has one of the two characters.
  for (std::uint32_t n = 0; storage_text.find_first_of("+/") == std::string::npos; ++n) {
    storage_text = test_hash(n).to_base64();
  }

  const std::optional<std::string> slugs[] = {
      std::nullopt, std::string(""), std::string("not a slug!"), storage_text,
      slug_of(b38), slug_of(b40),    slug_of(code11),
      test_hash(77).to_slug(),  // well formed, not stored
  };
  for (const auto& slug : slugs) {
    SCOPED_TRACE(slug.value_or("<none>"));
    // A bad slug is not an error: the outer result still holds a value, and the page is the one
    // given for no slug at all.
    HashPage page = block_on(repo_->hash_page(slug, 2)).value();
    EXPECT_EQ(page.hashes, (std::vector<Hash>{all[0], all[1]}));
    EXPECT_FALSE(page.prev.has_value());
  }

  // The counterpart with a good slug: the page begins at the named hash itself. With two hashes to
  // a page, the page before it begins at all[0], which is what prev holds.
  HashPage from_slug = block_on(repo_->hash_page(stored.to_slug(), 2)).value();
  EXPECT_EQ(from_slug.hashes, (std::vector<Hash>{all[2], all[3]}));
  EXPECT_EQ(from_slug.prev, all[0]);
}

TEST_F(ProvidedOps, FailingBoundFailsThePageWithoutReadingIt) {
  std::vector<Hash> all = fill(3);
  // A slug has to be turned into a position through bound before any page can be read, so failing
  // that call stops the request at its first step.
  repo_->fail("bound", RepoError(RepoError::Canceled{}));
  auto page = block_on(repo_->hash_page(all[1].to_slug(), 10));
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().is<RepoError::Canceled>());
  EXPECT_EQ(repo_->calls("hashes_ordered"), 0u);
  // Without a slug, bound is not asked at all.
  EXPECT_TRUE(block_on(repo_->hash_page(std::nullopt, 10)).has_value());
}

TEST_F(ProvidedOps, HashesStreamReadsPagesOfOneHundredLazily) {
  struct Case {
    int stored;
    // An empty repository still costs one request. Exactly 100 hashes need no second request to
    // learn that there are no more, while 250 are read as 100, 100 and 50.
    std::size_t page_requests;
  };
  for (Case c : {Case{0, 1}, Case{100, 1}, Case{101, 2}, Case{250, 3}}) {
    SCOPED_TRACE(c.stored);
    // A new repository for each case, since fill would otherwise create hashes that the case
    // before had already stored.
    repo_ = MemRepo::make();
    std::vector<Hash> all = fill(c.stored);
    EXPECT_EQ(collect(repo::hashes(repo_)), all);
    EXPECT_EQ(repo_->calls("hashes_ordered"), c.page_requests);
  }

  // Nothing is asked before the consumer asks. (The stream is dropped inside the coroutine:
  // a running producer must be dropped while its executor still runs.)
  repo_ = MemRepo::make();
  fill(150);
  block_on([&]() -> boost::asio::awaitable<void> {
    auto stream = repo::hashes(repo_);
    EXPECT_EQ(repo_->calls("hashes_ordered"), 0u);
    // With 150 stored, the hundredth item empties the first page. Only asking for item 101 would
    // cause the second request.
    for (int i = 0; i < 100; ++i) (void)co_await stream->next();
    EXPECT_EQ(repo_->calls("hashes_ordered"), 1u);
  }());
}

TEST_F(ProvidedOps, FailingPageEndsTheStreamAfterOneErrorItem) {
  fill(150);
  auto stream = repo::hashes(repo_);
  auto outcome = block_on([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    int ok = 0;
    while (auto item = co_await stream->next()) {
      if (item->has_value()) {
        // The first page has no starting hash and does not use bound. The failure is set while its
        // last item is in hand, so it strikes when the next page looks up where to begin.
        if (++ok == 100) repo_->fail("bound", RepoError(RepoError::Canceled{}));
      } else {
        seen.push_back(std::string(item->error().error_code()));
      }
    }
    // The count is added after the loop has ended, so it also shows that no good item followed the
    // error.
    seen.push_back("ok=" + std::to_string(ok));
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"panic", "ok=100"}));
}

TEST_F(ProvidedOps, HashesStreamStartsAgainWhenTheNextPageHashIsGone) {
  std::vector<Hash> all = fill(101);
  auto stream = repo::hashes(repo_);
  auto items = block_on([&]() -> boost::asio::awaitable<std::vector<Hash>> {
    std::vector<Hash> out;
    while (auto item = co_await stream->next()) {
      // The first dereference takes the item out of the optional, the second takes the hash out of
      // its result.
      out.push_back(**item);
      // The hash that starts the second page goes away before that page is asked for.
      if (out.size() == 100) (void)co_await repo_->cleanup_hash(all[100]);
      // Keeps a stream that starts over again and again from hanging the test.
      if (out.size() > 300) break;
    }
    co_return out;
  }());
  // The first page gave 100 hashes. Its successor was gone, so the stream fell back to the first
  // page and gave the remaining 100 once more, then ended.
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items[100], all[0]);  // from the newest again
  EXPECT_EQ(items[199], all[99]);
}

TEST_F(ProvidedOps, AliasLookupsStopAtAnUnknownAlias) {
  Hash h = test_hash(5);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "orig-id")).value().has_value());
  Alias a1 = Alias::generate(".png"), a2 = Alias::generate(".png");
  ASSERT_TRUE(block_on(repo_->create_alias(a1, DeleteToken::generate(), h)).value().has_value());
  ASSERT_TRUE(block_on(repo_->create_alias(a2, DeleteToken::generate(), h)).value().has_value());
  repo_->reset_calls();

  Alias unknown = Alias::generate(".png");
  EXPECT_FALSE(block_on(repo_->identifier_from_alias(unknown)).value().has_value());
  EXPECT_TRUE(block_on(repo_->aliases_from_alias(unknown)).value().empty());
  // Both operations resolve the alias to a hash first. With no hash found, the second lookup must
  // not be made.
  EXPECT_EQ(repo_->calls("identifier"), 0u);
  EXPECT_EQ(repo_->calls("aliases_for_hash"), 0u);

  EXPECT_EQ(block_on(repo_->identifier_from_alias(a2)).value(), "orig-id");
  EXPECT_EQ(block_on(repo_->aliases_from_alias(a2)).value(), (std::vector<Alias>{a1, a2}));

  // Unlike an unknown alias, which gives a good result with nothing in it, a failing lookup has to
  // come out as an error. This one setting serves both calls below.
  repo_->fail("hash", RepoError(RepoError::AlreadyClaimed{}));
  EXPECT_FALSE(block_on(repo_->identifier_from_alias(a1)).has_value());
  EXPECT_FALSE(block_on(repo_->aliases_from_alias(a1)).has_value());
}

TEST_F(ProvidedOps, CurrentTimeOperationsUseNowInUtc) {
  const auto before = DateTime::now_utc();
  Hash h = test_hash(6);
  ASSERT_TRUE(block_on(repo_->create_hash(h, "id")).value().has_value());
  // This alias is never created in the repository, yet its access time is recorded and read back
  // below.
  Alias a = Alias::generate(".webp");
  ASSERT_TRUE(block_on(repo_->accessed_alias(a)).has_value());
  ASSERT_TRUE(block_on(repo_->accessed_variant(h, "thumbnail/8.webp")).has_value());
  const auto after = DateTime::now_utc();

  // The bounds are inclusive because the clock may give the same reading twice.
  auto within = [&](const DateTime& t) {
    EXPECT_EQ(t.offset_seconds(), 0);
    EXPECT_LE(before.to_sys_time(), t.to_sys_time());
    EXPECT_LE(t.to_sys_time(), after.to_sys_time());
  };
  within(block_on(repo_->bound(h)).value()->timestamp);
  within(*block_on(repo_->alias_accessed_at(a)).value());
  within(*block_on(repo_->variant_accessed_at(h, "thumbnail/8.webp")).value());
  // A second create keeps the first record.
  EXPECT_FALSE(block_on(repo_->create_hash(h, "other")).value().has_value());
}

}  // namespace
}  // namespace vex::testing
