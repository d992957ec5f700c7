// The byte layouts of the glisk repository, against golden bytes.
#include <gtest/gtest.h>

#include "repo/glisk/keys.h"
#include "support/repo_fixtures.h"

namespace vex::repo::glisk {
namespace {

using vex::testing::test_hash;

// Pins the byte layouts of keys and stored values to literal bytes, so that an encoder change
// which would make stored data unreadable fails here. Bytes pass through hex() wherever they are
// compared as digits or shown in a failure message. The tests build a key or value from a hash,
// id, time or alias, check its size and parts, and where a parser is at hand feed it the bytes
// back, whole and damaged. They share no state and can run in any order.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned matters: 0xff must give the indices 15 and 15, while a signed char would be -1 and
  // its shift a negative index.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(GliskKeys, CompositeKeysHaveTheirFixedLayouts) {
  Hash h = test_hash(7);
  const std::string hb = hash_bytes(h);
  ASSERT_EQ(hb.size(), 39u);

  // The separator stays when the variant is empty, so this key is 40 bytes long and differs from
  // the bare hash.
  EXPECT_EQ(variant_key(h, ""), hb + "/");
  EXPECT_EQ(variant_key(h, "thumbnail/64.webp"), hb + "/thumbnail/64.webp");

  // This key has no separator. It leads with the hash's length as 8 big-endian bytes, 0x27 = 39,
  // so an empty variant gives 8 + 39 = 47 bytes and whatever follows the counted hash is the
  // variant.
  std::string vak = variant_access_key(h, "");
  EXPECT_EQ(vak.size(), 47u);
  EXPECT_EQ(hex(vak.substr(0, 8)), "0000000000000027");
  EXPECT_EQ(vak.substr(8), hb);

  Uuid id = Uuid::new_v4();
  std::string jk = job_key("process", id);
  // 7 name bytes and 16 raw id bytes, with nothing between them.
  EXPECT_EQ(jk.size(), 23u);
  EXPECT_EQ(jk.substr(0, 7), "process");
  EXPECT_EQ(jk.substr(7), uuid_bytes(id));
  // Another queue's key starts with that queue's name; one queue's keys follow the ids.
  EXPECT_EQ(job_key("cleanup", id), "cleanup" + uuid_bytes(id));
  // The ids start with 0x00 and 0xff. std::string compares its chars as unsigned, so the raw bytes
  // sort as the ids do.
  const Uuid low = Uuid::parse("00000000-0000-4000-8000-000000000000").value();
  const Uuid high = Uuid::parse("ffffffff-ffff-4fff-bfff-ffffffffffff").value();
  EXPECT_LT(job_key("process", low), job_key("process", high));

  Alias a = Alias::from_existing("name.png");
  EXPECT_EQ(hash_alias_key(h, a), hb + "name.png");
  DateTime t = DateTime::from_unix(1, 2);
  EXPECT_EQ(access_value(t, "k"), timestamp_bytes(t) + "k");
}

TEST(GliskKeys, TimestampsAreBigEndianNanosecondsAndOrderFrom1970On) {
  EXPECT_EQ(hex(timestamp_bytes(DateTime::from_unix(0, 0))), std::string(32, '0'));
  // 1 s and 5 ns are 1,000,000,005 ns, which is 0x3b9aca05, padded on the left to 16 bytes.
  EXPECT_EQ(hex(timestamp_bytes(DateTime::from_unix(1, 5))), "0000000000000000000000003b9aca05");
  // An offset changes nothing: the instant is encoded.
  EXPECT_EQ(timestamp_bytes(DateTime::from_unix(1000, 7, 7200)), timestamp_bytes(DateTime::from_unix(1000, 7)));
  // Second -1 plus 999,999,999 ns is -1 ns. Its sign fills the leading byte with 0xff, which byte
  // order puts after the times from 1970 on.
  std::string before_epoch = timestamp_bytes(DateTime::from_unix(-1, 999'999'999));
  EXPECT_EQ(static_cast<unsigned char>(before_epoch[0]), 0xFF);
  EXPECT_GT(before_epoch, timestamp_bytes(DateTime::from_unix(4'000'000'000, 0)));  // sorts after later ones
  EXPECT_LT(timestamp_bytes(DateTime::from_unix(5, 1)), timestamp_bytes(DateTime::from_unix(5, 2)));

  // Seconds must come back rounded down with a nanosecond that is not negative: -1 ns is second -1
  // and 999,999,999, not 0 and -1. The last time is about -6.2e19 ns, which 64 bits cannot hold.
  for (DateTime t : {DateTime::from_unix(-1, 999'999'999), DateTime::from_unix(1'700'000'000, 123'456'789),
                     DateTime::from_unix(-62'000'000'000, 1)}) {
    auto back = parse_timestamp(timestamp_bytes(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->unix_seconds(), t.unix_seconds());
    EXPECT_EQ(back->nanosecond(), t.nanosecond());
  }
}

TEST(GliskKeys, OrderedHashKeysParseOnlyInTheirExactForm) {
  Hash h = test_hash(3);
  DateTime t = DateTime::from_unix(1'600'000'000, 42);
  std::string k = ordered_hash_key(t, h);
  // 16 timestamp bytes and 39 hash bytes.
  ASSERT_EQ(k.size(), 55u);
  auto parsed = parse_ordered_hash_key(k);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->hash, h);
  EXPECT_EQ(parsed->timestamp.nanosecond(), 42u);

  // The length stays 55 here, so it is the hash's last byte, a code for which 11 is not accepted,
  // that has to be refused.
  std::string bad_code = k;
  bad_code.back() = 11;
  // Year 10000 and later do not read back.
  std::string far = timestamp_bytes(DateTime::from_unix(253'402'300'800, 0)) + hash_bytes(h);
  // In turn: one byte short, one byte over, too short even for the timestamp, an unknown code, and
  // a time out of range.
  for (const std::string& b : {k.substr(0, 54), k + "x", k.substr(0, 15), bad_code, far}) {
    EXPECT_FALSE(parse_ordered_hash_key(b).has_value()) << hex(b);
  }
  // The last nanosecond of year 9999 still reads back; one more gives the refused time above.
  EXPECT_TRUE(parse_ordered_hash_key(timestamp_bytes(DateTime::from_unix(253'402'300'799, 999'999'999)) +
                                     hash_bytes(h)));
}

TEST(GliskKeys, VariantAccessKeysDecodeOrNameWhatIsWrong) {
  Hash h = test_hash(5);
  auto ok = parse_variant_access_key(variant_access_key(h, "blur/2.png"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->hash, h);
  EXPECT_EQ(ok->variant, "blur/2.png");
  auto empty = parse_variant_access_key(variant_access_key(h, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->variant, "");

  using K = VariantKeyError::Kind;
  std::string key = variant_access_key(h, "");
  // Byte 7 is the low byte of the big-endian length. 40 claims one byte more than the 39 present,
  // so the length is refused. 38 fits, but 38 bytes form no hash, so the hash is refused.
  std::string len40 = key, len38 = key;
  len40[7] = 40;
  len38[7] = 38;
  struct Case {
    std::string bytes;
    K kind;
    const char* message;
  };
  // Seven bytes cannot hold the length. Seven zeros and 0xff can, but claim 255 bytes with none
  // behind them. The 0xff after a whole hash is reached only as variant text.
  const Case cases[] = {
      {key.substr(0, 7), K::TooShort, "Bytes too short to be VariantAccessKey"},
      {len40, K::InvalidLength, "Prefix Length is longer than backing bytes"},
      {std::string(7, '\0') + "\xff", K::InvalidLength, "Prefix Length is longer than backing bytes"},
      {len38, K::InvalidHash, "Hash format is invalid"},
      {key + "\xff", K::Utf8, "Invalid utf8 in Variant"},
  };
  for (const Case& c : cases) {
    auto r = parse_variant_access_key(c.bytes);
    ASSERT_FALSE(r.has_value()) << hex(c.bytes);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(GliskKeys, JobStatesAndTimeOrderedJobIds) {
  Uuid w = Uuid::new_v4();
  std::string running = running_job_state(1'700'000'000, w);
  ASSERT_EQ(running.size(), 24u);
  // 1,700,000,000 is 0x6553f100; the claim's seconds take 8 bytes and the worker's id the other
  // 16.
  EXPECT_EQ(hex(running.substr(0, 8)), "000000006553f100");
  EXPECT_EQ(running.substr(8), uuid_bytes(w));
  EXPECT_EQ(job_claim_seconds(running), 1'700'000'000);
  // The seconds are signed, so a claim before 1970 reads back as it was.
  EXPECT_EQ(job_claim_seconds(running_job_state(-5, w)), -5);
  EXPECT_FALSE(job_claim_seconds(kPendingJob).has_value());
  EXPECT_FALSE(job_claim_seconds("12345678").has_value());  // at most 8 bytes: pending

  // The ids are one millisecond apart, so the time has to lead the bytes for the order to hold
  // whatever the rest of each id is.
  Uuid a = new_v7(1'700'000'000'000), b = new_v7(1'700'000'000'001);
  EXPECT_EQ(a.version(), 7u);
  EXPECT_LT(uuid_bytes(a), uuid_bytes(b));
}

// Values holding an alias or a token: what is written now, and what was stored before the
// mark, read back from their bytes. Keys keep the unmarked bytes.
TEST(GliskKeys, AliasAndTokenValuesReadBackAsTheyWereWritten) {
  using namespace std::string_literals;
  // These bytes are valid UTF-8 (0xce 0x84 is one character) but hold control bytes such as 0x19.
  // They must read as a UUID, so valid UTF-8 alone does not make a name.
  const std::string soak = "\x53\x77\x2c\x19\x24\x09\x40\xce\x84\x7c\x50\x36\x13\x40\x59\x4f"s;
  const std::string printable(16, 'A');
  // The raw bytes can contain a ".", so an extension must be looked for after the mark at offset
  // 16, not at the first dot.
  const std::string ends_in_dot = std::string(15, 'A') + ".";
  // Joined from two strings because "\xffB" would be read as one longer hex escape. A leading 0xff
  // is part of the UUID, not a mark.
  const std::string ff_first = "\xff"s + std::string(15, 'B');
  const std::string printable_uuid = "41414141-4141-4141-4141-414141414141";
  const std::string ff_first_uuid = "ff424242-4242-4242-4242-424242424242";
  struct Case {
    std::string stored;
    std::string text;  // the alias it reads as
    bool uuid;
    bool written;  // whether the alias is written with exactly these bytes today
  };
  const Case aliases[] = {
      // Written before the mark: a name, UUIDs the old reading tells apart, and one it cannot.
      {"AAAAAAAAAAAAAAAA.png", "AAAAAAAAAAAAAAAA.png", false, true},
      {soak + ".png", "53772c19-2409-40ce-847c-50361340594f.png", true, false},
      {ff_first + ".png", ff_first_uuid + ".png", true, false},
      {ff_first + ".", ff_first_uuid + ".", true, false},
      {ff_first + "..png", ff_first_uuid + "..png", true, false},
      {printable + ".png", "AAAAAAAAAAAAAAAA.png", false, true},
      // Marked UUIDs, with and without an extension, the last raw byte a ".".
      {printable + "\xff.png", printable_uuid + ".png", true, true},
      {soak + "\xff.png", "53772c19-2409-40ce-847c-50361340594f.png", true, true},
      {ends_in_dot + "\xff", "41414141-4141-4141-4141-41414141412e", true, true},
      {ends_in_dot + "\xff.", "41414141-4141-4141-4141-41414141412e.", true, true},
      {ff_first + "\xff.png", ff_first_uuid + ".png", true, true},
  };
  // What a value reads back as, and whether the text it reads as is written with its bytes.
  auto reads = [](const Case& c, auto parse, auto parse_text, auto write) {
    // A failed assertion leaves only this lambda; the caller's loop goes on with its next step.
    auto read = parse(c.stored);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_string(), c.text);
    EXPECT_EQ(read->id().is_uuid(), c.uuid);
    // Writing starts from the text, not from the value just read, so an unmarked UUID gives false:
    // today it is written with its mark.
    EXPECT_EQ(write(parse_text(c.text)) == c.stored, c.written) << hex(write(parse_text(c.text)));
  };
  for (const Case& c : aliases) {
    SCOPED_TRACE(hex(c.stored));
    reads(c, parse_alias_value, Alias::from_existing, alias_value);
    const Alias sent = Alias::from_existing(c.text);
    // The key is the alias's bytes as before: the value without its mark.
    std::string unmarked = c.stored;
    // Offset 16 is the mark, right after the raw bytes. Without it the UUID 41414141-... and the
    // name "AAAAAAAAAAAAAAAA" share one key, and only the stored value tells them apart.
    if (c.written && c.uuid) unmarked.erase(16, 1);
    EXPECT_EQ(alias_bytes(sent), unmarked);
  }

  // A token has no extension, so its mark is the last byte.
  const Case tokens[] = {
      {"my secret", "my secret", false, true},
      {soak, "53772c19-2409-40ce-847c-50361340594f", true, false},
      {ff_first, ff_first_uuid, true, false},
      {printable, "AAAAAAAAAAAAAAAA", false, true},
      {printable + "\xff", printable_uuid, true, true},
      {ff_first + "\xff", ff_first_uuid, true, true},
  };
  for (const Case& c : tokens) {
    SCOPED_TRACE(hex(c.stored));
    reads(c, parse_token_value, DeleteToken::from_existing, token_value);
  }
  // Bytes that form neither.
  EXPECT_FALSE(parse_token_value(printable + "\xff\xff"));
  // A mark counts only behind 16 raw bytes, and 0xff is not valid text either.
  EXPECT_FALSE(parse_token_value("\xff"s));
  // One byte short of a UUID, and not UTF-8.
  EXPECT_FALSE(parse_alias_value(std::string(15, '\xff')));
}

}  // namespace
}  // namespace vex::repo::glisk
