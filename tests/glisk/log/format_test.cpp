/*
 * Pins the log's on-disk layout: segment headers, message headers with their checksums, the notes
 * a run leaves in its segments, and the filler at a segment's end. Fixed byte strings and zlib
 * serve as outside references, while the other checks encode a value and decode it again. A
 * failure here means that existing databases may no longer read back, so the expected bytes must
 * not simply be adjusted to match new code.
 */
#include "log/format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>

#include "core/crc32.h"

namespace glisk {
namespace {

// Spaces may stand only between whole byte pairs, since two characters are taken at a time.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(SegmentHeaderFormat, GoldenBytesRoundTrip) {
  // The layout is a 4-byte checksum, the lsn and the stable lsn, little-endian. Each number is
  // stored as INT64_MAX minus itself, so 0 becomes ff..7f and 20 becomes eb ff..7f.
  struct Case {
    Lsn lsn, msl;
    const char* bytes;
  } cases[] = {
      {0, 0, "8a baa14b ffffffffffffff7f ffffffffffffff7f"},
      {524288, 20, "6d9b0980 fffff7ffffffff7f ebffffffffffff7f"},
  };
  for (auto& c : cases) {
    std::array<std::uint8_t, SEG_HEADER_LEN> out{};
    SegmentHeader::encode(c.lsn, c.msl, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), hex(c.bytes)) << c.lsn;
    auto h = SegmentHeader::decode(out);
    EXPECT_TRUE(h.ok);
    EXPECT_EQ(h.lsn, c.lsn);
    EXPECT_EQ(h.max_stable_lsn, c.msl);
  }
}

// The log's notes are BatchManifest messages of the existing layout, 8-byte body, whose
// body lies below their own lsn: a reader of batch manifests finds nothing to require.
TEST(LogNoteFormat, NotesAreManifestsBelowTheirOwnLsn) {
  // Segment 3 starts at lsn 12288 and its first message at 12308. A note takes 16 header bytes and
  // 8 of body, so the four start at offsets 20, 44, 68 and 92.
  constexpr std::uint64_t ss = 4096;
  std::vector<std::uint8_t> seg(ss, 0);
  const Lsn base = 3 * static_cast<Lsn>(ss);
  std::size_t at = SEG_HEADER_LEN;
  const Lsn values[] = {base + 20 - 1, 0, static_cast<Lsn>(ss), base + 20 - 2};
  std::vector<std::size_t> starts;
  for (Lsn v : values) {
    starts.push_back(at);
    at += write_log_note(std::span<std::uint8_t>(seg).subspan(at), SegmentNumber{3}, v);
  }
  EXPECT_EQ(starts[1] - starts[0], message_header_len(8, 3, BATCH_MANIFEST_PAGE_ID) + 8);
  EXPECT_EQ(seg[starts[0] + 4], static_cast<std::uint8_t>(MessageKind::BatchManifest));
  for (std::size_t i = 0; i < starts.size(); ++i) {
    auto h = MessageHeader::read_from(std::span<const std::uint8_t>(seg).subspan(starts[i]));
    ASSERT_TRUE(h.is_ok());
    EXPECT_EQ(h->first.kind, MessageKind::BatchManifest);
    EXPECT_EQ(h->first.pid, BATCH_MANIFEST_PAGE_ID);
    EXPECT_EQ(h->first.len, 8u);
    EXPECT_EQ(h->first.crc32, message_crc32(std::span<const std::uint8_t>(seg).subspan(starts[i], h->second),
                                           std::span<const std::uint8_t>(seg).subspan(starts[i] + h->second, 8)));
    EXPECT_EQ(static_cast<Lsn>(get_u64_le(seg.data() + starts[i] + h->second)), values[i]);
    // The value must lie below the note's own lsn, because a real batch's manifest names an lsn
    // above it.
    EXPECT_LT(values[i], base + static_cast<Lsn>(starts[i]));
  }
  // The use is read from the value alone: one below the note's lsn starts a run, two below marks
  // it unchecked, and a segment start such as 4096 names a freed segment. Seven below fits none of
  // these and counts as a batch.
  const Lsn first = base + 20;
  EXPECT_EQ(manifest_use(first, first - 1, ss), ManifestUse::RunStart);
  EXPECT_EQ(manifest_use(first, first - 2, ss), ManifestUse::RunUnchecked);
  EXPECT_EQ(manifest_use(first, static_cast<Lsn>(ss), ss), ManifestUse::FreedSegment);
  EXPECT_EQ(manifest_use(first, first + 40, ss), ManifestUse::Batch);  // a 0.34 batch's manifest
  EXPECT_EQ(manifest_use(first, first - 7, ss), ManifestUse::Batch);
  // A later segment's note naming where the run began.
  EXPECT_EQ(manifest_use(first + static_cast<Lsn>(ss), first, ss), ManifestUse::RunSegment);
}

TEST(LogNoteFormat, RunsOfSegmentsJoinWhereTheyTouch) {
  // Segments are 100 long here and a run is kept as its first and last segment start, both
  // inclusive. Adding 400 joins 300 and 500 because each is one segment away; adding 600 to 900
  // swallows 800 and touches both neighbours, leaving 300 to 1200.
  SegmentRuns runs(100);
  struct Step {
    Lsn first, last;
    std::vector<std::pair<Lsn, Lsn>> then;
  } steps[] = {{500, 500, {{500, 500}}},
               {300, 300, {{300, 300}, {500, 500}}},
               {400, 400, {{300, 500}}},
               {1000, 1200, {{300, 500}, {1000, 1200}}},
               {800, 800, {{300, 500}, {800, 800}, {1000, 1200}}},
               {1100, 1100, {{300, 500}, {800, 800}, {1000, 1200}}},
               {600, 900, {{300, 1200}}},
               {0, 0, {{0, 0}, {300, 1200}}}};
  for (const Step& s : steps) {
    runs.add(s.first, s.last);
    const std::vector<std::pair<Lsn, Lsn>> now(runs.runs().begin(), runs.runs().end());
    EXPECT_EQ(now, s.then) << s.first;
  }
  for (Lsn in : {0, 300, 700, 1200}) EXPECT_TRUE(runs.contains(in)) << in;
  for (Lsn out : {100, 200, 1300}) EXPECT_FALSE(runs.contains(out)) << out;
}

// A segment a run begins after its first names where the run began, then, when slots were
// taken over, every run of their segments; past a quarter of the segment, only that the run
// stopped accounting for them.
TEST(LogNoteFormat, ASegmentNamesTheRunsOfSegmentsTakenOverAfterTheRunsNote) {
  // Writes the notes for segment 8, then walks them message by message, each step being header
  // length plus body length, and returns what each one means to a reader.
  auto notes = [](std::uint64_t ss, const SegmentRuns& runs) {
    std::vector<std::uint8_t> seg(ss, 0);
    const Lsn base = 8 * static_cast<Lsn>(ss);
    const std::size_t len = write_segment_notes(std::span<std::uint8_t>(seg).subspan(SEG_HEADER_LEN), base, ss, 20, runs);
    std::vector<std::pair<ManifestUse, Lsn>> out;
    for (std::size_t at = SEG_HEADER_LEN; at < SEG_HEADER_LEN + len;) {
      auto h = MessageHeader::read_from(std::span<const std::uint8_t>(seg).subspan(at));
      EXPECT_TRUE(h.is_ok());
      if (!h) break;
      Lsn v = static_cast<Lsn>(get_u64_le(seg.data() + at + h->second));
      out.emplace_back(manifest_use(base + static_cast<Lsn>(at), v, ss), v);
      at += h->second + h->first.len;
    }
    return out;
  };
  using U = ManifestUse;
  const std::uint64_t ss = 4096;
  const Lsn s = static_cast<Lsn>(ss);
  SegmentRuns none(ss);
  // The run's first lsn, 20, is stored as 19. With no slots taken over this is the only note.
  EXPECT_EQ(notes(ss, none), (std::vector<std::pair<U, Lsn>>{{U::RunSegment, 19}}));
  SegmentRuns some(ss);
  some.add(0, 2 * s);
  some.add(5 * s);
  const Lsn first = 8 * s + static_cast<Lsn>(SEG_HEADER_LEN);
  // Each run of segments takes two notes, its first and its last start, so the single segment at 5
  // * s appears twice.
  EXPECT_EQ(notes(ss, some), (std::vector<std::pair<U, Lsn>>{{U::RunUnchecked, first - 2},
                                                             {U::RunSegment, 19},
                                                             {U::FreedSegment, 0},
                                                             {U::FreedSegment, 2 * s},
                                                             {U::FreedSegment, 5 * s},
                                                             {U::FreedSegment, 5 * s}}));
  SegmentRuns many(ss);
  // Even multiples never touch, so this makes 40 runs. Their 80 notes of 24 bytes need 1920 bytes,
  // above the quarter segment of 1024, and the list is left out whole.
  for (Lsn i = 0; i < 40; ++i) many.add(2 * i * s);
  EXPECT_EQ(notes(ss, many), (std::vector<std::pair<U, Lsn>>{{U::RunUnchecked, first - 2}, {U::RunSegment, 19}}));
}

TEST(SegmentHeaderFormat, ZerosAndEveryFlippedByteFailTheCheck) {
  std::array<std::uint8_t, SEG_HEADER_LEN> zero{};
  // Because numbers are stored inverted, zero bytes decode to INT64_MAX, and the checksum fails
  // too. A zeroed slot therefore cannot pass for the segment at lsn 0.
  auto z = SegmentHeader::decode(zero);
  EXPECT_FALSE(z.ok);
  EXPECT_EQ(z.lsn, INT64_MAX);
  EXPECT_EQ(z.max_stable_lsn, INT64_MAX);

  std::array<std::uint8_t, SEG_HEADER_LEN> good{};
  SegmentHeader::encode(3 << 20, 77, good);
  // The loop covers the checksum and both numbers, so no part of the header can change unnoticed.
  for (std::size_t i = 0; i < SEG_HEADER_LEN; ++i) {
    auto bad = good;
    bad[i] ^= 0x10;
    EXPECT_FALSE(SegmentHeader::decode(bad).ok) << "byte " << i;
  }
}

TEST(MessageFormat, CompletedFreeMessageGoldenBytes) {
  MessageHeader h;
  h.kind = MessageKind::Free;
  h.segment_number = {3};
  h.pid = 7;
  h.len = 0;
  auto bytes = h.to_bytes();
  // to_bytes() leaves the checksum to be filled in here, once the bytes it covers are final. After
  // those four bytes come kind 04, length 00, segment 03 and page 07.
  seal_message_crc(bytes, bytes.size());
  EXPECT_EQ(bytes, hex("d47190e4 04 00 03 07"));

  auto parsed = MessageHeader::read_from(bytes);
  ASSERT_TRUE(parsed.is_ok());
  EXPECT_EQ(parsed->second, 8u);
  EXPECT_EQ(parsed->first.crc32, 0xe49071d4u);
  EXPECT_EQ(parsed->first.kind, MessageKind::Free);
  EXPECT_EQ(parsed->first.segment_number.value, 3u);
  EXPECT_EQ(parsed->first.pid, 7u);
}

TEST(MessageFormat, HeaderLengthsFollowTheVarintSizes) {
  // A header is 4 checksum bytes, 1 kind byte and three varints. A varint takes one byte up to
  // 240, two from 241 and nine for 1 << 56, so the largest case is 5 + 27 = 32.
  struct Case {
    std::uint64_t len, seg;
    PageId pid;
    std::size_t expect;
  } cases[] = {
      {240, 0, 2, 8},
      {241, 0, 2, 9},
      {0, 0, CAP_PAGE_ID, 16},
      {1ull << 56, 1ull << 56, 1ull << 56, 32},
      {0, 0, BATCH_MANIFEST_PAGE_ID, 16},
  };
  for (auto& c : cases) {
    MessageHeader h;
    h.kind = MessageKind::InlineLink;
    h.len = c.len;
    h.segment_number = {c.seg};
    h.pid = c.pid;
    auto b = h.to_bytes();
    EXPECT_EQ(b.size(), c.expect);
    auto back = MessageHeader::read_from(b);
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(back->second, c.expect);
    EXPECT_EQ(back->first.len, c.len);
    EXPECT_EQ(back->first.pid, c.pid);
  }
  // One input ends after the kind and the other before it; a header cut short is an error, not a
  // read past the end.
  EXPECT_TRUE(MessageHeader::read_from(hex("00000000 04")).is_err());
  EXPECT_TRUE(MessageHeader::read_from(hex("00000000")).is_err());
}

TEST(MessageFormat, ChecksumCoversBodyAndHeaderFromByteFour) {
  MessageHeader h;
  h.kind = MessageKind::InlineNode;
  h.segment_number = {9};
  h.pid = 1234;
  h.len = 5;
  auto msg = h.to_bytes();
  std::size_t hl = msg.size();
  for (std::uint8_t b : {1, 2, 3, 4, 5}) msg.push_back(b);
  seal_message_crc(msg, hl);
  // zlib is the oracle for the IEEE polynomial.
  std::vector<std::uint8_t> covered(msg.begin() + static_cast<long>(hl), msg.end());
  // The body goes in first and the header after it, without the checksum's own four bytes. The
  // stored value is the bitwise complement of what zlib returns, so the two cannot be compared
  // directly.
  covered.insert(covered.end(), msg.begin() + 4, msg.begin() + static_cast<long>(hl));
  std::uint32_t z = static_cast<std::uint32_t>(::crc32(0, covered.data(), static_cast<uInt>(covered.size())));
  EXPECT_EQ(get_u32_le(msg.data()), ~z);

  auto check = [&](const std::vector<std::uint8_t>& m) {
    return get_u32_le(m.data()) == message_crc32(std::span(m).first(hl), std::span(m).subspan(hl));
  };
  ASSERT_TRUE(check(msg));
  for (std::size_t i = 4; i < msg.size(); ++i) {
    auto bad = msg;
    bad[i] ^= 1;
    EXPECT_FALSE(check(bad)) << "byte " << i;
  }
  // The kind byte is covered as well, so a message turned into Canceled needs its checksum sealed
  // again.
  auto canceled = msg;
  canceled[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
  EXPECT_FALSE(check(canceled));
}

TEST(MessageFormat, KindsAndLogKinds) {
  // Kind bytes from 14 up have no meaning of their own and read as Corrupted, so any byte from
  // disk maps to a known kind.
  EXPECT_EQ(message_kind_from_byte(14), MessageKind::Corrupted);
  EXPECT_EQ(message_kind_from_byte(255), MessageKind::Corrupted);
  EXPECT_EQ(message_kind_name(MessageKind::BatchBegin), "BatchBegin");
  EXPECT_EQ(message_kind_name(MessageKind::BatchEnd), "BatchEnd");
  const LogKind expect[] = {LogKind::Corrupted, LogKind::Skip,    LogKind::Skip,    LogKind::Skip,
                            LogKind::Free,      LogKind::Replace, LogKind::Replace, LogKind::Replace,
                            LogKind::Replace,   LogKind::Replace, LogKind::Link,    LogKind::Link,
                            LogKind::Skip,      LogKind::Skip};
  for (std::uint8_t b = 0; b < 14; ++b) EXPECT_EQ(log_kind_of(message_kind_from_byte(b)), expect[b]) << int(b);
}

TEST(MessageFormat, BlobThreshold) {
  // The limit is a quarter of the segment less 52 bytes, and a body of exactly that size stays
  // inline: 64 - 52 = 12 for 256-byte segments.
  EXPECT_FALSE(over_blob_threshold(524288 / 4 - 52, 524288));
  EXPECT_TRUE(over_blob_threshold(524288 / 4 - 51, 524288));
  EXPECT_FALSE(over_blob_threshold(12, 256));
  EXPECT_TRUE(over_blob_threshold(13, 256));
}

TEST(MessageFormat, SegmentTailIsCapOrZeros) {
  for (std::size_t n : {31u, 32u, 33u, 200u}) {
    std::vector<std::uint8_t> tail(n, 0xEE);
    // A tail under 32 bytes, the largest header size, is only zeroed.
    write_segment_tail(tail, {5});
    if (n < 32) {
      EXPECT_EQ(tail, std::vector<std::uint8_t>(n, 0));
      continue;
    }
    auto h = MessageHeader::read_from(tail);
    ASSERT_TRUE(h.is_ok());
    EXPECT_EQ(h->first.kind, MessageKind::Cap);
    EXPECT_EQ(h->first.pid, CAP_PAGE_ID);
    // The length is the tail less 32 although this header takes 16 bytes. With a tail of 200 the
    // message covers 16 + 168 = 184 bytes, and the last 16 are zeros outside its checksum.
    EXPECT_EQ(h->first.len, n - 32);
    std::size_t hl = h->second;
    EXPECT_EQ(h->first.crc32, message_crc32(std::span(tail).first(hl), std::span(tail).subspan(hl, n - 32)));
    for (std::size_t i = hl; i < n; ++i) ASSERT_EQ(tail[i], 0);
  }
}

}  // namespace
}  // namespace glisk
