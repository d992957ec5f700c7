// The walks over the previous major version's database, on a database written here.
#include <filesystem>

#include <gtest/gtest.h>

#include "repo/glisk/keys.h"
#include "repo/glisk/old_reads.h"
#include "support/block_on.h"
#include "support/repo_fixtures.h"

namespace fs = std::filesystem;

namespace vex::testing {
namespace {

namespace old = repo::glisk::old;
namespace kv = repo::kv;

// Runs the walks over the older trees against a real database that each test fills by hand. The
// fixture opens it in a directory of its own, and the tests insert raw keys and values, some of
// them malformed, then compare what the walks return. Counts and lists are awaited through
// block_on, while streams are first collected by drain().
class OldReads : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = fs::path(tmp && *tmp ? tmp : "/tmp") / ("glisk-old-" + Uuid::new_v4().to_string());
    auto db = kv::KvDb::open(dir_, 8 << 20);
    // A fatal failure here skips the test body, so tree() does not meet an empty db_; TearDown
    // still runs.
    ASSERT_TRUE(db.ok()) << db.error().display;
    db_.emplace(std::move(db.value()));
  }
  void TearDown() override {
    // The database is closed before its files are removed.
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  kv::KvTree tree(const char* name) { return db_->open_tree(name).value(); }

  fs::path dir_;
  std::optional<kv::KvDb> db_;
};

std::vector<std::string> drain(rivlet::BoxStream<old::OldResult<std::string>> s) {
  // The stream is passed as a parameter, not captured, so the coroutine's own frame owns it until
  // the last item.
  return block_on([](rivlet::BoxStream<old::OldResult<std::string>> s) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s->next()) out.push_back(item->value());
    co_return out;
  }(std::move(s)));
}

TEST_F(OldReads, CountAndStreamTheHashKeysInOrder) {
  kv::KvTree hashes = tree("vexilo-hashes-tree");
  // An empty tree counts 0, and its stream ends without an item.
  EXPECT_EQ(block_on(old::size(hashes)).value(), 0u);
  EXPECT_TRUE(drain(old::hashes(hashes)).empty());
  std::vector<std::string> keys;
  for (std::uint32_t n : {5u, 1u, 12u, 3u, 9u, 2u, 7u, 11u, 4u, 10u}) {
    keys.push_back(repo::glisk::hash_bytes(test_hash(n)));
    ASSERT_TRUE(hashes.insert(keys.back(), "unread").ok());
  }
  // Keys go in out of order, and the stream must give them in byte order, which is also how
  // std::sort compares strings.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(block_on(old::size(hashes)).value(), 10u);
  EXPECT_EQ(drain(old::hashes(hashes)), keys);  // more than the channel's 8
}

TEST_F(OldReads, AliasesAndVariantsOfAHashSkipWhatDoesNotDecode) {
  const std::string h = repo::glisk::hash_bytes(test_hash(1)), other = repo::glisk::hash_bytes(test_hash(2));
  kv::KvTree aliases = tree("vexilo-hash-aliases-tree");
  Alias kept = Alias::generate(".png");
  ASSERT_TRUE(aliases.insert(h + "a", repo::glisk::alias_bytes(kept)).ok());
  ASSERT_TRUE(aliases.insert(h + "b", "\xff\xfe").ok());  // forms no alias
  // Another hash's entry must stay out of the list.
  ASSERT_TRUE(aliases.insert(other + "a", repo::glisk::alias_bytes(Alias::generate(".gif"))).ok());
  EXPECT_EQ(block_on(old::aliases_for_hash(aliases, h)).value(), std::vector<Alias>{kept});
  // A hash without entries gives an empty list, not an error.
  EXPECT_TRUE(block_on(old::aliases_for_hash(aliases, repo::glisk::hash_bytes(test_hash(3)))).value().empty());

  kv::KvTree variants = tree("vexilo-hash-variant-identifiers-tree");
  // Of these five entries two survive. The byte after the hash is skipped whatever it is, so "x"
  // leaves an empty variant.
  ASSERT_TRUE(variants.insert(h, "no-variant").ok());             // no byte after the hash
  ASSERT_TRUE(variants.insert(h + "x", "empty-variant").ok());     // the separator alone: ""
  ASSERT_TRUE(variants.insert(h + "/thumb.png", "id-1").ok());
  ASSERT_TRUE(variants.insert(h + "/bad\xff", "id-2").ok());
  ASSERT_TRUE(variants.insert(h + "/no-id", "\xff").ok());
  using V = std::pair<std::string, std::string>;
  // Key order decides: "/" (0x2f) sorts before "x" (0x78), so the empty variant comes last.
  EXPECT_EQ(block_on(old::variants(variants, h)).value(),
            (std::vector<V>{{"thumb.png", "id-1"}, {"", "empty-variant"}}));
}

}  // namespace
}  // namespace vex::testing
