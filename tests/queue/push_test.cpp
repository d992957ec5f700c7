// Job payloads in their stored JSON text, and the pushes that queue them.
#include "queue/push.h"

#include <gtest/gtest.h>

#include "support/block_on.h"
#include "support/mem_repo.h"

namespace vex::queue {
namespace {

using nlohmann::json;

// The digest is zero except for its last byte, so its hex form is 62 zeros followed by "ab". With
// size 5 and the png format, this is the hash that the expected texts below spell out.
Hash a_hash() {
  Hash::Digest d{};
  d[31] = 0xab;
  return Hash(d, 5, InternalFormat::image(ImageFormat::Png));
}

// The comparison is on exact text, so key order counts: nlohmann's default object sorts its keys,
// which is why "declared_alias" comes before "identifier" whatever the order of the struct's
// fields.
TEST(PayloadTest, EveryVariantHasItsTaggedForm) {
  const std::string h =
      R"({"format":{"Image":"png"},"hash":"00000000000000000000000000000000000000000000000000000000000000ab","size":5})";
  Alias alias = Alias::from_existing("cat.png");
  DeleteToken token = DeleteToken::from_existing("secret");
  // A fixed id, unlike a generated one, lets the expected text be written out in full.
  UploadId up{*Uuid::parse("5f0c6e2a-1b8e-4e59-9a77-0a4f7c35a0d1")};
  struct Case {
    Result<json, DynError> encoded;
    std::string text;
  };
  // Two kinds of absence differ here: a Cleanup::Variant without a variant leaves the key out,
  // while an Ingest without a declared alias writes null. Payloads without fields are a bare
  // string, not an object.
  const std::vector<Case> cases = {
      {Cleanup{Cleanup::Hash{a_hash()}}.serialize(), R"({"Hash":{"hash":)" + h + "}}"},
      {Cleanup{Cleanup::Identifier{"001/x"}}.serialize(), R"({"Identifier":{"identifier":"001/x"}})"},
      {Cleanup{Cleanup::Alias{alias, token}}.serialize(), R"({"Alias":{"alias":"cat.png","token":"secret"}})"},
      {Cleanup{Cleanup::Variant{a_hash(), std::nullopt}}.serialize(), R"({"Variant":{"hash":)" + h + "}}"},
      {Cleanup{Cleanup::Variant{a_hash(), "x.png"}}.serialize(),
       R"({"Variant":{"hash":)" + h + R"(,"variant":"x.png"}})"},
      {Cleanup{Cleanup::AllVariants{}}.serialize(), R"("AllVariants")"},
      {Cleanup{Cleanup::OutdatedVariants{}}.serialize(), R"("OutdatedVariants")"},
      {Cleanup{Cleanup::OutdatedProxies{}}.serialize(), R"("OutdatedProxies")"},
      {Process{Process::Ingest{"001/raw", up, std::nullopt}}.serialize(),
       R"({"Ingest":{"declared_alias":null,"identifier":"001/raw","upload_id":"5f0c6e2a-1b8e-4e59-9a77-0a4f7c35a0d1"}})"},
      {Process{Process::Ingest{"001/raw", up, alias}}.serialize(),
       R"({"Ingest":{"declared_alias":"cat.png","identifier":"001/raw","upload_id":"5f0c6e2a-1b8e-4e59-9a77-0a4f7c35a0d1"}})"},
      {Process{Process::Generate{"webp", alias, "thumbnail/10/x.webp", {"-thumbnail", "10x10"}}}.serialize(),
       R"({"Generate":{"process_args":["-thumbnail","10x10"],"process_path":"thumbnail/10/x.webp","source":"cat.png","target_format":"webp"}})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.encoded.has_value());
    EXPECT_EQ(c.encoded.value().dump(), c.text);
  }
  // The byte 0xff never occurs in valid UTF-8, so this path has no JSON text; serialize must
  // return an error for it.
  auto bad = Process{Process::Generate{"png", alias, std::string("bad\xff"), {}}}.serialize();
  EXPECT_FALSE(bad.has_value());
}

TEST(PushTest, PushesLandOnTheirQueuesAndFailuresAreConverted) {
  auto repo = testing::MemRepo::make();
  EXPECT_TRUE(testing::block_on(queue_cleanup_identifier(repo, "001/x")).has_value());
  EXPECT_TRUE(testing::block_on(queue_ingest(repo, "001/raw", UploadId::generate(), std::nullopt)).has_value());
  auto cleanup = testing::block_on(repo->pop("cleanup", Uuid::new_v4()));
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_EQ(json(cleanup->second).dump(), R"({"Identifier":{"identifier":"001/x"}})");
  auto process = testing::block_on(repo->pop("process", Uuid::new_v4()));
  ASSERT_TRUE(process.has_value());
  // The upload id is random, so only the tag is compared.
  EXPECT_TRUE(json(process->second).contains("Ingest"));

  // Set only after both pushes above have succeeded, since it makes the next push fail.
  repo->fail("push", RepoError(RepoError::Canceled{}));
  auto failed = testing::block_on(queue_cleanup_hash(repo, a_hash()));
  ASSERT_FALSE(failed.has_value());
  // The caller gets the repository's error wrapped as kind::Repo; get_if gives null for another
  // kind.
  EXPECT_NE(failed.error().kind()->get_if<kind::Repo>(), nullptr);
}

}  // namespace
}  // namespace vex::queue
