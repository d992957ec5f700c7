// The repository-to-repository copy over two in-memory repositories: what one hash carries,
// the progress and retry lines, the checks, and re-runs into a destination that refuses a
// second details record.
#include <gtest/gtest.h>

#include "repo/migrate/migrate_repo.h"
#include "repo/migrate/log_capture.h"
#include "support/block_on.h"
#include "support/mem_repo.h"
#include "support/repo_fixtures.h"

namespace vex::repo::migrate {
namespace {

using testing::MemRepo;
using testing::at_seconds;
using testing::block_on;
using testing::test_hash;

Details details_at(std::int64_t seconds, int width = 8) {
  DetailsInner inner;
  inner.width = static_cast<std::uint16_t>(width);
  inner.height = 8;
  inner.content_type = MediaType::parse("image/png").value();
  inner.created_at = HumanDate{at_seconds(seconds)};
  inner.format = InternalFormat(ImageFormat::Png);
  return Details(std::move(inner));
}

template <class T>
[[maybe_unused]] T ok(RepoResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().log_form();
  return std::move(r).value();
}
void ok(RepoResult<void> r) { EXPECT_TRUE(r.has_value()) << r.error().log_form(); }

// A source hash with every record: details, a motion file with details, an alias with a
// token and an access time, an alias without an access time, a variant with an access time
// and details, and one without either.
struct Seeded {
  Hash hash = test_hash(1);
  Alias with_token = Alias::from_existing("one.png");
  Alias without_token = Alias::generate(".png");
  DeleteToken token = DeleteToken::generate();
};

Seeded seed(const MemRepo& repo) {
  Seeded s;
  block_on([](const MemRepo& r, Seeded& s) -> boost::asio::awaitable<void> {
    (void)ok(co_await r.create_hash_with_timestamp(s.hash, "files/one", at_seconds(1000)));
    ok(co_await r.relate_details("files/one", details_at(1000)));
    ok(co_await r.relate_motion_identifier(s.hash, "files/motion"));
    ok(co_await r.relate_details("files/motion", details_at(2000)));
    (void)ok(co_await r.create_alias(s.with_token, s.token, s.hash));
    ok(co_await r.set_accessed_alias(s.with_token, at_seconds(3000)));
    (void)ok(co_await r.create_alias(s.without_token, DeleteToken::generate(), s.hash));
    (void)ok(co_await r.relate_variant_identifier(s.hash, "thumb.png", "files/thumb"));
    ok(co_await r.set_accessed_variant(s.hash, "thumb.png", at_seconds(4000)));
    ok(co_await r.relate_details("files/thumb", details_at(4000, 4)));
    (void)ok(co_await r.relate_variant_identifier(s.hash, "big.png", "files/big"));
    ok(co_await r.remove_variant_access(s.hash, "big.png"));
    ok(co_await r.set(kLastPathKey, Bytes::from_static("\x00\x01")));
    ok(co_await r.set(kNotFoundAliasKey, Bytes::from_static("nf.png")));
  }(repo, s));
  return s;
}

Result<void, Error> run(const std::shared_ptr<MemRepo>& from, const std::shared_ptr<MemRepo>& to) {
  return block_on(migrate_repo(from, to));
}

TEST(MigrateRepo, CopiesEveryRecordOfAHashAndOnlyTheLastPathSetting) {
  auto from = MemRepo::make(), to = MemRepo::make();
  Seeded s = seed(*from);
  testing::ScopedMigrationLog log;
  const DateTime before = DateTime::now_utc();
  ASSERT_TRUE(run(from, to).has_value());

  const auto& d = *to;
  EXPECT_EQ(ok(block_on(d.identifier(s.hash))), std::optional<Identifier>("files/one"));
  EXPECT_EQ(ok(block_on(d.details("files/one"))), std::optional<Details>(details_at(1000)));
  EXPECT_EQ(ok(block_on(d.details("files/motion"))), std::optional<Details>(details_at(2000)));
  EXPECT_EQ(ok(block_on(d.details("files/thumb"))), std::optional<Details>(details_at(4000, 4)));
  EXPECT_EQ(ok(block_on(d.details("files/big"))), std::nullopt);
  EXPECT_EQ(ok(block_on(d.motion_identifier(s.hash))), std::optional<Identifier>("files/motion"));
  auto page = ok(block_on(d.hashes_ordered(std::nullopt, 10)));
  ASSERT_EQ(page.hashes.size(), 1u);
  EXPECT_EQ(ok(block_on(d.bound(s.hash)))->timestamp, at_seconds(1000));  // the details' creation time

  EXPECT_EQ(ok(block_on(d.delete_token(s.with_token))), std::optional<DeleteToken>(s.token));
  EXPECT_EQ(ok(block_on(d.alias_accessed_at(s.with_token))), std::optional<DateTime>(at_seconds(3000)));
  EXPECT_EQ(ok(block_on(d.alias_accessed_at(s.without_token))), std::nullopt);

  EXPECT_EQ(ok(block_on(d.variant_identifier(s.hash, "thumb.png"))), std::optional<Identifier>("files/thumb"));
  EXPECT_EQ(ok(block_on(d.variant_accessed_at(s.hash, "thumb.png"))), std::optional<DateTime>(at_seconds(4000)));
  auto big = ok(block_on(d.variant_accessed_at(s.hash, "big.png")));
  ASSERT_TRUE(big.has_value());
  EXPECT_GE(big->unix_seconds(), before.unix_seconds());  // no access time in the source: the time of the copy

  EXPECT_EQ(ok(block_on(d.get(kLastPathKey))), std::optional<Bytes>(Bytes::from_static("\x00\x01")));
  EXPECT_EQ(ok(block_on(d.get(kNotFoundAliasKey))), std::nullopt);
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Running checks", "INFO Checks complete, migrating repo",
                                                     "INFO 1 hashes will be migrated",
                                                     "INFO Migration 100% complete - 1/1", "INFO Migration complete"}));
}

TEST(MigrateRepo, ProgressLinesSayTheShareDoneOncePerPercent) {
  struct Case {
    std::uint64_t total, steps;
    std::size_t lines;
    std::string first, last;
  };
  const Case cases[] = {
      {5, 5, 5, "Migration 20% complete - 1/5", "Migration 100% complete - 5/5"},
      {150, 150, 100, "Migration 1% complete - 2/150", "Migration 100% complete - 150/150"},
      {250, 250, 100, "Migration 1% complete - 3/250", "Migration 100% complete - 250/250"},
      // Hashes added after the count: nothing past 100 %.
      {5, 9, 5, "Migration 20% complete - 1/5", "Migration 100% complete - 5/5"},
      {0, 3, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.steps << " of " << c.total);
    MigrationProgress progress(c.total);
    std::vector<std::string> lines;
    for (std::uint64_t i = 0; i < c.steps; ++i)
      if (auto line = progress.step()) lines.push_back(*line);
    ASSERT_EQ(lines.size(), c.lines);
    if (lines.empty()) continue;
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines.back(), c.last);
  }
}

TEST(MigrateRepo, AnEmptySourceStillCopiesTheLastPath) {
  auto from = MemRepo::make(), to = MemRepo::make();
  ok(block_on(from->set(kLastPathKey, Bytes::from_static("\x00\x07"))));
  testing::ScopedMigrationLog log;
  ASSERT_TRUE(run(from, to).has_value());
  EXPECT_EQ(ok(block_on(to->get(kLastPathKey))), std::optional<Bytes>(Bytes::from_static("\x00\x07")));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Running checks", "INFO Checks complete, migrating repo",
                                                     "INFO 0 hashes will be migrated", "INFO Migration complete"}));
}

TEST(MigrateRepo, AHashThatAlwaysFailsIsRetriedTenTimesThenGivenUpAndFailsTheRun) {
  auto from = MemRepo::make(), to = MemRepo::make();
  Seeded s = seed(*from);
  (void)ok(block_on(from->create_hash(test_hash(2), "files/two")));
  to->fail("create_alias", RepoError(RepoError::Canceled{}));
  testing::ScopedMigrationLog log;
  auto migrated = run(from, to);  // the driver goes on with the other hashes, then fails
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().message(), "1 of 2 hashes were not migrated");

  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i)
    expected.push_back("WARN Failed to migrate hash " + s.hash.log_form() + ", retrying +" + std::to_string(i));
  std::vector<std::string> warnings;
  std::string error;
  for (const auto& l : log->lines()) {
    if (l.rfind("WARN", 0) == 0) warnings.push_back(l);
    if (l.rfind("ERROR", 0) == 0) error = l;
  }
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(error.rfind("ERROR Failed to migrate hash " + s.hash.log_form() + ", skipping\n", 0), 0u) << error;
  EXPECT_NE(error.find("Error in DB"), std::string::npos) << error;  // the error's debug text
  EXPECT_EQ(to->calls("create_alias"), 11u);
  // The other hash has no alias: it was copied.
  EXPECT_EQ(ok(block_on(to->identifier(test_hash(2)))), std::optional<Identifier>("files/two"));
  EXPECT_EQ(log->count_starting("INFO Migration complete"), 0u);
}

TEST(MigrateRepo, ARerunIntoADestinationThatRefusesSecondDetailsWritesTheRest) {
  auto from = MemRepo::make(), to = MemRepo::make();
  Seeded s = seed(*from);
  ASSERT_TRUE(run(from, to).has_value());
  // A destination like PostgreSQL: details for an identifier can be written once only.
  to->fail("relate_details", RepoError(RepoError::Canceled{}));
  const Alias later = Alias::from_existing("later.png");
  (void)ok(block_on(from->create_alias(later, DeleteToken::generate(), s.hash)));
  testing::ScopedMigrationLog log;
  ASSERT_TRUE(run(from, to).has_value());
  EXPECT_EQ(log->count_starting("ERROR"), 0u);
  EXPECT_EQ(log->count_starting("WARN"), 0u);
  EXPECT_EQ(ok(block_on(to->hash(later))), std::optional<Hash>(s.hash));
}

TEST(MigrateRepo, FailedChecksStopBeforeAnyHashIsRead) {
  auto from = MemRepo::make(), to = MemRepo::make();
  seed(*from);
  from->fail("health_check", RepoError(RepoError::Canceled{}));
  {
    testing::ScopedMigrationLog log;
    EXPECT_FALSE(run(from, to).has_value());
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Running checks", "WARN Old repo is not configured correctly"}));
    EXPECT_EQ(to->calls("health_check"), 0u);
    EXPECT_EQ(from->calls("size"), 0u);
  }
  from->clear_failure("health_check");
  to->fail("health_check", RepoError(RepoError::Canceled{}));
  {
    testing::ScopedMigrationLog log;
    EXPECT_FALSE(run(from, to).has_value());
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Running checks", "WARN New repo is not configured correctly"}));
  }
}

TEST(MigrateRepo, AFailureToWriteTheLastPathFailsTheRunAndKeepsTheCopiedHashes) {
  auto from = MemRepo::make(), to = MemRepo::make();
  Seeded s = seed(*from);
  to->fail("set", RepoError(RepoError::Canceled{}));
  testing::ScopedMigrationLog log;
  EXPECT_FALSE(run(from, to).has_value());
  EXPECT_EQ(log->count_starting("INFO Migration complete"), 0u);
  EXPECT_EQ(ok(block_on(to->identifier(s.hash))), std::optional<Identifier>("files/one"));
}

}  // namespace
}  // namespace vex::repo::migrate
