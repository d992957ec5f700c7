#include "log/segment.h"

#include <gtest/gtest.h>

#include "log/blob_io.h"
#include "support/log_env.h"

namespace glisk {
namespace {

constexpr std::uint64_t SS = 256;

struct Accountant {
  test::FaultFs fs;
  LogConfig config = test::open_log_config(fs, SS);
  std::shared_ptr<CleanQueue> queue = std::make_shared<CleanQueue>();
  SegmentAccountant sa{config, queue};
};

CacheInfo at(Lsn lsn, LogOffset lid, std::uint64_t size, std::optional<Lsn> blob = std::nullopt) {
  return CacheInfo{0, lsn, blob ? DiskPointer::blob(lid, *blob) : DiskPointer::inline_at(lid), size};
}

TEST(SegmentStates, ReplacementsWhileActiveCountAtDeactivation) {
  Accountant a;
  Segment s;
  s.free_to_active(256);
  s.insert_pid(2, 256, 40);
  s.insert_pid(3, 256, 40);
  s.remove_pid(2, 512, 40);  // replaced in a later segment
  s.remove_pid(3, 256, 10);  // replaced in the same segment: only bytes
  auto freed = s.active_to_inactive(512);
  ASSERT_TRUE(freed.is_ok());
  EXPECT_TRUE(s.is_inactive());
  EXPECT_EQ(s.rss(), 30u);
  EXPECT_EQ(s.max_pids(), 2u);
  EXPECT_EQ(s.replaced_pids(), 1u);
  EXPECT_FALSE(s.has_pid(2));
  EXPECT_TRUE(s.has_pid(3));
  s.remove_pid(3, 256, 10);  // same segment on an inactive one: bytes only
  EXPECT_EQ(s.replaced_pids(), 1u);
  EXPECT_EQ(s.rss(), 20u);
  EXPECT_DEATH(s.insert_pid(4, 256, 1), "called insert_pid on");
  Segment f;
  EXPECT_DEATH((void)f.lsn(), "called lsn on Segment::Free");
}

TEST(SegmentAccountant, NextPrefersTheLowestFreeOffsetThenTheTip) {
  Accountant a;
  for (Lsn l = 0; l < 4 * 256; l += 256) ASSERT_EQ(*a.sa.next(l), static_cast<LogOffset>(l));
  EXPECT_EQ(a.sa.tip(), 4u * SS);
  // Nothing lives in segments 1 and 3: deactivating frees them (with a Free-less table).
  ASSERT_TRUE(a.sa.stabilize(4 * 256 + 10).is_ok());
  // 0..2 were deactivated and, holding nothing, freed; the tip keeps one free offset.
  EXPECT_FALSE(a.sa.free_list().empty());
  LogOffset lowest = *a.sa.free_list().begin();
  EXPECT_EQ(*a.sa.next(4 * 256), lowest);
  EXPECT_DEATH((void)a.sa.next(7), "unaligned Lsn provided to next!");
}

TEST(SegmentAccountant, CleaningThresholdIsHalfASegment) {
  for (auto [live, queued] : {std::pair{128u, true}, std::pair{131u, false}}) {
    Accountant a;
    ASSERT_EQ(*a.sa.next(0), 0u);
    ASSERT_EQ(*a.sa.next(256), 256u);
    a.sa.mark_link(2, at(20, 20, live));
    a.sa.mark_link(3, at(20 + live, 20 + live, 5));
    ASSERT_TRUE(a.sa.stabilize(256 + 1).is_ok());  // deactivates segment 0 only
    // Replacing pid 3 elsewhere leaves `live` bytes: at most 50 % drains the segment.
    ASSERT_TRUE(a.sa.mark_replace(3, 256 + 20, {at(20 + live, 20 + live, 5)}, at(256 + 20, 256 + 20, 5)).is_ok());
    EXPECT_EQ(a.sa.segments()[0].is_draining(), queued) << live;
    EXPECT_EQ(a.queue->segments(), queued ? 1u : 0u);
  }
}

TEST(SegmentAccountant, DrainedSegmentIsFreedWhenItsReplacementIsDeactivated) {
  Accountant a;
  ASSERT_EQ(*a.sa.next(0), 0u);
  ASSERT_EQ(*a.sa.next(256), 256u);
  ASSERT_EQ(*a.sa.next(512), 512u);
  a.sa.mark_link(2, at(20, 20, 10));
  ASSERT_TRUE(a.sa.stabilize(512 + 1).is_ok());  // segment 0 inactive, 10 bytes: drains
  ASSERT_TRUE(a.sa.segments()[0].is_draining());
  EXPECT_EQ(a.queue->pop(), (std::pair<PageId, LogOffset>{2, 0}));
  EXPECT_EQ(a.queue->pop(), std::nullopt);  // the emptied entry goes, once
  // The relocation lands in the active segment 512: the free waits for its deactivation.
  ASSERT_TRUE(a.sa.mark_replace(2, 512 + 20, {at(20, 20, 10)}, at(512 + 20, 512 + 20, 10)).is_ok());
  EXPECT_TRUE(a.sa.segments()[0].is_free());
  EXPECT_FALSE(a.sa.free_list().count(0));
  ASSERT_TRUE(a.sa.stabilize(3 * 256 + 1).is_ok());
  // Deactivating 256 leaves it empty, so it is freed too; then 0 may be handed out again.
  ASSERT_TRUE(a.sa.stabilize(4 * 256 + 1).is_ok());
  EXPECT_TRUE(a.sa.free_list().count(0));
}

TEST(SegmentAccountant, ReplacedBlobsGoOnceTheReplacementIsStableARewrittenOneStays) {
  Accountant a;
  ASSERT_EQ(*a.sa.next(0), 0u);
  ASSERT_EQ(*a.sa.next(256), 256u);
  for (Lsn b : {20, 40, 80}) ASSERT_TRUE(write_blob(a.config, MessageKind::BlobNode, b, {}).is_ok());
  a.sa.mark_link(2, at(20, 20, 16, 20));
  a.sa.mark_link(3, at(40, 40, 16, 40));
  a.sa.mark_link(3, at(60, 60, 8));
  a.sa.mark_link(4, at(80, 80, 16, 80));
  // pid 2: a cleaning rewrite naming the same blob; pid 3 and pid 4: real replacements.
  ASSERT_TRUE(a.sa.mark_replace(2, 276, {at(20, 20, 16, 20)}, at(276, 276, 16, 20)).is_ok());
  ASSERT_TRUE(a.sa.mark_replace(3, 300, {at(40, 40, 16, 40), at(60, 60, 8)}, at(300, 300, 8)).is_ok());
  ASSERT_TRUE(a.sa.mark_replace(4, 320, {at(80, 80, 16, 80)}, at(320, 320, 8)).is_ok());
  EXPECT_EQ(a.sa.pending_blob_removals(), 2u);
  a.sa.remove_replaced_blobs(299);
  EXPECT_TRUE(a.fs.exists(a.config.blob_path(40)));
  a.sa.remove_replaced_blobs(300);
  EXPECT_FALSE(a.fs.exists(a.config.blob_path(40)));
  EXPECT_TRUE(a.fs.exists(a.config.blob_path(80)));
  a.sa.remove_replaced_blobs(400);
  EXPECT_FALSE(a.fs.exists(a.config.blob_path(80)));
  EXPECT_TRUE(a.fs.exists(a.config.blob_path(20)));
  EXPECT_EQ(a.sa.pending_blob_removals(), 0u);
}

TEST(SegmentAccountant, FreeTailSegmentsShrinkTheFileAndAFailedShrinkIsReported) {
  Accountant a;
  for (Lsn l : {0, 256, 512}) ASSERT_TRUE(a.sa.next(l).is_ok());
  a.fs.set_contents(test::db_path(), std::vector<std::uint8_t>(3 * SS, 1));
  a.fs.fail(test::Op::Truncate, 1, EIO);
  // All three hold nothing: they are freed, and the file shrinks while two free offsets remain.
  ASSERT_TRUE(a.sa.stabilize(3 * 256 + 1).is_ok());
  EXPECT_EQ(a.sa.tip(), SS);
  EXPECT_EQ(a.sa.free_list(), (std::set<LogOffset>{0}));
  EXPECT_EQ(*a.sa.next(3 * 256), 0u);
  auto r = a.sa.next(4 * 256);  // needs the tip: waits for the shrinks, one of which failed
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(a.sa.tip(), SS);
}

TEST(SegmentAccountant, StartUpFreesZeroesAndTruncatesTheEmptySegments) {
  test::FaultFs fs;
  LogConfig config = test::open_log_config(fs, SS);
  fs.set_contents(test::db_path(), std::vector<std::uint8_t>(5 * SS, 0xAB));
  Snapshot s;
  s.stable_lsn = 3 * 256 + 40;
  s.active_segment = 256;  // writing continues in slot 1
  s.pt.resize(3);
  s.pt[2] = PageState::present(Frag{2 * 256 + 20, DiskPointer::inline_at(3 * 256 + 20), 12});
  auto q = std::make_shared<CleanQueue>();
  auto sa = SegmentAccountant::start(config, s, q);
  ASSERT_TRUE(sa.is_ok()) << sa.error().display();
  auto& segs = (*sa)->segments();
  EXPECT_TRUE(segs[1].is_active());
  EXPECT_EQ(segs[1].lsn(), 3 * 256);
  EXPECT_TRUE(segs[3].is_active());
  EXPECT_EQ(segs[3].rss(), 12u);
  EXPECT_EQ((*sa)->tip(), 4u * SS);
  auto db = fs.contents(test::db_path());
  for (std::size_t slot : {0u, 2u}) {
    for (std::size_t i = 0; i < SS; ++i) ASSERT_EQ(db[slot * SS + i], 0) << slot;
  }
  EXPECT_EQ(q->segments(), 0u);
}

}  // namespace
}  // namespace glisk
