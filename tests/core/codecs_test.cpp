// The project's own codecs: base64 (both alphabets, strict), hex, UUID shapes, UTF-8 and
// media types.
#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/hex.h"
#include "core/mime.h"
#include "core/utf8.h"
#include "core/uuid.h"

namespace vex {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    // None of the expected texts contains a plus, slash, hyphen or underscore, so one text serves
    // both alphabets.
    for (auto a : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
      EXPECT_EQ(base64::encode(bytes_of(plain), a), text);
      auto back = base64::decode(text, a);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, bytes_of(plain));
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoCharacters) {
  // The 24 bits of these bytes split into the six-bit values 62, 63, 62, 63, exactly the two
  // values for which the alphabets have different characters.
  std::vector<std::uint8_t> b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64::encode(b, base64::Alphabet::Standard), "+/+/");
  EXPECT_EQ(base64::encode(b, base64::Alphabet::UrlSafe), "-_-_");
  EXPECT_FALSE(base64::decode("+/+/", base64::Alphabet::UrlSafe));
  EXPECT_FALSE(base64::decode("-_-_", base64::Alphabet::Standard));
}

TEST(Base64, RejectsNonCanonicalText) {
  // Each byte string may have one accepted spelling. In "Zg==" the g is 32, whose low four bits
  // are zero; the h of "Zh==" is 33 and sets one of those bits, which belong to no byte. A lenient
  // decoder would read both as "f".
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zh==",      // stray bits in the last character
      "Zm9=",      // stray bits with one pad
      "Zm9v\n",    // whitespace
      " Zm9v",     //
      "Zm=v",      // padding inside
      "====",      //
      "Zm9v====",  //
      "Z===",      //
      "Zm9v*A==",  // outside the alphabet
  };
  for (const char* t : bad) EXPECT_FALSE(base64::decode(t)) << t;
}

TEST(Base64, AgreesWithOpenSslOnRandomInput) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // Lengths 0 to 199 cover the three remainders modulo three, and so texts with no, one and two
  // pads.
  for (int n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    std::string ours = base64::encode(b);
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
    // which its return value leaves out. Four input bytes need 4 * 2 + 1 = 9 bytes of room, and
    // the resize cuts the result to 8.
    std::string theirs(4 * ((b.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), b.data(), static_cast<int>(b.size()));
    theirs.resize(static_cast<std::size_t>(len));
    ASSERT_EQ(ours, theirs);
    ASSERT_EQ(base64::decode(ours), b);
    ASSERT_EQ(base64::decode(base64::encode(b, base64::Alphabet::UrlSafe), base64::Alphabet::UrlSafe), b);
  }
}

TEST(Hex, EncodesLowerDecodesEitherCase) {
  std::vector<std::uint8_t> b = {0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(hex::encode(b), "00abcdff");
  EXPECT_EQ(*hex::decode("00ABcdFF"), b);
  EXPECT_TRUE(hex::decode("")->empty());

  // All three characters are valid digits, so the length alone must cause this error.
  auto odd = hex::decode("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "Odd number of digits");
  // Positions count from zero: the g after the 0 is at position 1.
  auto bad = hex::decode("0g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid character 'g' at position 1");
}

TEST(Uuid, AcceptsExactlyFourShapes) {
  const std::string canonical = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
  const char* accepted[] = {
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
      "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
      "a0eebc999c0b4ef8bb6d6bb9bd380a11",
      "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
      "urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380A11",
  };
  for (const char* t : accepted) {
    auto u = Uuid::parse(t);
    ASSERT_TRUE(u) << t;
    // Whatever shape was read, printing gives lowercase digits with hyphens and drops braces and
    // prefix.
    EXPECT_EQ(u->to_string(), canonical);
  }
  const char* refused[] = {
      "",
      "a0eebc999c0b4ef8bb6d6bb9bd380a1",                 // 31 digits
      "a0eebc999c0b4ef8bb6d6bb9bd380a111",               // 33 digits
      "{a0eebc999c0b4ef8bb6d6bb9bd380a11}",              // braced without hyphens
      "urn:uuid:a0eebc999c0b4ef8bb6d6bb9bd380a11",       // URN without hyphens
      "URN:UUID:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",   // prefix is lowercase only
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1g",            // not hex
      "a0eebc99-9c0b-4ef8-bb6d_6bb9bd380a11",            // wrong separator
      "a0eebc999-c0b-4ef8-bb6d-6bb9bd380a11",            // hyphen in the wrong place
      "(a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11)",
      " a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11 ",
  };
  for (const char* t : refused) EXPECT_FALSE(Uuid::parse(t)) << t;
}

TEST(Uuid, V4IsRandomWithVersionAndVariantBits) {
  Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  // Two equal values would need 122 random bits to agree, so this check does not fail by chance in
  // practice.
  EXPECT_NE(a, b);
  for (const Uuid& u : {a, b}) {
    EXPECT_EQ(u.version(), 4u);
    // The top two bits of byte 8 are the variant and must be binary 10; the mask removes the six
    // random bits below them.
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    EXPECT_EQ(Uuid::parse(u.to_string()).value(), u);
  }
}

TEST(Utf8, ValidatesAndReplacesMaximalSubparts) {
  // lossy is the text after replacement; for valid input it equals in.
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // One replacement stands for the longest run that could still begin a valid character. F0 9F 98
  // is such a run and gives one, while in E0 80 AF the 80 may not follow E0, so each of the three
  // bytes gives its own. The literal for the lone 80 is split in two because the hex escape would
  // otherwise take in the b.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\x80" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                       // overlong
      {"\xE0\x80\xAF", false, r + r + r},               // overlong, three bytes
      {"\xED\xA0\x80", false, r + r + r},               // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},       // above U+10FFFF
      {"\xF0\x9F\x98", false, r},                       // truncated: one replacement
      {"\xF0\x9F\x41", false, r + "A"},
      {"\xFF", false, r},
  };
  for (const Case& c : cases) {
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(utf8::is_valid(span), c.valid) << c.lossy;
    EXPECT_EQ(utf8::decode_lossy(span), c.lossy);
  }
  auto e = utf8::validate(std::string_view("ab\xC3"));
  ASSERT_TRUE(e);
  // The two letters are valid and C3 opens a two-byte character that the input cuts off. Such an
  // unfinished end is an error without an error length.
  EXPECT_EQ(e->valid_up_to(), 2u);
  EXPECT_FALSE(e->error_len());
}

TEST(MediaType, ParsesPartsAndWritesTextBack) {
  auto svg = MediaType::parse("image/svg+xml").value();
  EXPECT_EQ(svg.type(), "image");
  EXPECT_EQ(svg.subtype(), "svg");
  EXPECT_EQ(svg.suffix().value(), "xml");
  EXPECT_EQ(svg.to_string(), "image/svg+xml");

  // Type and subtype become lowercase and parameter names match in either case, but values keep
  // their case and quotes. Spacing around semicolons is evened out, so reading the printed text
  // again must give an equal value.
  auto p = MediaType::parse("Text/HTML ;charset=UTF-8;  q=\"a b\"").value();
  EXPECT_EQ(p.essence(), "text/html");
  EXPECT_EQ(p.param("CHARSET").value(), "UTF-8");
  EXPECT_EQ(p.to_string(), "text/html; charset=UTF-8; q=\"a b\"");
  EXPECT_EQ(MediaType::parse(p.to_string()).value(), p);

  // A semicolon with nothing after it, a parameter without a value and an unclosed quote make the
  // whole text fail; they are not dropped.
  for (const char* bad : {"", "image", "image/", "/png", "image/png;", "image/png; a", "image/p ng",
                          "image/png; a=\"x", "image png"}) {
    EXPECT_FALSE(MediaType::parse(bad)) << bad;
  }
}

// Every type the system's media-type list names must parse and print back (in lowercase:
// type and subtype are case-insensitive).
TEST(MediaType, RoundTripsSystemMimeTypes) {
  std::ifstream in("/etc/mime.types");
  if (!in) GTEST_SKIP() << "/etc/mime.types not present";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string type;
    // The stream extraction stops at white space, so file extensions listed after the type are
    // left out.
    fields >> type;
    auto m = MediaType::parse(type);
    ASSERT_TRUE(m) << type;
    std::string lower = type;
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(m->to_string(), lower);
    ++count;
  }
  // Without a lower bound, an empty or nearly empty list would pass with hardly a type checked.
  EXPECT_GT(count, 1000);
}

}  // namespace
}  // namespace vex
