#include <gtest/gtest.h>

#include <random>

#include "core/crc32.h"
#include "log/blob_io.h"
#include "log/iterator.h"
#include "log/snapshot.h"
#include "support/log_builder.h"
#include "support/log_env.h"

namespace glisk {
namespace {

using test::FaultFs;
using test::LogBuilder;
constexpr std::uint64_t SS = 256;

// A database directory whose "db" holds `bytes`.
void with_db(FaultFs& fs, const std::vector<std::uint8_t>& bytes) {
  fs.mkdirs(test::kDbDir);
  fs.set_contents(test::db_path(), bytes);
}

struct Opened {
  Result<Snapshot> snap;
  std::vector<std::uint8_t> db;
};

Opened reopen(FaultFs& fs) {
  auto config = test::open_log_config(fs, SS);
  auto snap = recover_snapshot(config);
  return Opened{std::move(snap), fs.contents(test::db_path())};
}

PageState present(Lsn lsn, LogOffset lid, std::uint64_t len, std::vector<Frag> frags = {}) {
  return PageState::present(Frag{lsn, DiskPointer::inline_at(lid), len}, std::move(frags));
}

TEST(Recovery, EmptyDatabaseGivesTheDefaultSnapshotAndWritesNothing) {
  FaultFs fs;
  auto r = reopen(fs);
  ASSERT_TRUE(r.snap.is_ok()) << r.snap.error().display();
  EXPECT_EQ(*r.snap, Snapshot{});
  std::vector<std::string> names;
  ASSERT_EQ(fs.list(test::kDbDir, names), 0);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.rfind("snap.", 0) == 0; }), 0);
}

TEST(Recovery, ReplaysOneSegmentZeroesItsTailAndIsIdempotent) {
  LogBuilder b(SS);
  b.segment(0, 0, -1);
  Lsn n2 = b.node(2);
  Lsn l2 = b.link(2);
  Lsn n3 = b.node(3);
  b.canceled(4);
  Lsn f3 = b.free(3);
  Lsn end = b.next_lsn();
  auto img = b.bytes();
  // Leftovers of an earlier use after the last message must be zeroed.
  img[end + 5] = 0xAB;
  FaultFs fs;
  with_db(fs, img);

  auto r = reopen(fs);
  ASSERT_TRUE(r.snap.is_ok()) << r.snap.error().display();
  EXPECT_EQ(r.snap->stable_lsn, end);
  EXPECT_EQ(r.snap->active_segment, 0u);
  ASSERT_EQ(r.snap->pt.size(), 4u);
  // Ids 0 and 1 have no items: recovery anchors them as Free at a live location.
  EXPECT_TRUE(r.snap->pt[0].is_free());
  EXPECT_EQ(r.snap->pt[2], present(n2, n2, 12, {Frag{l2, DiskPointer::inline_at(l2), 11}}));
  EXPECT_EQ(r.snap->pt[3], PageState::free(f3, DiskPointer::inline_at(f3)));
  (void)n3;
  for (std::size_t i = end; i < SS - 1; ++i) ASSERT_EQ(r.db[i], 0) << i;
  EXPECT_TRUE(fs.exists(std::string(test::kDbDir) + "/" + snapshot_file_name(end)));

  auto again = reopen(fs);
  ASSERT_TRUE(again.snap.is_ok());
  EXPECT_EQ(*again.snap, *r.snap);
  EXPECT_EQ(again.db, r.db);
}

TEST(Recovery, CapMovesToTheNextSegmentAndTheLastCapIsReused) {
  LogBuilder b(SS);
  b.segment(0, 0, -1);
  b.node(2);
  b.cap();
  b.segment(1, 256, 0);
  Lsn n = b.node(3);
  b.cap();
  FaultFs fs;
  with_db(fs, b.bytes());
  auto r = reopen(fs);
  ASSERT_TRUE(r.snap.is_ok()) << r.snap.error().display();
  EXPECT_EQ(r.snap->pt.size(), 4u);
  EXPECT_EQ(r.snap->pt[3], present(n, n - 256 + 256, 12));
  // The log ends in a Cap: writing continues in that segment where the Cap was, and the Cap
  // is zeroed so that nothing after it is mistaken for the end of the segment.
  Lsn cap_lsn = n + 12;
  EXPECT_EQ(r.snap->stable_lsn, cap_lsn);
  EXPECT_EQ(r.snap->active_segment, 256u);
  auto pos = resume_position(*r.snap, SS);
  EXPECT_EQ(pos.first, 256u + 12 + 20);
  EXPECT_EQ(pos.second, cap_lsn);
  EXPECT_EQ(r.db[256 + 32 + 4], 0);
}

TEST(Recovery, TornBatchEndsTheReplayAtItsManifest) {
  LogBuilder b(SS);
  b.segment(0, 0, -1);
  b.node(2);
  Lsn m = b.manifest(10'000);  // requires far more than the log holds
  b.node(3);
  FaultFs fs;
  with_db(fs, b.bytes());
  auto r = reopen(fs);
  ASSERT_TRUE(r.snap.is_ok());
  EXPECT_EQ(r.snap->pt.size(), 3u);
  EXPECT_EQ(r.snap->stable_lsn, m);
  // The batch's bytes are zeroed, so a later open cannot resurrect half of it.
  EXPECT_EQ(r.db[m + 4], 0);
}

TEST(Recovery, MissingSegmentCutsEverythingAboveIt) {
  LogBuilder b(SS);
  b.segment(0, 0, -1);
  b.node(2);
  b.cap();
  // Segment lsn 256 is missing; lsn 512 holds intact messages that must not be replayed.
  b.segment(1, 512, 0);
  b.node(3);
  FaultFs fs;
  with_db(fs, b.bytes());
  auto r = reopen(fs);
  ASSERT_TRUE(r.snap.is_ok());
  EXPECT_EQ(r.snap->pt.size(), 3u);
  for (std::size_t i = SS; i < 2 * SS; ++i) ASSERT_EQ(r.db[i], 0) << "torn segment not zeroed at " << i;
}

TEST(Recovery, ReadErrorFailsTheOpenAndZeroesNothing) {
  LogBuilder b(SS);
  b.segment(0, 0, -1);
  b.node(2);
  b.cap();
  b.segment(1, 256, 0);
  b.node(3);
  for (int nth = 1; nth <= 4; ++nth) {
    FaultFs fs;
    with_db(fs, b.bytes());
    auto config = test::open_log_config(fs, SS);
    fs.fail(test::Op::Pread, nth, EIO);
    auto r = recover_snapshot(config);
    ASSERT_TRUE(r.is_err()) << "pread " << nth;
    EXPECT_TRUE(r.error().is_io());
    EXPECT_EQ(fs.contents(test::db_path()), b.bytes()) << "pread " << nth;
    EXPECT_EQ(fs.count(test::Op::Pwrite), 0u);
    fs.clear_faults();
    auto again = recover_snapshot(config);
    ASSERT_TRUE(again.is_ok());
    EXPECT_EQ(again->pt.size(), 4u);
  }
}

TEST(Recovery, NewSnapshotIsWrittenOnlyBehindSyncedLogAndReachesDiskBeforeOldOnesGo) {
  LogBuilder b(SS);
  b.segment(0, 0, -1);
  b.node(2);
  FaultFs fs;
  with_db(fs, b.bytes());
  ASSERT_TRUE(reopen(fs).snap.is_ok());
  auto recs = fs.records();
  auto at = [&](test::Op op, const std::string& suffix) {
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].op == op && recs[i].path.size() >= suffix.size() &&
          recs[i].path.compare(recs[i].path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return static_cast<long>(i);
      }
    }
    return -1L;
  };
  long db_sync = at(test::Op::Sync, "/db/db");
  long rename = at(test::Op::Rename, ".generating");
  long dir_sync = -1;
  for (std::size_t i = rename + 1; i < recs.size() && dir_sync < 0; ++i) {
    if (recs[i].op == test::Op::SyncDir && recs[i].path == test::kDbDir) dir_sync = static_cast<long>(i);
  }
  ASSERT_GE(db_sync, 0);
  ASSERT_GE(rename, 0);
  EXPECT_LT(db_sync, rename);
  EXPECT_GT(dir_sync, rename);
  // A power loss right after the open keeps the new snapshot.
  auto image = fs.crash_image();
  std::vector<std::string> names;
  ASSERT_EQ(image->list(test::kDbDir, names), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), snapshot_file_name(b.next_lsn())), names.end());
}

// The blob of a fragment replaced later was removed with cause and is skipped; one a
// recovered page still refers to is lost, missing or cut, and refuses the open untouched.
TEST(Recovery, DanglingBlobOfAReplacedPageIsSkippedAndALiveOneRefused) {
  FaultFs fs;
  auto config = test::open_log_config(fs, SS);
  LogBuilder b(SS);
  b.segment(0, 0, -1);
  Lsn kept = b.blob(MessageKind::BlobNode, 2, 20);
  b.blob(MessageKind::BlobNode, 3, 999);  // its blob file is gone
  b.node(3);                              // and its page replaced since
  std::vector<std::uint8_t> item{1, 2, 3};
  ASSERT_TRUE(write_blob(config, MessageKind::BlobNode, kept, item).is_ok());
  ASSERT_TRUE(write_blob(config, MessageKind::BlobNode, 5000, item).is_ok());  // beyond the log
  ASSERT_TRUE(write_blob(config, MessageKind::BlobNode, 10, item).is_ok());    // no page refers to it
  fs.set_contents(test::db_path(), b.bytes());
  auto r = recover_snapshot(config);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  ASSERT_EQ(r->pt.size(), 4u);
  EXPECT_EQ(r->pt[2].base.pointer, DiskPointer::blob(kept, kept));
  EXPECT_FALSE(r->pt[3].base.pointer.is_blob());
  EXPECT_TRUE(fs.exists(config.blob_path(kept)));
  EXPECT_FALSE(fs.exists(config.blob_path(5000)));
  EXPECT_FALSE(fs.exists(config.blob_path(10)));

  enum class Loss { Removed, Cut, Flipped };
  for (Loss loss : {Loss::Removed, Loss::Cut, Loss::Flipped}) {
    SCOPED_TRACE(static_cast<int>(loss));
    FaultFs fs2;
    auto c2 = test::open_log_config(fs2, SS);
    LogBuilder live(SS);
    live.segment(0, 0, -1);
    Lsn blob = live.blob(MessageKind::BlobNode, 2, 20);
    live.node(3);
    fs2.set_contents(test::db_path(), live.bytes());
    ASSERT_TRUE(write_blob(c2, MessageKind::BlobNode, blob, item).is_ok());
    auto bytes = fs2.contents(c2.blob_path(blob));
    if (loss == Loss::Removed) ASSERT_EQ(fs2.unlink(c2.blob_path(blob)), 0);
    if (loss == Loss::Cut) fs2.set_contents(c2.blob_path(blob), {bytes.begin(), bytes.begin() + 3});
    if (loss == Loss::Flipped) {
      bytes.back() ^= 1;
      fs2.set_contents(c2.blob_path(blob), bytes);
    }
    auto before = fs2.contents(test::db_path());
    auto refused = recover_snapshot(c2);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_NE(refused.error().display().find(c2.blob_path(blob)), std::string::npos) << refused.error().display();
    EXPECT_EQ(fs2.contents(test::db_path()), before);
    std::vector<std::string> names;
    ASSERT_EQ(fs2.list(test::kDbDir, names), 0);
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](auto& n) { return n.rfind("snap.", 0) == 0; }));
  }
}

// A fresh log has its first header on disk before anything else is written, so a log
// without one beside blobs or a snapshot lost its contents: refused, and nothing removed.
TEST(Recovery, AnEmptyLogBesideBlobsOrASnapshotIsRefusedUntouched) {
  {
    FaultFs fs;
    auto config = test::open_log_config(fs, SS);
    ASSERT_TRUE(recover_snapshot(config).is_ok());
  }
  for (bool snapshot : {false, true}) {
    FaultFs fs;
    auto config = test::open_log_config(fs, SS);
    if (snapshot) {
      Snapshot s;
      s.stable_lsn = 20;
      s.active_segment = 0;
      ASSERT_TRUE(write_snapshot(s, config).is_ok());
    } else {
      ASSERT_TRUE(write_blob(config, MessageKind::BlobNode, 20, std::vector<std::uint8_t>{1}).is_ok());
    }
    auto r = recover_snapshot(config);
    ASSERT_FALSE(r.is_ok());
    EXPECT_NE(r.error().display().find(test::db_path() + ": expected a valid segment header at file offset 0"),
              std::string::npos)
        << r.error().display();
    EXPECT_EQ(fs.exists(config.blob_path(20)), !snapshot);
    EXPECT_TRUE(fs.contents(test::db_path()).empty());
  }
}

// A segment missing from the replay of a run that keeps notes is damage, unless a later
// segment's first messages say its slot was freed; a log without notes (an older engine's)
// is replayed over the gap as before.
TEST(Recovery, MissingSegmentOfANotedRunIsRefusedUnlessANoteSaysItWasFreed) {
  // `Ranged`: the later segment names the runs of segments taken over after the run's note,
  // one of them the missing one; `RangedElsewhere`: none of them is.
  enum class Log { Freed, Lost, Unnoted, Unchecked, Ranged, RangedElsewhere };
  for (Log kind : {Log::Freed, Log::Lost, Log::Unnoted, Log::Unchecked, Log::Ranged, Log::RangedElsewhere}) {
    for (bool first_freed : {false, true}) {
      SCOPED_TRACE(first_freed ? "the first segment freed too" : "the first segment there");
      SCOPED_TRACE(static_cast<int>(kind));
      FaultFs fs;
      auto config = test::open_log_config(fs, SS);
      const Lsn ss = static_cast<Lsn>(SS);
      LogBuilder b(SS);
      // With `first_freed`, the run's first segment (with the note that begins the run) was
      // freed as well, its slot taken over by the one at 4 ss, which says so.
      // Every segment the run begins after its first names where the run began.
      const Lsn run_began = static_cast<Lsn>(SEG_HEADER_LEN);
      auto names_the_run = [&] {
        if (kind != Log::Unnoted) b.manifest(run_began - 1);
      };
      b.segment(0, first_freed ? 4 * ss : 0, first_freed ? ss + 40 : -1);
      if (first_freed && kind != Log::Unnoted) b.manifest(0);
      if (first_freed) names_the_run();
      if (!first_freed && kind != Log::Unnoted) b.manifest(b.next_lsn() - 1);  // the run begins
      b.node(2);
      b.cap();
      // The segment at lsn ss is gone: the slot it had now holds the one at 3 ss.
      b.segment(1, 3 * ss, 3 * ss - 1);
      if (kind == Log::Freed) b.manifest(ss);
      if (kind == Log::Unchecked || kind == Log::Ranged || kind == Log::RangedElsewhere) b.manifest(b.next_lsn() - 2);
      names_the_run();
      if (kind == Log::Ranged || kind == Log::RangedElsewhere) {
        const Lsn named = kind == Log::Ranged ? ss : 2 * ss;
        b.manifest(named);
        b.manifest(named);
      }
      b.node(3);
      b.node(4);
      // Its header vouches for all it holds.
      SegmentHeader::encode(3 * ss, b.next_lsn() - 1, std::span<std::uint8_t, SEG_HEADER_LEN>(b.bytes().data() + SS, SEG_HEADER_LEN));
      b.segment(2, 2 * ss, ss + 40);
      names_the_run();
      b.node(5);
      b.cap();
      fs.set_contents(test::db_path(), b.bytes());
      auto before = fs.contents(test::db_path());
      auto r = recover_snapshot(config);
      if (kind == Log::Lost || kind == Log::RangedElsewhere) {
        ASSERT_FALSE(r.is_ok());
        EXPECT_NE(r.error().display().find("expected a segment with a valid header for lsn " + std::to_string(ss)),
                  std::string::npos)
            << r.error().display();
        EXPECT_EQ(fs.contents(test::db_path()), before);
      } else {
        ASSERT_TRUE(r.is_ok()) << r.error().display();
        EXPECT_TRUE(r->pt.at(5).is_present());
      }
    }
  }
}

// The snapshot of an open that recovered the first run of a log in slot 0, page 2 written at
// `first` (`len` bytes): the next run resumes at `resumed`.
Snapshot resumed_at(Lsn resumed, Lsn first, std::uint64_t len) {
  Snapshot s;
  s.stable_lsn = resumed;
  s.active_segment = 0;
  s.pt = {PageState::free(first, DiskPointer::inline_at(static_cast<LogOffset>(first))),
          PageState::free(first, DiskPointer::inline_at(static_cast<LogOffset>(first))),
          present(first, static_cast<LogOffset>(first), len)};
  return s;
}

// Opens `bytes` as the log beside the snapshot `s`; `before` gets the log as it was.
Result<Snapshot> recover_beside(FaultFs& fs, const std::vector<std::uint8_t>& bytes, const Snapshot& s,
                                std::vector<std::uint8_t>& before) {
  with_db(fs, bytes);
  auto config = test::open_log_config(fs, SS);
  if (auto w = write_snapshot(s, config); !w.is_ok()) return std::move(w).error();
  before = fs.contents(test::db_path());
  return recover_snapshot(config);
}

// Where a run began (the snapshot's resume point), an older copy of the slot holds the run
// before's unfinished batch, which that open had cut: replaying it would apply half a batch
// and drop what the later run wrote there. A batch begun below the durable point must show
// its end before the next one begins (all a log of no notes has); once notes show the run
// kept them (a freed segment's, the next segment naming the run), the note the run began
// with must be at the resume point.
TEST(Recovery, AnOlderCopyOfTheSlotWhereTheRunBeganIsRefused) {
  struct Case {
    const char* name;
    bool older_copy;   // the slot holds the run before's unfinished batch where the run began
    bool freed_after;  // the segment after it was freed, a note in the next one says so
    bool names_run;    // the next segment names where the run began
    const char* refusal;
  } cases[] = {
      {"the run's own bytes", false, false, true, nullptr},
      {"the run's own bytes, the next segment freed", false, true, true, nullptr},
      {"an older copy in a log of no notes", true, false, false, "expected the end record of the write batch begun here"},
      {"an older copy, the next segment freed", true, true, false, "expected the note that begins the run"},
      {"an older copy, the next segment naming the run", true, false, true, "expected the note that begins the run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lsn ss = static_cast<Lsn>(SS);
    LogBuilder b(SS);
    b.segment(0, 0, -1);
    const bool noted = c.freed_after || c.names_run;
    if (noted) b.manifest(b.next_lsn() - 1);  // the first run begins
    Lsn first = b.node(2);
    const Lsn resumed = b.next_lsn();
    const std::uint64_t first_len = static_cast<std::uint64_t>(resumed - first);
    if (c.older_copy) {
      b.batch_begin();
      b.node(3);
    } else {
      b.manifest(b.next_lsn() - 1);  // the second run begins where the first one was cut
      b.node(3);
    }
    b.cap();
    const Lsn next = c.freed_after ? 2 * ss : ss;
    b.segment(1, next, next - 1);
    if (c.freed_after) b.manifest(ss);
    if (c.names_run) b.manifest(resumed - 1);
    b.node(4);
    Lsn begin = b.batch_begin();
    b.node(5);
    b.batch_end(begin);
    // The header vouches for everything the segment holds.
    SegmentHeader::encode(next, b.next_lsn() - 1, std::span<std::uint8_t, SEG_HEADER_LEN>(b.bytes().data() + SS, SEG_HEADER_LEN));
    b.cap();
    FaultFs fs;
    std::vector<std::uint8_t> before;
    auto r = recover_beside(fs, b.bytes(), resumed_at(resumed, first, first_len), before);
    if (!c.refusal) {
      ASSERT_TRUE(r.is_ok()) << r.error().display();
      EXPECT_TRUE(r->pt.at(3).is_present());
      EXPECT_TRUE(r->pt.at(5).is_present());
      continue;
    }
    ASSERT_FALSE(r.is_ok());
    EXPECT_NE(r.error().display().find(c.refusal), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("(lsn " + std::to_string(resumed) + ")"), std::string::npos) << r.error().display();
    EXPECT_EQ(fs.contents(test::db_path()), before);
  }
}

// A run that resumes at the snapshot's point begins every later segment with the stable
// point at least just below it, and names where it began among the segment's first messages.
// A slot holding the same segment as the run before left it (its torn tail, past where the
// open cut it) does neither: below the durable point that is damage, which replaying would
// take for the run's own writes; above it, the end of the log.
TEST(Recovery, ASegmentOfTheRunBeforePastTheResumePointIsNotReplayed) {
  struct Case {
    const char* name;
    bool own;            // the run's own segment
    bool stable_before;  // its header's stable point lies below the resume point
    bool durable;        // the log is durable past it
    const char* refusal;
  } cases[] = {
      {"the run's own segment", true, false, true, nullptr},
      {"the run before's, begun below the resume point", false, true, true, "a segment begun by the run that resumed at lsn "},
      {"the run before's, begun at the resume point", false, false, true, "a segment of the run that resumed at lsn "},
      {"the run before's, past the durable point", false, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lsn ss = static_cast<Lsn>(SS);
    LogBuilder b(SS);
    b.segment(0, 0, -1);
    const Lsn first_run = b.manifest(b.next_lsn() - 1);  // the first run begins
    Lsn first = b.node(2);
    const Lsn resumed = b.next_lsn();
    const std::uint64_t first_len = static_cast<std::uint64_t>(resumed - first);
    b.manifest(resumed - 1);  // the second run begins where the first one was cut
    b.node(3);
    b.cap();
    b.segment(1, ss, c.stable_before ? first - 1 : resumed - 1);
    b.manifest((c.own ? resumed : first_run) - 1);  // where the run that began it began
    if (c.own) {
      b.node(4);
    } else {
      Lsn begin = b.batch_begin();
      b.node(6);
      b.batch_end(begin);
    }
    b.cap();
    if (c.durable) {
      b.segment(2, 2 * ss, 2 * ss - 1);
      b.manifest(resumed - 1);
      b.node(5);
      // The newest header vouches for everything it holds.
      SegmentHeader::encode(2 * ss, b.next_lsn() - 1,
                            std::span<std::uint8_t, SEG_HEADER_LEN>(b.bytes().data() + 2 * SS, SEG_HEADER_LEN));
    }
    // The resumed segment's header vouches for its end only when nothing after it is durable.
    SegmentHeader::encode(0, c.durable ? resumed - 1 : ss - 1, std::span<std::uint8_t, SEG_HEADER_LEN>(b.bytes().data(), SEG_HEADER_LEN));
    FaultFs fs;
    std::vector<std::uint8_t> before;
    auto r = recover_beside(fs, b.bytes(), resumed_at(resumed, first, first_len), before);
    if (c.refusal) {
      ASSERT_FALSE(r.is_ok());
      EXPECT_NE(r.error().display().find(c.refusal + std::to_string(resumed)), std::string::npos) << r.error().display();
      EXPECT_EQ(fs.contents(test::db_path()), before);
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    EXPECT_TRUE(r->pt.at(3).is_present());
    EXPECT_EQ(r->pt.size() > 4 && r->pt.at(4).is_present(), c.own);
    EXPECT_FALSE(r->pt.size() > 6 && r->pt.at(6).is_present());
  }
}

// The pages the layer above writes first (the page cache's META page and id counter) must
// be in a recovered table that reaches them: one whose fragment was lost refuses the open
// before anything is written, naming the page.
TEST(Recovery, AReservedPageLostFromTheLogIsRefusedBeforeAnyWrite) {
  static constexpr PageId kReserved[] = {0, 1};
  for (PageId lost : {PageId{0}, PageId{1}}) {
    FaultFs fs;
    auto config = test::open_log_config(fs, SS);
    LogBuilder b(SS);
    b.segment(0, 0, -1);
    for (PageId pid = 0; pid < 4; ++pid) {
      if (pid == lost) {
        b.canceled(pid);  // where the page's message was
      } else {
        b.node(pid);
      }
    }
    fs.set_contents(test::db_path(), b.bytes());
    auto r = recover_snapshot(config, kReserved);
    ASSERT_FALSE(r.is_ok());
    EXPECT_NE(r.error().display().find("expected a fragment of the reserved page " + std::to_string(lost)),
              std::string::npos)
        << r.error().display();
    EXPECT_EQ(fs.contents(test::db_path()), b.bytes());
    std::vector<std::string> names;
    ASSERT_EQ(fs.list(test::kDbDir, names), 0);
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](auto& n) { return n.rfind("snap.", 0) == 0; }));
    // Without the layer above's pages named, the same log recovers.
    EXPECT_TRUE(recover_snapshot(config).is_ok());
  }
}

TEST(Recovery, SnapshotFileChecks) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  Snapshot s;
  s.stable_lsn = 20;
  s.active_segment = 0;
  auto body = s.serialize();
  std::vector<std::uint8_t> good = body;
  good.resize(body.size() + 12);
  put_u64_le(good.data() + body.size(), body.size());
  put_u32_le(good.data() + body.size() + 8, crc32(body));
  auto flipped = good;
  flipped[2] ^= 1;
  Case cases[] = {{good, true}, {std::vector<std::uint8_t>(12, 0), false}, {flipped, false}};
  for (auto& c : cases) {
    FaultFs fs;
    auto config = test::open_log_config(fs, SS);
    LogBuilder b(SS);
    b.segment(0, 0, -1);
    fs.set_contents(test::db_path(), b.bytes());
    fs.set_contents(std::string(test::kDbDir) + "/snap.0000000000000014", c.bytes);
    // Neither a leftover of an interrupted write nor a stray name is read.
    fs.set_contents(std::string(test::kDbDir) + "/snap.0000000000000099.generating", {1, 2});
    fs.set_contents(std::string(test::kDbDir) + "/snap.old", {1, 2});
    auto r = recover_snapshot(config);
    EXPECT_EQ(r.is_ok(), c.ok) << (r.is_ok() ? "" : r.error().display());
    // A damaged snapshot's error names its file and an offset in it.
    if (!r) {
      EXPECT_NE(r.error().display().find("/snap.0000000000000014"), std::string::npos) << r.error().display();
      EXPECT_NE(r.error().display().find("file offset "), std::string::npos) << r.error().display();
    }
  }
}

// History: items written in order, cut at every interesting offset, at every byte of the
// batch records and at random ones. Batches are bracketed the current way (begin and end
// records, free to span segments) or the way of format 0.34 (a manifest ahead of them).
void truncated_log_recovers_a_prefix_and_never_half_a_batch(bool manifests) {
  SCOPED_TRACE(manifests ? "batch manifests" : "batch begin and end records");
  LogBuilder b(SS);
  struct Written {
    Lsn lsn;
    PageId pid;
    int batch;  // -1 outside a batch
  };
  std::vector<Written> history;
  std::vector<std::pair<LogOffset, LogOffset>> batch_bytes;  // first and past-last byte of each batch
  std::mt19937_64 rng(7);
  Lsn base = 0;
  std::size_t slot = 0;
  std::optional<Lsn> open_batch;
  b.segment(slot, base, base - 1);
  auto room = [&](std::size_t need) {
    if (static_cast<Lsn>(b.next_lsn() - base + need + 32) > static_cast<Lsn>(SS)) {
      b.cap();
      base += SS;
      ++slot;
      // As the writer does: the durable point in a header never enters an open batch.
      b.segment(slot, base, open_batch ? *open_batch - 1 : base - 1);
    }
  };
  auto lid_of = [&](Lsn lsn) { return slot * SS + static_cast<LogOffset>(lsn - base); };
  for (int i = 0; i < 60; ++i) {
    if (i % 10 == 5 && manifests) {
      // A batch of three nodes behind a manifest requiring its last byte.
      room(20 + 3 * 12);
      Lsn m = b.manifest(0);
      LogOffset first = lid_of(m);
      int id = static_cast<int>(batch_bytes.size());
      for (int k = 0; k < 3; ++k) history.push_back({b.node(100 + i * 3 + k), PageId(100 + i * 3 + k), id});
      Lsn required = b.next_lsn() - 1;
      // Rewrite the manifest with its final value, as completion does.
      std::vector<std::uint8_t>& bytes = b.bytes();
      MessageHeader h;
      h.kind = MessageKind::BatchManifest;
      h.pid = BATCH_MANIFEST_PAGE_ID;
      h.len = 8;
      h.segment_number = {static_cast<std::uint64_t>(base) / SS};
      std::size_t hl = h.encoded_len();
      put_u64_le(bytes.data() + first + hl, static_cast<std::uint64_t>(required));
      seal_message_crc(std::span(bytes).subspan(first, hl + 8), hl);
      batch_bytes.push_back({first, lid_of(b.next_lsn())});
    } else if (i % 10 == 5) {
      // A batch of three nodes between its begin and end records; it may cross segments.
      room(16);
      Lsn begin = b.batch_begin();
      LogOffset first = lid_of(begin);
      open_batch = begin;
      int id = static_cast<int>(batch_bytes.size());
      for (int k = 0; k < 3; ++k) {
        room(12);
        history.push_back({b.node(100 + i * 3 + k), PageId(100 + i * 3 + k), id});
      }
      room(24);
      b.batch_end(begin);
      open_batch.reset();
      batch_bytes.push_back({first, lid_of(b.next_lsn())});
    } else {
      room(12);
      PageId pid = 2 + rng() % 40;
      history.push_back({b.node(pid), pid, -1});
    }
  }
  const auto full = b.bytes();
  std::vector<std::size_t> cuts;
  for (std::size_t s = 0; s <= full.size() / SS; ++s) {
    for (std::size_t d : {0, 1, 19, 20, 21}) cuts.push_back(s * SS + d), cuts.push_back(s * SS - std::min(s * SS, d));
  }
  for (int i = 0; i < 150; ++i) cuts.push_back(rng() % full.size());
  for (auto [first, last] : batch_bytes) {
    for (LogOffset cut = first; cut <= last; ++cut) cuts.push_back(cut);
  }
  for (std::size_t cut : cuts) {
    if (cut > full.size()) continue;
    FaultFs fs;
    with_db(fs, std::vector<std::uint8_t>(full.begin(), full.begin() + cut));
    auto r = reopen(fs);
    ASSERT_TRUE(r.snap.is_ok()) << "cut " << cut << ": " << r.snap.error().display();
    // The recovered items are exactly the history entries below some point.
    std::size_t recovered = 0;
    for (auto& w : history) {
      bool present = w.pid < r.snap->pt.size() && r.snap->pt[w.pid].is_present() &&
                     r.snap->pt[w.pid].base.lsn >= w.lsn;
      if (!present) break;
      ++recovered;
    }
    for (std::size_t k = recovered; k < history.size(); ++k) {
      auto& w = history[k];
      bool later_write = false;
      for (std::size_t j = k + 1; j < history.size(); ++j) later_write |= history[j].pid == w.pid;
      if (later_write) continue;
      ASSERT_FALSE(w.pid < r.snap->pt.size() && r.snap->pt[w.pid].is_present() && r.snap->pt[w.pid].base.lsn == w.lsn)
          << "cut " << cut << ": item " << k << " recovered past a gap";
    }
    // Never half a batch: either every member of a batch or none.
    for (std::size_t id = 0; id < batch_bytes.size(); ++id) {
      int got = 0, all = 0;
      for (auto& w : history) {
        if (w.batch != static_cast<int>(id)) continue;
        ++all;
        got += w.pid < r.snap->pt.size() && r.snap->pt[w.pid].is_present() && r.snap->pt[w.pid].base.lsn == w.lsn;
      }
      ASSERT_TRUE(got == 0 || got == all) << "cut " << cut << ": batch " << id << " has " << got << "/" << all;
    }
    auto again = reopen(fs);
    ASSERT_TRUE(again.snap.is_ok());
    ASSERT_EQ(*again.snap, *r.snap) << "cut " << cut;
    ASSERT_EQ(again.db, r.db) << "cut " << cut;
  }
}

TEST(Recovery, TruncatedLogRecoversAPrefixAndNeverHalfABatch) { truncated_log_recovers_a_prefix_and_never_half_a_batch(false); }

// A batch whose end record sat in a segment freed since (its slot now holds a later
// segment) is whole when a header shows the log was durable past the batch's start; without
// that the missing segment is a tear and the batch is dropped with everything after it.
TEST(Recovery, BatchEndedInAFreedSegmentCountsWhenAHeaderVouchesForIt) {
  struct Case {
    const char* name;
    bool vouched;
  } cases[] = {{"header durable past the batch", true}, {"no header past its start", false}};
  for (auto& c : cases) {
    LogBuilder b(SS);
    b.segment(0, 0, -1);
    Lsn before = b.node(2);
    Lsn begin = b.batch_begin();
    Lsn inside = b.node(3);
    b.cap();
    // Lsns 256..511 held the batch's last node and its end; that segment was freed and its
    // slot reused. Later segments record the durable point at their start.
    Lsn after = 0;
    for (std::size_t slot = 1; slot <= 3; ++slot) {
      Lsn seg = static_cast<Lsn>((slot + 1) * SS);
      b.segment(slot, seg, c.vouched ? seg - 1 : begin - 1);
      Lsn n = b.node(3 + slot);
      if (slot == 1) after = n;
      b.cap();
    }
    FaultFs fs;
    with_db(fs, b.bytes());
    auto r = reopen(fs);
    ASSERT_TRUE(r.snap.is_ok()) << c.name << ": " << r.snap.error().display();
    auto at = [&](PageId pid, Lsn lsn) {
      return pid < r.snap->pt.size() && r.snap->pt[pid].is_present() && r.snap->pt[pid].base.lsn == lsn;
    };
    EXPECT_TRUE(at(2, before)) << c.name;
    EXPECT_EQ(at(3, inside), c.vouched) << c.name;
    EXPECT_EQ(at(4, after), c.vouched) << c.name;
    if (!c.vouched) {
      EXPECT_EQ(r.snap->stable_lsn, begin) << c.name;
    }
  }
}

TEST(Recovery, TruncatedLogOfTheOldFormatNeverReplaysHalfAManifestBatch) {
  truncated_log_recovers_a_prefix_and_never_half_a_batch(true);
}

}  // namespace
}  // namespace glisk
