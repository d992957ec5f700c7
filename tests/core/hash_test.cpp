// Content hash: the 39-byte stored form, its three texts, the job-payload JSON and pages.
#include <cctype>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/hash.h"
#include "core/hex.h"

namespace vex {
namespace {

using json_read::Json;

// Checks that a content hash survives each of its encodings and that malformed input is refused
// with the expected error. Digests are built from a seed, byte i being seed + 37 * i modulo 256,
// so seed 1 starts 1, 38, 75 and results repeat exactly. The tests go from the stored bytes to the
// base64, slug and hex texts made from them, then to the job-payload JSON, which keeps more of the
// size, and end with the slugs a page derives from its hashes.
Hash::Digest digest_of(std::uint8_t seed) {
  Hash::Digest d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i * 37);
  return d;
}

const InternalFormat kPng = ImageFormat(ImageFormat::Png);

TEST(Hash, StoredFormLayout) {
  Hash h(digest_of(1), 0x0102030405, kPng);
  auto b = h.to_bytes();
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 32, h.digest().begin()));
  // The size is written big-endian in six bytes after the 32 digest bytes, so this five-byte value
  // gets a leading zero. The format code takes the last byte, at index 38.
  const std::uint8_t size_bytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_TRUE(std::equal(b.begin() + 32, b.begin() + 38, size_bytes));
  EXPECT_EQ(b[38], 7);  // PNG is 7, JPEG 5
  EXPECT_EQ(Hash(digest_of(1), 1, ImageFormat(ImageFormat::Jpeg)).to_bytes()[38], 5);
  EXPECT_EQ(Hash::from_ivec(b), h);
}

TEST(Hash, SizeKeepsLow48BitsInStoredFormsOnly) {
  // One bit above the 48 that six bytes can hold: the stored bytes, base64 and slug all come back
  // as 12345, while the payload JSON keeps the full number.
  const std::uint64_t big = (std::uint64_t(1) << 48) + 12345;
  Hash h(digest_of(2), big, kPng);
  Hash truncated(digest_of(2), 12345, kPng);
  EXPECT_EQ(Hash::from_ivec(h.to_bytes()), truncated);
  EXPECT_EQ(Hash::from_base64(h.to_base64()), truncated);
  EXPECT_EQ(Hash::from_slug(h.to_slug()), truncated);
  EXPECT_EQ(PayloadHash::deserialize(PayloadHash::serialize(h)).value(), h);
  EXPECT_EQ(PayloadHash::serialize(h)["size"].get<std::uint64_t>(), big);
}

TEST(Hash, RejectsBadStoredBytes) {
  auto b = Hash(digest_of(3), 9, kPng).to_bytes();
  // Format codes run from 0 to 10, so 11 is the first one refused; 127, 128 and 255 cover both
  // sides of the sign bit and the top of the byte.
  for (int code : {11, 127, 128, 255}) {
    auto bad = b;
    bad[38] = static_cast<std::uint8_t>(code);
    EXPECT_FALSE(Hash::from_ivec(bad)) << code;
  }
  std::vector<std::uint8_t> v(b.begin(), b.end());
  // The length must be exactly 39: one byte less fails here, and one byte more fails below even
  // though the first 39 are valid.
  EXPECT_FALSE(Hash::from_ivec(std::span(v).first(38)));
  v.push_back(0);
  EXPECT_FALSE(Hash::from_ivec(v));
}

TEST(Hash, TextFormsRoundTripEveryFormat) {
  for (std::uint8_t code = 0; code <= 10; ++code) {
    for (std::uint8_t seed : {0, 62, 251}) {
      // The largest size here, 251 * 1,000,003 = 251,000,753, is far below 2^48, so nothing is cut
      // and the hashes must compare equal after the round trip.
      Hash h(digest_of(seed), std::uint64_t(seed) * 1'000'003, InternalFormat::from_code(code).value());
      std::string std_text = h.to_base64(), slug = h.to_slug();
      // 39 bytes are 13 groups of three, each giving four characters: 52, with no padding needed.
      // The loop below indexes both texts up to 52, so a wrong length has to stop the test.
      ASSERT_EQ(std_text.size(), 52u);
      EXPECT_EQ(std_text.find('='), std::string::npos);
      ASSERT_EQ(slug.size(), 52u);
      // The slug differs exactly where the storage text has '+' or '/'.
      for (std::size_t i = 0; i < 52; ++i) {
        char expect = std_text[i] == '+' ? '-' : std_text[i] == '/' ? '_' : std_text[i];
        EXPECT_EQ(slug[i], expect);
      }
      EXPECT_EQ(Hash::from_base64(std_text), h);
      EXPECT_EQ(Hash::from_slug(slug), h);
      EXPECT_EQ(Hash::from_sql(std_text).value(), h);
      std::string hex = h.to_hex();
      EXPECT_EQ(hex.size(), 78u);
      // The last of the 39 hex pairs is the format code, in lower case: 7 gives "07" and 10 gives
      // "0a".
      EXPECT_EQ(hex.substr(76), code < 10 ? "0" + std::to_string(code) : "0a");
      // Each form is accepted in the other alphabet only when it uses no alphabet-specific
      // character.
      bool specific = std_text.find_first_of("+/") != std::string::npos;
      EXPECT_EQ(Hash::from_slug(std_text).has_value(), !specific);
      EXPECT_EQ(Hash::from_base64(slug).has_value(), !specific);
    }
  }
}

TEST(Hash, FromSqlErrors) {
  auto bad_utf8 = Hash::from_sql(std::string_view("\xff\xfe", 2));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), HashError::Kind::Utf8);

  auto b = Hash(digest_of(4), 1, kPng).to_bytes();
  b[38] = 12;
  std::string code12 = base64::encode(b);
  // The first text is well-formed base64 of 39 bytes whose format code is out of range; it gets
  // the same message as texts that fail to decode.
  for (const std::string& text : {code12, std::string("not base64"), std::string(""), Hash(digest_of(4), 1, kPng).to_slug() + "=="}) {
    auto r = Hash::from_sql(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "Invalid base64 hash");
  }
}

TEST(PayloadHash, WrittenFormAndLogForm) {
  Hash h(digest_of(5), 42, AnimationFormat(AnimationFormat::Gif));
  std::string hex = hex::encode(h.digest());
  EXPECT_EQ(PayloadHash::serialize(h).dump(),
            R"({"hash":")" + hex + R"(","size":42,"format":{"Animation":"gif"}})");
  EXPECT_EQ(h.log_form(), "Hash { hash: " + hex + ", format: Animation(Gif), size: 42 }");
  // Job payloads are kept with sorted keys; that form reads back the same.
  nlohmann::json sorted = PayloadHash::serialize(h);
  EXPECT_EQ(sorted.dump(), R"({"format":{"Animation":"gif"},"hash":")" + hex + R"(","size":42})");
  EXPECT_EQ(PayloadHash::deserialize(sorted).value(), h);
}

TEST(PayloadHash, Reading) {
  Hash h(digest_of(6), 77, VideoFormat(VideoFormat::Webm));
  std::string hex = hex::encode(h.digest());
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string fmt_json = R"({"Video":"Webm"})";
  // Accepted forms.
  for (const std::string& text : {
           R"({"format":)" + fmt_json + R"(,"hash":")" + hex + R"(","size":77})",
           R"({"hash":")" + upper + R"(","size":77,"format":)" + fmt_json + R"(,"extra":[1,2]})",
           R"([")" + hex + R"(",77,)" + fmt_json + "]",
       }) {
    auto r = PayloadHash::deserialize_text(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, h);
  }
  // The digest is 64 hex digits. Dropping two or adding two leaves whole bytes but the wrong
  // count, 31 or 33; adding one makes 65, reported as an odd count instead. For "zz" the bad
  // character is reported, not the short length. A repeated key is an error, although the last
  // value alone would be valid.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"hash":")" + hex.substr(2) + R"(","size":77,"format":)" + fmt_json + "}", "Invalid hash size"},
      {R"({"hash":")" + hex + "00" + R"(","size":77,"format":)" + fmt_json + "}", "Invalid hash size"},
      {R"({"hash":")" + hex + "0" + R"(","size":77,"format":)" + fmt_json + "}", "Odd number of digits"},
      {R"({"hash":"zz","size":77,"format":)" + fmt_json + "}", "Invalid character 'z' at position 0"},
      {R"({"hash":")" + hex + R"(","format":)" + fmt_json + "}", "missing field `size`"},
      {R"({"hash":")" + hex + R"(","size":1,"size":77,"format":)" + fmt_json + "}", "duplicate field `size`"},
      {R"("abc")", "invalid type: string \"abc\", expected struct PayloadHash"},
      {R"({"hash":")" + hex + R"(","size":-1,"format":)" + fmt_json + "}", "invalid value: integer `-1`, expected u64"},
      {R"([")" + hex + R"(",77])", "invalid length 2, expected struct PayloadHash with 3 elements"},
  };
  for (const auto& [text, message] : bad) {
    auto r = PayloadHash::deserialize_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(HashPage, Slugs) {
  Hash a(digest_of(7), 1, kPng), b(digest_of(8), 2, kPng);
  HashPage empty{10, {}, a, b};
  EXPECT_FALSE(empty.current_slug());
  EXPECT_EQ(empty.prev_slug(), a.to_slug());
  EXPECT_EQ(empty.next_slug(), b.to_slug());
  // The current slug is that of the first hash in the list, here b, whatever order the hashes were
  // made in; the empty page above has none but still links both ways.
  HashPage first{10, {b, a}, std::nullopt, std::nullopt};
  EXPECT_EQ(first.current_slug(), b.to_slug());
  EXPECT_FALSE(first.prev_slug());
  EXPECT_FALSE(first.next_slug());
}

}  // namespace
}  // namespace vex
