// Byte-exact encodings: varints, IVec, META, counter, page states, snapshot bodies.
#include <zlib.h>

#include <random>
#include <gtest/gtest.h>

#include "core/crc32.h"
#include "core/meta.h"
#include "core/serialize.h"
#include "core/snapshot_body.h"

using namespace glisk;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Pins the stored byte formats by comparing serializer output with literal bytes and, in many
// cases, reading it back into an equal value. Buffers are sized beforehand by the matching size
// function, so `varint_bytes` also fails when `varint_size` and the writer disagree, since no
// space may remain. Varints underlie the later formats (IVec lengths, meta roots, pointer
// offsets), so a change to them moves expected bytes throughout. The CRC tests stand apart and
// compare with a known check value and with zlib.
Bytes varint_bytes(std::uint64_t v) {
  Bytes b(varint_size(v));
  Writer w(b);
  serialize_varint(v, w);
  EXPECT_EQ(w.remaining(), 0u);
  return b;
}
template <class T>
Bytes enc(const T& x) { return serialize_to_vec(x); }
}  // namespace

TEST(Varint, EncodesTheDocumentedForms) {
  struct Case { std::uint64_t v; Bytes bytes; };
  // Up to 240 the value is its own byte. From 241 to 2287 the excess over 240 is split: 500 leaves
  // 260 = 1 * 256 + 4, giving 0xF1 + 1 and 0x04. From 2288 to 67823, two bytes after 0xF9 hold the
  // value less 2288. Larger values are stored whole, low byte first, and the first byte tells how
  // many bytes follow: 67824 is 0x0108F0.
  const Case cases[] = {
      {0, {0x00}},
      {240, {0xF0}},
      {241, {0xF1, 0x01}},
      {500, {0xF2, 0x04}},
      {2287, {0xF8, 0xFF}},
      {2288, {0xF9, 0x00, 0x00}},
      {67823, {0xF9, 0xFF, 0xFF}},
      {67824, {0xFA, 0xF0, 0x08, 0x01}},
      {(1ULL << 24) - 1, {0xFA, 0xFF, 0xFF, 0xFF}},
      {1ULL << 24, {0xFB, 0x00, 0x00, 0x00, 0x01}},
      {1ULL << 32, {0xFC, 0, 0, 0, 0, 1}},
      {1ULL << 56, {0xFF, 0, 0, 0, 0, 0, 0, 0, 1}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varint_bytes(c.v), c.bytes) << c.v;
    Reader r(c.bytes);
    auto back = deserialize_varint(r);
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(*back, c.v);
    EXPECT_TRUE(r.empty());
  }
}

TEST(Varint, ReaderAcceptsLongFormsAndRejectsShortInput) {
  // 5 would fit in one byte, yet the three-byte form after 0xFA must still read as 5.
  Bytes long_form{0xFA, 0x05, 0x00, 0x00};
  Reader r(long_form);
  EXPECT_EQ(*deserialize_varint(r), 5u);
  // Each first byte promises more than follows: 0xF1 needs one byte, 0xF9 two, 0xFA three and 0xFF
  // eight.
  for (Bytes cut : {Bytes{}, Bytes{0xF1}, Bytes{0xF9, 0x00}, Bytes{0xFA, 0x05, 0x00}, Bytes{0xFF, 1, 2, 3}}) {
    Reader rc(cut);
    auto v = deserialize_varint(rc);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), "Read corrupted data at an unknown file offset backtrace ()");
  }
  // Every boundary value round-trips.
  for (std::uint64_t base : {240ULL, 2287ULL, 67823ULL, (1ULL << 24) - 1, (1ULL << 32) - 1, (1ULL << 40) - 1,
                             (1ULL << 48) - 1, (1ULL << 56) - 1}) {
    // Each pair straddles a change of length, such as 240 in one byte and 241 in two.
    for (std::uint64_t v : {base, base + 1}) {
      Bytes b = varint_bytes(v);
      Reader rr(b);
      EXPECT_EQ(*deserialize_varint(rr), v);
    }
  }
}

TEST(Serialize, IVecOptionalAndCounter) {
  Bytes empty_ivec(1);
  Writer w(empty_ivec);
  serialize_ivec(IVec(), w);
  EXPECT_EQ(empty_ivec, Bytes{0x00});

  // 22 bytes is the longest inline value, and reading back must choose the form by length again.
  for (std::size_t n : {22u, 23u}) {
    std::vector<std::uint8_t> raw(n, 'x');
    Bytes b(ivec_size(IVec::from_slice(raw)));
    Writer wi(b);
    serialize_ivec(IVec::from_slice(raw), wi);
    Reader r(b);
    auto back = deserialize_ivec(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->is_inline(), n == 22);
    EXPECT_EQ(back->size(), n);
  }
  // The prefix promises five bytes but two follow, so the read fails instead of returning a
  // shorter value.
  Bytes short_ivec{0x05, 0x61, 0x62};
  Reader rs(short_ivec);
  EXPECT_FALSE(deserialize_ivec(rs));

  // An optional number is stored as a varint one higher than its value, which leaves 0 free to
  // mean none.
  Bytes opt0{0x00}, opt1{0x01};
  Reader r0(opt0), r1(opt1);
  EXPECT_EQ(*deserialize_optional_u64(r0), std::nullopt);
  EXPECT_EQ(*deserialize_optional_u64(r1), std::optional<std::uint64_t>(0));
  // The pointer comes from a temporary that is gone after this line; the length of 0 means it must
  // not be read through.
  Reader re(Bytes{}.data(), 0);
  EXPECT_FALSE(deserialize_optional_u64(re));

  EXPECT_EQ(serialize_counter(300), (Bytes{0xF1, 0x3C}));
}

TEST(Serialize, MetaIsOrderedByNameWithoutCount) {
  Meta m;
  m.set_root(IVec::from_string("b"), 300);
  m.set_root(IVec::from_string("a"), 5);
  // Each pair is name length, name, root varint. "a" comes first although it was set last, and 300
  // leaves 60 over 240, hence 0xF1, 0x3C.
  EXPECT_EQ(m.serialize(), (Bytes{0x01, 'a', 0x05, 0x01, 'b', 0xF1, 0x3C}));
  EXPECT_EQ(m.serialize().size(), m.serialized_size());
  Bytes body = m.serialize();
  Reader r(body);
  EXPECT_EQ(*Meta::deserialize(r), m);

  Meta none;
  // With no count stored, the reader takes pairs until the input ends, so an empty body is a valid
  // empty Meta.
  EXPECT_TRUE(none.serialize().empty());
  Reader er(Bytes{}.data(), 0);
  EXPECT_TRUE(Meta::deserialize(er)->inner.empty());

  // Length prefix grows at 241 bytes; a cut pair fails the whole record.
  Meta big;
  big.set_root(IVec::from_slice(std::vector<std::uint8_t>(240, 'n')), 2);
  EXPECT_EQ(big.serialize()[0], 240);
  Meta bigger;
  bigger.set_root(IVec::from_slice(std::vector<std::uint8_t>(241, 'n')), 2);
  EXPECT_EQ(bigger.serialize()[0], 0xF1);
  Bytes cut{0x01, 'a'};
  Reader rc(cut);
  EXPECT_FALSE(Meta::deserialize(rc));
}

TEST(SnapshotBody, PageStatesAndPointersHaveTheDocumentedBytes) {
  // Eight fixed bytes for the first field, two for the pointer (tag and offset) and one for the
  // last field.
  EXPECT_EQ(enc(Frag{0, DiskPointer::inline_at(5), 0}).size(), 8u + 2 + 1);
  Bytes inl(disk_pointer_size(DiskPointer::inline_at(5)));
  Writer wi(inl);
  serialize_disk_pointer(DiskPointer::inline_at(5), wi);
  EXPECT_EQ(inl, (Bytes{0x00, 0x05}));
  Bytes blob(disk_pointer_size(DiskPointer::blob(300, 7)));
  Writer wb(blob);
  serialize_disk_pointer(DiskPointer::blob(300, 7), wb);
  // Tag 1, the offset 300 as a varint, then 7 in eight fixed bytes, low byte first. An inline
  // pointer has tag 0 and only the varint.
  EXPECT_EQ(blob, (Bytes{0x01, 0xF1, 0x3C, 0x07, 0, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(enc(PageState::free(0, DiskPointer::inline_at(0))), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The leading byte counts the frags, the base one included; 0 marks a free page, as above.
  EXPECT_EQ(enc(PageState::present(Frag{1, DiskPointer::inline_at(20), 100})),
            (Bytes{0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x14, 0x64}));

  Snapshot empty;
  // An empty page table adds no bytes, so page states start at the tenth byte of a body like this
  // one.
  EXPECT_EQ(empty.serialize(), Bytes(9, 0));
  Snapshot s;
  s.stable_lsn = 0;
  s.active_segment = 524288;
  s.pt = {PageState::present(Frag{1, DiskPointer::inline_at(20), 100}, {Frag{50, DiskPointer::blob(60, 61), 7}}),
          PageState::free(3, DiskPointer::inline_at(9))};
  Bytes body = s.serialize();
  EXPECT_EQ(body[0], 1);  // stable lsn 0 is stored as 1
  Reader r(body);
  EXPECT_EQ(*Snapshot::deserialize(r), s);

  Snapshot neg;
  neg.stable_lsn = -5;
  Bytes nb = neg.serialize();
  Reader nr(nb);
  EXPECT_EQ(Snapshot::deserialize(nr)->stable_lsn, std::optional<Lsn>(-5));
}

TEST(SnapshotBody, ShortBodiesFollowTheSequenceRule) {
  // First byte 3 announces two further frags, but only one is present: the state
  // has one further frag and the body ends there.
  PageState two = PageState::present(Frag{1, DiskPointer::inline_at(2), 3}, {Frag{4, DiskPointer::inline_at(5), 6}});
  Bytes b = enc(two);
  // The true count is 2: the base frag and one further frag.
  b[0] = 3;
  Bytes body(9, 0);
  body.insert(body.end(), b.begin(), b.end());
  Reader r(body);
  auto snap = Snapshot::deserialize(r);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->pt.size(), 1u);
  // Input that ends exactly between two frags closes the list without an error.
  EXPECT_EQ(snap->pt[0], two);

  // A partial second frag fails the whole body.
  Bytes partial = body;
  // Three bytes cannot fill even the eight-byte first field of a frag.
  partial.insert(partial.end(), {1, 2, 3});
  Reader rp(partial);
  EXPECT_FALSE(Snapshot::deserialize(rp));

  // Seven bytes are too few for the fixed start. The second body has nine bytes for it, then a
  // free state (0) with only two bytes of its eight-byte field.
  for (Bytes bad : {Bytes(7, 0), Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}}) {
    Reader rb(bad);
    EXPECT_FALSE(Snapshot::deserialize(rb));
  }
  Bytes tag2{0x02, 0x05};
  Reader rt(tag2);
  EXPECT_FALSE(deserialize_disk_pointer(rt));
}

TEST(SnapshotBody, WriterRefusesImpossibleStates) {
  // With the base frag these make 255, the most that the one-byte count can hold; one more must
  // abort, not wrap to 0.
  std::vector<Frag> frags(254, Frag{1, DiskPointer::inline_at(1), 2});
  EXPECT_EQ(enc(PageState::present(Frag{}, frags))[0], 0xFF);
  frags.push_back(frags.back());
  EXPECT_DEATH(enc(PageState::present(Frag{}, frags)), "should never have more than 255 frags");
  EXPECT_DEATH(enc(PageState::uninitialized()), "tried to serialize Uninitialized");
}

TEST(Crc, IncrementalAndMessageChecksum) {
  const char* text = "123456789";
  EXPECT_EQ(crc32(text, 9), 0xCBF43926u);
  EXPECT_EQ(Crc32().update(text, 4).update(text + 4, 5).finalize(), 0xCBF43926u);
  Bytes header{0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3};
  Bytes body{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  Bytes all = body;
  // The message checksum covers the body first, then the header without its first four bytes, and
  // is the complement of the plain CRC.
  all.insert(all.end(), header.begin() + 4, header.end());
  EXPECT_EQ(message_crc32(header, body), ~crc32(all));
  // A header of just four bytes adds nothing, leaving the complement of the body's CRC.
  EXPECT_EQ(message_crc32(Bytes{0, 0, 0, 0}, body), ~0xCBF43926u);
}

// Long ranges (folded a block at a time where the processor can) give zlib's CRC, whatever
// their length, alignment and the CRC they continue from.
TEST(Crc, LongRangesAgreeWithZlib) {
  std::mt19937_64 rng(3);
  Bytes data(5000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t len : {0, 1, 15, 16, 63, 64, 65, 79, 80, 127, 128, 129, 200, 1000, 4093, 4999}) {
    for (std::size_t start : {0, 1, 7}) {
      // Skips only 4999 bytes from 7, which would end at 5006.
      if (start + len > data.size()) continue;
      const std::uint8_t* p = data.data() + start;
      // The leading `::` selects zlib's function; the two-argument call below is the one under
      // test.
      auto expected = static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(len)));
      EXPECT_EQ(crc32(p, len), expected) << len << " bytes from " << start;
      // Continued from an earlier range.
      auto head = static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data.data(), 70));
      auto joined = static_cast<std::uint32_t>(::crc32(head, p, static_cast<uInt>(len)));
      EXPECT_EQ(Crc32().update(data.data(), 70).update(p, len).finalize(), joined) << len << " bytes from " << start;
    }
  }
}
