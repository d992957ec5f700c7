/*
 * Builds one-segment logs in memory, reads single messages back through read_message and checks
 * how each outcome is classified. Damaged or unfinished messages come back as an ok result whose
 * kind says so, while a failed read or file open comes back as an error. The blob test also writes
 * blob files through the fixture's config, so the reader finds them in the same fake file system.
 * Offsets outside a segment's message area abort the process.
 */
#include "log/reader.h"

#include <gtest/gtest.h>

#include "log/blob_io.h"
#include "support/log_builder.h"
#include "support/log_env.h"

namespace glisk {
namespace {

constexpr std::uint64_t SS = 256;

// config is initialized from fs, so fs must stay declared first.
struct Fixture {
  test::FaultFs fs;
  LogConfig config = test::open_log_config(fs, SS);
};

Result<LogRead> read_at(const std::vector<std::uint8_t>& seg, LogOffset lid, std::uint64_t segno, const LogConfig& c) {
  // The copy starts at file offset 0 and the builder puts lsn 0 there, so in these tests a
  // message's lsn is also its offset.
  return read_message(SegmentCopy(seg, 0), lid, SegmentNumber{segno}, c);
}

TEST(ReadMessage, OutcomesOfStoredBytes) {
  Fixture f;
  test::LogBuilder b(SS);
  b.segment(0, 0, -1);
  Lsn node = b.node(2, 10);
  Lsn canceled = b.canceled(3, 6);
  Lsn open = b.message(MessageKind::InlineLink, 4, {1, 2, 3}, /*valid=*/false);
  // Intact apart from its segment number: it carries 7 while the reads below expect 0.
  Lsn stale = b.message(MessageKind::InlineNode, 5, {9}, true, /*segment_number=*/7);
  Lsn manifest = b.manifest(1234);
  Lsn dangling = b.blob(MessageKind::BlobNode, 6, 999);
  Lsn zeros = b.next_lsn();
  auto seg = b.bytes();
  // total counts header and body: the node has 8 + 10 = 18 bytes, the canceled message 8 + 6 = 14.
  // Corrupted reports 0.
  struct Case {
    const char* name;
    Lsn lsn;
    LogRead::Kind kind;
    std::uint32_t total;
  } cases[] = {
      {"inline", node, LogRead::Kind::Inline, 18},
      {"canceled", canceled, LogRead::Kind::Canceled, 14},
      {"never completed", open, LogRead::Kind::Corrupted, 0},
      {"leftover of an earlier use", stale, LogRead::Kind::Corrupted, 0},
      {"manifest", manifest, LogRead::Kind::BatchManifest, 24},
      {"dangling blob", dangling, LogRead::Kind::DanglingBlob, 16},
      {"zeros", zeros, LogRead::Kind::Corrupted, 0},
  };
  for (auto& c : cases) {
    auto r = read_at(seg, static_cast<LogOffset>(c.lsn), 0, f.config);
    ASSERT_TRUE(r.is_ok()) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->total, c.total) << c.name;
  }
  EXPECT_EQ(read_at(seg, manifest, 0, f.config)->manifest_lsn, 1234);
  // Every byte the checksum covers is checked.
  for (std::size_t i = node + 4; i < static_cast<std::size_t>(node) + 18; ++i) {
    // The first 4 bytes hold the checksum itself, so the loop covers offsets 4 to 17 of the
    // 18-byte message. A fresh copy keeps it to one flipped bit per read.
    auto bad = seg;
    bad[i] ^= 0x40;
    auto r = read_at(bad, node, 0, f.config);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->kind, LogRead::Kind::Corrupted) << "byte " << i;
  }
}

TEST(ReadMessage, SegmentEdges) {
  Fixture f;
  // A message whose body reaches exactly the segment end, starting 32 bytes before it.
  test::LogBuilder b(SS);
  b.segment(0, 0, -1);
  while (b.next_lsn() + 12 <= static_cast<Lsn>(SS - 32)) b.node(2);
  // Messages of 12 bytes from offset 20 bring next_lsn to 224, so left is 32 and the body 24 bytes
  // after an 8-byte header.
  std::size_t left = SS - b.next_lsn();
  std::vector<std::uint8_t> body(left - 8);
  Lsn last = b.message(MessageKind::InlineNode, 2, body);
  auto seg = b.bytes();
  auto r = read_at(seg, last, 0, f.config);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->kind, LogRead::Kind::Inline);
  // One byte longer than the segment allows.
  auto longer = seg;
  // The length goes from 24 to 25, which would end the message at 257 in a 256-byte segment.
  longer[last + 5] += 1;
  EXPECT_EQ(read_at(longer, last, 0, f.config)->kind, LogRead::Kind::Corrupted);

  // Offset 19 is still inside the 20-byte segment header. The pattern is a regular expression,
  // hence the escaped plus.
  EXPECT_DEATH((void)read_at(seg, 19, 0, f.config), "seg_start \\+ SEG_HEADER_LEN");
  // Offset 225 leaves 31 bytes, one fewer than the message at 224 that was just read successfully.
  EXPECT_DEATH((void)read_at(seg, SS - 31, 0, f.config), "tried to read a message from the red zone");
}

TEST(ReadMessage, ShortSegmentCopy) {
  Fixture f;
  test::LogBuilder b(SS);
  b.segment(0, 0, -1);
  Lsn small = b.node(2, 20);
  Lsn big = b.node(3, 150);
  auto seg = b.bytes();
  // A body beyond the 128 bytes read first and beyond the copy's end is a read failure...
  std::vector<std::uint8_t> cut(seg.begin(), seg.begin() + big + 100);
  auto r = read_at(cut, big, 0, f.config);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().io_error().kind(), IoKind::UnexpectedEof);
  EXPECT_NE(r.error().display().find("failed to fill buffer"), std::string::npos);
  // ...while a short body running past the copy is checked against zeros and is Corrupted.
  std::vector<std::uint8_t> cut_small(seg.begin(), seg.begin() + small + 15);
  auto s = read_at(cut_small, small, 0, f.config);
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s->kind, LogRead::Kind::Corrupted);
}

TEST(ReadMessage, BlobMessagesReadTheirFile) {
  Fixture f;
  test::LogBuilder b(SS);
  b.segment(0, 0, -1);
  Lsn m = b.blob(MessageKind::BlobLink, 2, 40);
  Lsn wrong = b.blob(MessageKind::BlobNode, 3, 41);
  auto seg = b.bytes();
  std::vector<std::uint8_t> item{5, 6, 7};
  ASSERT_TRUE(write_blob(f.config, MessageKind::BlobLink, 40, item).is_ok());
  // Stored as BlobLink, while the message pointing at 41 says BlobNode.
  ASSERT_TRUE(write_blob(f.config, MessageKind::BlobLink, 41, item).is_ok());
  auto r = read_at(seg, m, 0, f.config);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->kind, LogRead::Kind::Blob);
  EXPECT_EQ(r->bytes, item);
  EXPECT_EQ(r->blob_lsn, 40);
  // A blob whose stored kind differs from its message is damage, not a reason to stop.
  EXPECT_EQ(read_at(seg, wrong, 0, f.config)->kind, LogRead::Kind::Corrupted);
  // A blob file that exists but can't be opened must give an error, unlike the absent file 999
  // above, which reads as DanglingBlob.
  f.fs.fail(test::Op::Open, 1, EACCES);
  EXPECT_TRUE(read_at(seg, m, 0, f.config).is_err());
}

}  // namespace
}  // namespace glisk
