// ensure_details over the in-memory repository, the real file store and the real tools.
#include "ingest/ensure_details.h"

#include <gtest/gtest.h>

#include "ingest_fixture.h"

namespace vex::ingest {
namespace {

using ingest_test::some_hash;

// Checks that ensure_details answers from recorded details when there are some, and otherwise
// discovers them from the stored file and records them. The helpers link an alias to a hash and an
// identifier in the in-memory repository, with or without a file behind the identifier. Tests set
// the modes in config_ before calling ensure(), which passes on a copy of it. The repository's
// call counts and the media-tool counter show whether details were recorded or discovered, which
// the returned value alone would not tell.
class EnsureDetailsTest : public ingest_test::IngestTest {
 protected:
  // A stored PNG under a hash and an alias; details not recorded.
  Alias store_png() {
    auto id = run(store_->save_bytes(fixture("png"), MediaType::from_static("image/png")));
    // Throws because gtest's ASSERT macros need a function returning void.
    if (!id) throw std::runtime_error(id.error().message());
    identifier_ = *id;
    return link(*id);
  }
  // The seed alone sets the hash apart, so a test linking two identifiers must pass a different
  // one for the second.
  Alias link(const repo::Identifier& identifier, std::uint8_t seed = 1) {
    Hash h = some_hash(seed);
    EXPECT_TRUE(run(repo_->create_hash(h, identifier)).has_value());
    Alias alias = Alias::generate(".png");
    EXPECT_TRUE(run(repo_->create_alias(alias, DeleteToken::generate(), h)).has_value());
    return alias;
  }
  Result<Details, Error> ensure(const Alias& alias) {
    return run(ensure_details(tmp_dir_, repo_, *store_, config(), alias));
  }
  repo::Identifier identifier_;
};

TEST_F(EnsureDetailsTest, GeneratesRecordsAndThenReadsTheRecord) {
  Alias alias = store_png();
  auto first = ensure(alias);
  ASSERT_TRUE(first.has_value()) << first.error().log_form();
  EXPECT_EQ(first->inner.width, 64);
  EXPECT_EQ(first->inner.height, 48);
  EXPECT_EQ(first->media_type().to_string(), "image/png");
  EXPECT_EQ(repo_->calls("relate_details"), 1u);
  auto recorded = run(repo_->details(identifier_));
  ASSERT_TRUE(recorded.has_value() && recorded->has_value());
  EXPECT_EQ(**recorded, *first);

  auto second = ensure(alias);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // Still one: the second answer came from the record and was not written again.
  EXPECT_EQ(repo_->calls("relate_details"), 1u);
}

TEST_F(EnsureDetailsTest, RecordedDetailsWinOverModesAndNeverReadTheStore) {
  // The identifier names no stored file: a store read would fail.
  Alias alias = link("000/000/missing");
  // A 3 by 4 JPEG matches neither the alias's ".png" nor the 0 by 0 PNG of dummy mode, so an equal
  // result can only come from the record.
  Details d = Details::from_parts(InternalFormat::image(ImageFormat::Jpeg), 3, 4, std::nullopt);
  ASSERT_TRUE(run(repo_->relate_details("000/000/missing", d)).has_value());
  config_.server.read_only = true;
  config_.server.danger_dummy_mode = true;
  auto got = ensure(alias);
  ASSERT_TRUE(got.has_value()) << got.error().log_form();
  EXPECT_EQ(*got, d);
}

TEST_F(EnsureDetailsTest, UnknownAliasIsMissingAlias) {
  auto got = ensure(Alias::generate(".png"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().error_code(), "alias-not-found");
  EXPECT_EQ(got.error().status_code(), 404u);
}

TEST_F(EnsureDetailsTest, ReadOnlyWinsOverDummyMode) {
  // The file is really there, so the refusal comes from the mode and not from a failed read.
  Alias alias = store_png();
  config_.server.read_only = true;
  config_.server.danger_dummy_mode = true;
  auto got = ensure(alias);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().error_code(), "read-only");
  EXPECT_EQ(got.error().status_code(), 400u);
}

TEST_F(EnsureDetailsTest, DummyModeGivesFreshPngDetailsAndRecordsNothing) {
  // No file stands behind this identifier, so success also shows that dummy mode does not need
  // one.
  Alias alias = link("000/000/missing");
  config_.server.danger_dummy_mode = true;
  auto got = ensure(alias);
  ASSERT_TRUE(got.has_value()) << got.error().log_form();
  EXPECT_EQ(got->media_type().to_string(), "image/png");
  EXPECT_EQ(got->inner.width, 0);
  EXPECT_EQ(got->inner.height, 0);
  EXPECT_FALSE(got->inner.frames.has_value());
  EXPECT_EQ(repo_->calls("relate_details"), 0u);
  // Looks at the repository itself as well as the call count: the identifier must still have no
  // details.
  auto recorded = run(repo_->details("000/000/missing"));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_FALSE(recorded->has_value());
}

TEST_F(EnsureDetailsTest, MissingFileFailsWithTheStoreErrorAndRecordsNothing) {
  Alias alias = link("000/000/missing");
  auto got = ensure(alias);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().kind()->get_if<kind::Store>(), nullptr) << got.error().log_form();
  EXPECT_EQ(repo_->calls("relate_details"), 0u);
}

TEST_F(EnsureDetailsTest, FailedRecordFailsAndTheNextCallDiscoversAgain) {
  Alias alias = store_png();
  // Discovery succeeds here and only the recording fails; the call must report that instead of
  // returning details that were not kept.
  repo_->fail("relate_details", RepoError(RepoError::Canceled{}));
  auto got = ensure(alias);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().kind()->get_if<kind::Repo>(), nullptr);
  repo_->clear_failure("relate_details");
  // Discards the tool runs of the failed call, so the count below belongs to the second call
  // alone.
  counter_->take();
  ASSERT_TRUE(ensure(alias).has_value());
  EXPECT_FALSE(counter_->take().empty()) << "discovery ran again";
}

}  // namespace
}  // namespace vex::ingest
