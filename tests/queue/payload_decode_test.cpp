// Reading stored payloads: every encoded payload reads back equal, and the reader's rules
// for bare names, tagged objects, optional and unknown members and field values.
#include <gtest/gtest.h>

#include "queue/payload.h"

namespace vex::queue {
namespace {

using nlohmann::json;

// The same hash that the round-trip test builds by hand: 31 zero bytes, then 0xab, with size 5. It
// is spliced into larger JSON texts below, so it must stay one complete JSON object.
const char* kHash =
    R"({"format":{"Image":"png"},"hash":"00000000000000000000000000000000000000000000000000000000000000ab","size":5})";

// Equality is judged on the JSON: each payload is encoded, decoded and encoded again, and both
// encodings must match. A written member that the reader drops or alters shows up as a difference.
TEST(PayloadDecodeTest, EncodedPayloadsReadBackEqual) {
  Hash::Digest d{};
  d[31] = 0xab;
  Hash h(d, 5, InternalFormat::image(ImageFormat::Png));
  Alias alias = Alias::from_existing("cat.png");
  UploadId up{*Uuid::parse("5f0c6e2a-1b8e-4e59-9a77-0a4f7c35a0d1")};
  // Variant appears with and without its optional member, since the two decode along different
  // paths.
  std::vector<Cleanup> cleanups = {
      {Cleanup::Hash{h}}, {Cleanup::Identifier{"001/x"}},
      {Cleanup::Alias{alias, DeleteToken::from_existing("secret")}},
      {Cleanup::Variant{h, std::nullopt}}, {Cleanup::Variant{h, "thumbnail/256/webp"}},
      {Cleanup::AllVariants{}}, {Cleanup::OutdatedVariants{}}, {Cleanup::OutdatedProxies{}}};
  for (const auto& c : cleanups) {
    json encoded = c.serialize().value();
    auto back = Cleanup::deserialize(encoded);
    // The assertion has to come before the next line, which dereferences the result. The streamed
    // error() is evaluated only when the assertion fails, when there is an error to read.
    ASSERT_TRUE(back.has_value()) << encoded.dump() << ": " << back.error().message();
    EXPECT_EQ(back->serialize().value(), encoded);
  }
  std::vector<Process> processes = {
      {Process::Ingest{"001/raw", up, std::nullopt}}, {Process::Ingest{"001/raw", up, alias}},
      {Process::Generate{"jpeg", alias, "thumbnail/256/jpeg", {"-sample", "256x256>"}}}};
  for (const auto& p : processes) {
    json encoded = p.serialize().value();
    auto back = Process::deserialize(encoded);
    ASSERT_TRUE(back.has_value()) << encoded.dump() << ": " << back.error().message();
    EXPECT_EQ(back->serialize().value(), encoded);
  }
}

TEST(PayloadDecodeTest, TheReaderRules) {
  const std::string h = kHash;
  struct Case {
    std::string text;
    // Picks the reader: true for Cleanup, false for Process.
    bool cleanup;
    bool ok;
  };
  // A job without fields may be a bare name or a tag holding null, but not a tag holding {}. An
  // object must carry exactly one tag, and fields must come as an object, not an array. Unknown
  // members are ignored, while a missing required member or a wrong type is refused.
  const std::vector<Case> cases = {
      {R"("AllVariants")", true, true},
      {R"({"AllVariants":null})", true, true},
      {R"({"AllVariants":{}})", true, false},
      {R"("Hash")", true, false},
      {R"({"Hash":{"hash":)" + h + R"(},"Identifier":{"identifier":"x"}})", true, false},
      {R"({})", true, false},
      {R"(["AllVariants"])", true, false},
      {R"(5)", true, false},
      {R"(null)", true, false},
      {R"("Nope")", true, false},
      {R"({"Hash":[)" + h + "]}", true, false},
      {R"({"Variant":{"hash":)" + h + R"(,"variant":null}})", true, true},
      {R"({"Identifier":{"identifier":"x","extra":1}})", true, true},
      {R"({"Identifier":{}})", true, false},
      {R"({"Identifier":{"identifier":5}})", true, false},
      {R"({"Hash":{"hash":{"format":{"Image":"png"},"hash":"abcd","size":5}}})", true, false},
      {R"({"Alias":{"alias":"a.png","token":"not-a-uuid"}})", true, true},
      {R"({"Ingest":{"identifier":"x","upload_id":"5f0c6e2a-1b8e-4e59-9a77-0a4f7c35a0d1"}})", false, true},
      {R"({"Ingest":{"identifier":"x","upload_id":"nope","declared_alias":null}})", false, false},
      {R"({"Generate":{"process_args":[],"process_path":"p","source":"a.png","target_format":"jpg"}})", false, false},
      {R"({"Generate":{"process_args":[],"process_path":"p","source":"a.png","target_format":"jpeg"}})", false, true},
      {R"({"Generate":{"process_args":[1],"process_path":"p","source":"a.png","target_format":"png"}})", false, false},
      {R"({"Generate":{"process_args":"-x","process_path":"p","source":"a.png","target_format":"png"}})", false, false},
      {R"("Ingest")", false, false},
  };
  for (const auto& c : cases) {
    // Malformed text would throw here, so each row must be valid JSON; a refusal then comes from
    // the reader alone.
    json v = json::parse(c.text);
    bool ok = c.cleanup ? Cleanup::deserialize(v).has_value() : Process::deserialize(v).has_value();
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  // The table covers an explicit null; here the member is absent, and it also reads as no variant.
  auto variant = Cleanup::deserialize(json::parse(R"({"Variant":{"hash":)" + h + "}}")).value();
  EXPECT_FALSE(std::get<Cleanup::Variant>(variant.value).variant.has_value());
  // The token need not be a UUID, and its text is kept unchanged.
  auto token = Cleanup::deserialize(json::parse(R"({"Alias":{"alias":"a.png","token":"plain"}})")).value();
  EXPECT_EQ(std::get<Cleanup::Alias>(token.value).token.to_string(), "plain");
  auto unknown = Cleanup::deserialize(json::parse(R"("Nope")"));
  EXPECT_NE(unknown.error().message().find("unknown variant `Nope`"), std::string::npos)
      << unknown.error().message();
  // "abcd" is valid hex but gives two bytes where a digest has 32. Checking the message shows that
  // the length caused the refusal.
  auto size = Cleanup::deserialize(json::parse(
      R"({"Hash":{"hash":{"format":{"Image":"png"},"hash":"abcd","size":5}}})"));
  EXPECT_NE(size.error().message().find("Invalid hash size"), std::string::npos) << size.error().message();
}

}  // namespace
}  // namespace vex::queue
