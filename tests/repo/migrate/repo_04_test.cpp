// The previous-version reader over databases written by the fixture builder: opening, the
// health probe, and the decoding rules of its records, including the rows it must skip.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/hex.h"
#include "repo/glisk/kv.h"
#include "repo/migrate/log_capture.h"
#include "repo/repo_04/glisk_repo.h"
#include "support/block_on.h"
#include "support/block_on.h"
#include "support/media/media_fixtures.h"
#include "support/old_db.h"
#include "sync/runtime.h"

namespace vex::repo_04 {
namespace {

namespace fs = std::filesystem;
using testing::OldDb;
using testing::old_key;

template <class T>
T run(boost::asio::awaitable<T> op) {
  rt::LocalSet set;
  return set.block_on(std::move(op));
}

GliskRepo open_ok(const fs::path& p) {
  auto r = open(p);
  if (!r) throw std::runtime_error(r.error().message());
  if (!*r) throw std::runtime_error("no old database");
  return std::move(**r);
}

TEST(OldReader, AMissingFolderIsNoDatabaseAndAnEmptyOneIsAnEmptyDatabase) {
  test_media::TempFolder dir;
  auto none = open(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(dir.path() / kDirName));  // nothing created

  fs::create_directory(dir.path() / kDirName);
  GliskRepo repo = open_ok(dir.path());
  EXPECT_EQ(run(repo.size()).value(), 0u);
  auto first = run([](GliskRepo r) -> boost::asio::awaitable<bool> {
    auto s = r.hashes();
    co_return (co_await s->next()).has_value();
  }(repo));
  EXPECT_FALSE(first);
}

TEST(OldReader, TheHealthProbeStoresACounterFromZeroBigEndian) {
  test_media::TempFolder dir;
  { OldDb db(dir.path()); }
  {
    GliskRepo repo = open_ok(dir.path());
    ASSERT_TRUE(run(repo.health_check()).has_value());
    ASSERT_TRUE(run(repo.health_check()).has_value());
  }
  auto db = repo::kv::KvDb::open(dir.path() / kDirName, 8 << 20);
  ASSERT_TRUE(db.ok());
  auto tree = db.value().open_tree("vexilo-healthz-tree");
  auto value = tree.value().get("healthz");
  ASSERT_TRUE(value.ok() && value.value().has_value());
  EXPECT_EQ(*value.value(), std::string("\0\0\0\0\0\0\0\x01", 8));
}

TEST(OldReader, VariantsSkipEntriesWhoseKeyOrIdentifierDoesNotDecode) {
  test_media::TempFolder dir;
  const std::string key = old_key(9);
  {
    OldDb db(dir.path());
    db.variant(key, "thumb.png", "files/thumb", '\x7f');     // any separator byte
    db.variant(key, "", "files/empty");                      // hash key plus one byte: ""
    db.put("vexilo-hash-variant-identifiers-tree", key, "files/alone");  // the key alone
    db.variant(key, "bad-id.png", std::string("\xff", 1));   // identifier not UTF-8
    db.variant(key, std::string("\xfe", 1), "files/bad-variant");  // variant not UTF-8
    db.variant(old_key(10), "other.png", "files/other");     // another hash
  }
  GliskRepo repo = open_ok(dir.path());
  testing::ScopedMigrationLog log;
  auto variants = run(repo.variants(key));
  ASSERT_TRUE(variants.has_value());
  using V = std::vector<std::pair<std::string, std::string>>;
  V expected{{"", "files/empty"}, {"thumb.png", "files/thumb"}};
  EXPECT_EQ(*variants, expected);  // key order: "/" (0x2f) before 0x7f
  // The key's bytes (0x09 then "Z"s) are text already; bad bytes show as U+FFFD.
  std::vector<std::string> warnings;
  for (const auto& l : log->lines())
    if (l.rfind("WARN", 0) == 0) warnings.push_back(l);
  std::sort(warnings.begin(), warnings.end());
  std::vector<std::string> expected_warnings{"WARN Skipping a variant: " + key,
                                             "WARN Skipping a variant: " + key + "/\xEF\xBF\xBD",
                                             "WARN Skipping an identifier: \xEF\xBF\xBD"};
  std::sort(expected_warnings.begin(), expected_warnings.end());
  EXPECT_EQ(warnings, expected_warnings);
}

TEST(OldReader, DetailsRecordsOfEitherDateFormAndTheirFormats) {
  test_media::TempFolder dir;
  struct Case {
    std::string json;
    bool readable;            // false: the Details error
    std::optional<std::string> format;  // none: no details
  };
  const Case cases[] = {
      {R"({"width":8,"height":9,"frames":null,"content_type":"image/png","created_at":"2021-02-01T10:20:30Z"})", true, "Image(Png)"},
      {R"({"width":8,"height":9,"content_type":"image/png","created_at":[2021,32,10,20,30,0,0,0,0]})", true, "Image(Png)"},
      {R"({"width":8,"height":9,"frames":1,"content_type":"image/webp","created_at":"2021-02-01T10:20:30Z"})", true, "Animation(Webp)"},
      {R"({"width":8,"height":9,"content_type":"image/webp","created_at":"2021-02-01T10:20:30Z"})", true, "Image(Webp)"},
      {R"({"width":8,"height":9,"content_type":"text/plain","created_at":"2021-02-01T10:20:30Z"})", true, std::nullopt},
      {R"({"width":70000,"height":9,"content_type":"image/png","created_at":"2021-02-01T10:20:30Z"})", false, std::nullopt},
      {R"({"width":8,"height":9,"content_type":"image/png","created_at":[2021,32]})", false, std::nullopt},
  };
  {
    OldDb db(dir.path());
    for (std::size_t i = 0; i < std::size(cases); ++i) db.details("id" + std::to_string(i), cases[i].json);
  }
  GliskRepo repo = open_ok(dir.path());
  std::optional<DateTime> first_time;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto d = run(repo.details("id" + std::to_string(i)));
    ASSERT_EQ(d.has_value(), cases[i].readable) << cases[i].json;
    if (!d) {
      EXPECT_EQ(d.error().message(), "Invalid details json");
      continue;
    }
    ASSERT_EQ(d->has_value(), cases[i].format.has_value()) << cases[i].json;
    if (!*d) continue;
    EXPECT_EQ((*d)->internal_format().log_form(), *cases[i].format) << cases[i].json;
    EXPECT_EQ((*d)->media_type().essence(), (*d)->internal_format().media_type().essence());
    if (!first_time) first_time = (*d)->created_at();
    EXPECT_EQ((*d)->created_at(), *first_time) << cases[i].json;  // both date forms agree
  }
  EXPECT_FALSE(run(repo.details("absent")).value().has_value());
}

TEST(OldReader, IdentifiersMustBeTextAndTokensDecodeOrAreNone) {
  test_media::TempFolder dir;
  const std::string key = old_key(1);
  const Uuid raw = Uuid::new_v4();
  const Alias by_raw = Alias::from_existing("raw.png"), by_text = Alias::from_existing("text.png"),
              by_other = Alias::from_existing("other.png"), by_junk = Alias::from_existing("junk.png");
  {
    OldDb db(dir.path());
    db.hash(key, std::string("\xff\xfe", 2));
    db.motion(key, "files/motion");
    const auto raw_bytes = DeleteToken(UuidOrName(raw)).to_bytes();
    db.alias(key, by_raw, std::string(raw_bytes.begin(), raw_bytes.end()));
    db.alias(key, by_text, raw.to_string());
    db.alias(key, by_other, "some-old-token");
    db.alias(key, by_junk, std::string("\xff\x00\x01", 3));
  }
  GliskRepo repo = open_ok(dir.path());
  auto id = run(repo.identifier(key));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "Error reading string");
  EXPECT_EQ(run(repo.motion_identifier(key)).value(), std::optional<std::string>("files/motion"));
  EXPECT_EQ(run(repo.motion_identifier(old_key(2))).value(), std::nullopt);

  auto aliases = run(repo.aliases_for_hash(key));
  ASSERT_TRUE(aliases.has_value());
  EXPECT_EQ(aliases->size(), 4u);
  EXPECT_EQ(run(repo.delete_token(by_raw)).value(), std::optional<DeleteToken>(DeleteToken(UuidOrName(raw))));
  EXPECT_EQ(run(repo.delete_token(by_text)).value(), std::optional<DeleteToken>(DeleteToken(UuidOrName(raw))));
  EXPECT_EQ(run(repo.delete_token(by_other)).value(),
            std::optional<DeleteToken>(DeleteToken::from_existing("some-old-token")));
  EXPECT_EQ(run(repo.delete_token(by_junk)).value(), std::nullopt);
}

}  // namespace
}  // namespace vex::repo_04
