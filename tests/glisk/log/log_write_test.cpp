/*
 * Drives the whole log over a fake file system: reserve space, finish or abandon the reservation,
 * flush, read back, then reopen or take a crash image and recover. The tests keep their own record
 * of each write and compare it with what the log and the recovered snapshot say. Where a test
 * replaces pages and follows them through recovery, it queues a mark naming the old and new
 * locations before it completes the write. The faults covered are failed writes and syncs, damaged
 * bytes, lost segments and power loss. The last test checks on its own the bookkeeping that
 * decides how far the log is durable.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "log/blob_io.h"
#include "support/log_builder.h"
#include "support/log_open.h"

namespace glisk {
namespace {

using test::FaultFs;
using test::OpenLog;

std::vector<std::uint8_t> item(std::size_t len, std::uint64_t seed) { return test::LogBuilder::body(len, seed); }

OpenLog must_open(FaultFs& fs, std::uint64_t ss, bool temporary = false) {
  auto r = test::open_log(fs, ss, temporary);
  // A fatal gtest assertion needs a void function, and this one returns a value.
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

// What a test remembers of one reservation. The fields are copied before the reservation is
// finished, because finishing consumes it. A reservation that was merely dropped is also recorded
// as aborted, since it reads back the same way.
struct Done {
  PageId pid;
  Lsn lsn;
  DiskPointer ptr;
  std::vector<std::uint8_t> bytes;
  bool aborted;
};

void expect_reads_back(Log& log, const Done& d) {
  auto r = log.read(d.pid, d.lsn, d.ptr);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  if (d.aborted) {
    EXPECT_EQ(r->kind, LogRead::Kind::Canceled) << "lsn " << d.lsn;
  } else {
    ASSERT_TRUE(r->kind == LogRead::Kind::Inline || r->kind == LogRead::Kind::Blob) << "lsn " << d.lsn;
    EXPECT_EQ(r->bytes, d.bytes) << "lsn " << d.lsn;
  }
}

TEST(LogWrite, CompletedAbortedAndDroppedReservationsReadBackAndRecover) {
  FaultFs fs;
  std::vector<Done> done;
  {
    auto open = must_open(fs, 4096);
    Log& log = *open.log;
    for (PageId pid = 2; pid < 40; ++pid) {
      // The inline limit for 4096-byte segments is 1024 - 52 = 972, so 2000 bytes need a blob
      // while the other bodies, at most 117 bytes, stay in the log.
      std::size_t len = pid == 7 ? 2000 : pid * 3;  // pid 7 goes to a blob file
      auto bytes = item(len, pid);
      auto r = log.reserve(LogKind::Replace, pid, bytes);
      ASSERT_TRUE(r.is_ok()) << r.error().display();
      DiskPointer ptr = r->pointer();
      Lsn lsn = r->lsn();
      bool abort = pid % 5 == 0;
      auto c = abort ? std::move(*r).abort() : std::move(*r).complete();
      ASSERT_TRUE(c.is_ok());
      done.push_back({pid, lsn, ptr, bytes, abort});
    }
    // Pids start at 2, so index 5 is pid 7.
    EXPECT_TRUE(done[5].ptr.is_blob());
    {
      // Leaving this scope without complete() or abort() ends the reservation as canceled. Its
      // space in the log must be released too, or the flush below would wait for it.
      auto dropped = log.reserve(LogKind::Link, 2, item(5, 1));
      ASSERT_TRUE(dropped.is_ok());
      done.push_back({2, dropped->lsn(), dropped->pointer(), {}, true});
    }
    ASSERT_TRUE(log.flush().is_ok());
    EXPECT_GE(log.iobufs().stable_lsn(), log.iobufs().highest_reserved_lsn());
    for (auto& d : done) expect_reads_back(log, d);
  }
  // The first log has been closed at the end of its scope, so this open recovers from the files
  // alone.
  auto again = must_open(fs, 4096);
  for (auto& d : done) {
    if (d.aborted) continue;
    ASSERT_LT(d.pid, again.snapshot.pt.size());
    const PageState& st = again.snapshot.pt[d.pid];
    ASSERT_TRUE(st.is_present()) << d.pid;
    EXPECT_EQ(st.base.lsn, d.lsn);
    EXPECT_EQ(st.base.pointer, d.ptr);
  }
  for (auto& d : done) {
    // The modulo leaves out the dropped link on page 2, which is recorded as aborted although an
    // earlier completed write keeps that page present.
    if (d.aborted && d.pid % 5 == 0) {
      EXPECT_FALSE(again.snapshot.pt[d.pid].is_present()) << d.pid;
    }
    expect_reads_back(*again.log, d);
  }
}

TEST(LogWrite, KindsFollowPageAndBlobStatus) {
  FaultFs fs;
  auto open = must_open(fs, 256);
  Log& log = *open.log;
  // Totals are header plus what stays in the log. Twelve bytes are the inline limit here, so a
  // META body of 12 takes 8 + 12 = 20, while one of 13 moves to a blob and leaves 16. The
  // manifest's page id needs a 9-byte varint, which gives 16 + 8 = 24.
  struct Case {
    LogKind kind;
    PageId pid;
    std::size_t len;
    MessageKind expect;
    std::uint64_t total;
  } cases[] = {
      {LogKind::Free, 7, 0, MessageKind::Free, 8},
      {LogKind::Replace, COUNTER_PAGE_ID, 2, MessageKind::Counter, 10},
      {LogKind::Replace, META_PAGE_ID, 12, MessageKind::InlineMeta, 20},
      {LogKind::Replace, META_PAGE_ID, 13, MessageKind::BlobMeta, 16},
      {LogKind::Link, 9, 13, MessageKind::BlobLink, 16},
      {LogKind::Skip, BATCH_MANIFEST_PAGE_ID, 8, MessageKind::BatchManifest, 24},
  };
  for (auto& c : cases) {
    auto r = log.reserve(c.kind, c.pid, item(c.len, 3));
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->log_size(), c.total) << int(c.expect);
    auto f = c.kind == LogKind::Skip ? std::move(*r).abort() : std::move(*r).complete();
    ASSERT_TRUE(f.is_ok());
    auto back = log.read(c.pid, f->first, f->second);
    ASSERT_TRUE(back.is_ok());
    // The Skip reservation was aborted, so its kind on disk is no longer the one it was reserved
    // with.
    if (c.kind != LogKind::Skip) {
      EXPECT_EQ(back->header.kind, c.expect);
    }
  }
  EXPECT_DEATH((void)log.reserve(LogKind::Skip, 5, {}), "unexpected combination of PageId, LogKind, and blob status");
}

TEST(LogWrite, AbortRemovesItsBlobButDropKeepsIt) {
  FaultFs fs;
  auto open = must_open(fs, 256);
  Log& log = *open.log;
  auto a = log.reserve(LogKind::Replace, 5, item(100, 1));
  ASSERT_TRUE(a.is_ok());
  Lsn a_lsn = a->lsn();
  // The blob file is written by reserve() itself, so it exists before the message naming it is
  // completed.
  ASSERT_TRUE(fs.exists(open.config.blob_path(a_lsn)));
  ASSERT_TRUE(std::move(*a).abort().is_ok());
  EXPECT_FALSE(fs.exists(open.config.blob_path(a_lsn)));
  Lsn d_lsn;
  {
    auto d = log.reserve(LogKind::Replace, 6, item(100, 2));
    ASSERT_TRUE(d.is_ok());
    d_lsn = d->lsn();
  }
  // Dropping a reservation does not delete its blob, unlike abort(), so the file outlives the
  // reservation.
  EXPECT_TRUE(fs.exists(open.config.blob_path(d_lsn)));
}

TEST(LogWrite, FailedBlobWriteGivesTheSlotBack) {
  FaultFs fs;
  auto open = must_open(fs, 256);
  Log& log = *open.log;
  // A leftover file under the lsn the next reservation gets makes its blob write fail.
  auto cur = log.iobufs().current();
  // The next message starts at the buffer's lsn plus the offset held in its header word. This is
  // exact only because no other thread reserves in between.
  Lsn next = cur->lsn + static_cast<Lsn>(header::offset(cur->header.load()));
  fs.set_contents(open.config.blob_path(next), {1});
  auto r = log.reserve(LogKind::Replace, 5, item(100, 1));
  ASSERT_TRUE(r.is_err());
  // A failed blob write affects its own reservation only; the log goes on accepting others.
  auto ok = log.reserve(LogKind::Replace, 6, item(4, 1));
  ASSERT_TRUE(ok.is_ok());
  auto lsn = ok->lsn();
  ASSERT_TRUE(std::move(*ok).complete().is_ok());
  // Would hang if the failed slot still held its writer.
  ASSERT_TRUE(log.make_stable(lsn).is_ok());
}

// Segment sizes of 256 and 4096 put different pressure on the log: with small segments the writers
// cross segment ends constantly, while the roller thread closes buffers early in both cases.
TEST(LogWrite, ConcurrentWritersWhileSegmentsRoll) {
  for (std::uint64_t ss : {256u, 4096u}) {
    FaultFs fs;
    auto open = must_open(fs, ss);
    Log& log = *open.log;
    constexpr int kThreads = 12, kOps = 300;
    std::vector<std::vector<Done>> per(kThreads);
    std::atomic<bool> stop{false};
    std::thread roller([&] {
      while (!stop) {
        (void)log.roll();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        std::mt19937_64 rng(t);
        for (int i = 0; i < kOps; ++i) {
          // Each operation gets a pid of its own, since i stays below kOps. No write replaces
          // another, so a link mark without an old location is enough.
          PageId pid = 2 + static_cast<PageId>(t * kOps + i);
          // A third of a segment is over the inline limit for both sizes, so about one write in
          // six goes to a blob. For 256-byte segments some of the shorter ones do as well, from 13
          // bytes up.
          std::size_t len = rng() % 6 == 0 ? ss / 3 : rng() % (ss / 8);
          auto bytes = item(len, pid);
          auto r = log.reserve(LogKind::Replace, pid, bytes);
          ASSERT_TRUE(r.is_ok()) << r.error().display();
          DiskPointer ptr = r->pointer();
          Lsn lsn = r->lsn();
          bool abort = rng() % 4 == 0;
          if (!abort) log.iobufs().queue_link_mark(pid, CacheInfo{0, lsn, ptr, r->log_size()});
          auto c = abort ? std::move(*r).abort() : std::move(*r).complete();
          ASSERT_TRUE(c.is_ok());
          per[t].push_back({pid, lsn, ptr, bytes, abort});
          // Now and then a writer waits for its own lsn while others hold open reservations, which
          // would hang if a finished writer were not counted out of its buffer.
          if (rng() % 50 == 0) {
            ASSERT_TRUE(log.make_stable(lsn).is_ok());
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    // The roller keeps going until the last writer is done, so rolls and reservations overlap
    // throughout.
    stop = true;
    roller.join();
    ASSERT_TRUE(log.flush().is_ok());
    EXPECT_GE(log.iobufs().stable_lsn(), log.iobufs().highest_reserved_lsn());
    for (auto& v : per) {
      for (auto& d : v) {
        if (d.aborted && d.ptr.is_blob()) continue;  // its blob is gone with the abort
        expect_reads_back(log, d);
      }
    }
  }
}

TEST(LogWrite, ConcurrentCommittersFindTheirWritesInTheSyncedImage) {
  FaultFs fs;
  auto open = must_open(fs, 4096);
  Log& log = *open.log;
  constexpr int kThreads = 16, kOps = 60;
  std::vector<std::vector<Done>> acked(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        PageId pid = 2 + static_cast<PageId>(t * kOps + i);
        auto bytes = item(1 + pid % 40, pid);
        auto r = log.reserve(LogKind::Replace, pid, bytes);
        ASSERT_TRUE(r.is_ok());
        Lsn lsn = r->lsn();
        DiskPointer ptr = r->pointer();
        log.iobufs().queue_link_mark(pid, CacheInfo{0, lsn, ptr, r->log_size()});
        ASSERT_TRUE(std::move(*r).complete().is_ok());
        // The write joins the acknowledged list only after this wait returns, so each entry there
        // is a durability promise the crash image must keep.
        ASSERT_TRUE(log.make_stable(lsn).is_ok());
        acked[t].push_back({pid, lsn, ptr, bytes, false});
      }
    });
  }
  for (auto& t : ts) t.join();
  // No final flush: what the waits acknowledged must already survive a power loss.
  auto image = fs.crash_image();
  // The image is opened as a database of its own while the first log is still running, so nothing
  // written at shutdown can help it.
  auto after = must_open(*image, 4096);
  for (auto& v : acked) {
    for (auto& d : v) {
      ASSERT_LT(d.pid, after.snapshot.pt.size());
      ASSERT_TRUE(after.snapshot.pt[d.pid].is_present()) << d.pid;
      EXPECT_EQ(after.snapshot.pt[d.pid].base.lsn, d.lsn);
      expect_reads_back(*after.log, d);
    }
  }
}

TEST(LogWrite, MessageEndingExactlyAtTheEndOfALargestSegment) {
  FaultFs fs;
  const std::uint64_t ss = 16u << 20;
  auto open = must_open(fs, ss, true);
  Log& log = *open.log;
  std::vector<Done> done;
  // Fill the first segment so that the last message ends exactly at 2^24.
  const std::size_t body = ss / 4 - 52;
  // Three kinds of size matter here: the largest inline body, what is left of the segment, and the
  // header. Bodies of the largest inline size are written until one more would not leave room for
  // another message, and the last one takes the rest.
  while (true) {
    std::uint64_t used = static_cast<std::uint64_t>(log.iobufs().highest_reserved_lsn() + 1);
    std::uint64_t left = ss - used;
    // The last message takes exactly what is left: header (11 bytes here) plus body.
    std::size_t len = left > body + 64 ? body : left - message_header_len(left - 5, 0, 2);
    auto bytes = item(len, used);
    auto r = log.reserve(LogKind::Replace, 2, bytes);
    ASSERT_TRUE(r.is_ok());
    done.push_back({2, r->lsn(), r->pointer(), bytes, false});
    ASSERT_TRUE(std::move(*r).complete().is_ok());
    // Uses the value of left from before the reservation, the same test that chose the length, so
    // the loop stops right after the filling message.
    if (left <= body + 64) break;
  }
  ASSERT_EQ(log.iobufs().highest_reserved_lsn() + 1, static_cast<Lsn>(ss));
  // With no byte left, even the 8-byte Free message has to open the next segment.
  auto next = log.reserve(LogKind::Free, 3, {});
  ASSERT_TRUE(next.is_ok());
  // The next segment begins with the note naming where the run began.
  EXPECT_EQ(next->lsn(), static_cast<Lsn>(ss + SEG_HEADER_LEN + message_header_len(8, 1, BATCH_MANIFEST_PAGE_ID) + 8));
  ASSERT_TRUE(std::move(*next).complete().is_ok());
  ASSERT_TRUE(log.flush().is_ok());
  expect_reads_back(log, done.back());
}

TEST(LogWrite, WriteFailureIsStoredAndWakesWaiters) {
  for (test::Op op : {test::Op::Pwrite, test::Op::Datasync}) {
    FaultFs fs;
    auto open = must_open(fs, 4096);
    Log& log = *open.log;
    // The fault is armed only after the log is open, so startup's own writes and syncs are not
    // hit.
    fs.fail(op, 1, EIO);
    auto r = log.reserve(LogKind::Replace, 2, item(10, 1));
    ASSERT_TRUE(r.is_ok());
    Lsn lsn = r->lsn();
    ASSERT_TRUE(std::move(*r).complete().is_ok());
    // complete() succeeded because it only finished the message in memory; the failure surfaces
    // where durability is asked for.
    auto s = log.make_stable(lsn);
    ASSERT_TRUE(s.is_err());
    EXPECT_TRUE(s.error().is_io());
    EXPECT_TRUE(open.config.global_error->has_error());
    // Once the error is stored, new reservations are refused, so no later write can be
    // acknowledged after a gap.
    EXPECT_TRUE(log.reserve(LogKind::Replace, 3, item(1, 1)).is_err());
    EXPECT_LT(log.iobufs().stable_lsn(), lsn);
    std::size_t syncs = fs.count(test::Op::Sync);
    open.log.reset();  // shutdown after a failure neither flushes nor syncs
    EXPECT_EQ(fs.count(test::Op::Sync), syncs);
  }
}

// Each flush leaves a durable mark that recovery can read: the header of the segment holding
// the published point vouches for it before the flush returns. So the newest segment's
// flushed bytes are known durable, and damage to any of them (as kill -9 leaves the file) is
// refused untouched instead of cut off as a torn tail.
TEST(LogWrite, FlushedBytesOfTheNewestSegmentAreVouchedForByItsHeader) {
  constexpr std::uint64_t ss = 4096;
  FaultFs fs;
  auto open = must_open(fs, ss);
  Log& log = *open.log;
  std::vector<Done> acked;
  for (int i = 0; i < 12; ++i) {
    auto bytes = item(20 + i, i);
    auto r = log.reserve(LogKind::Replace, 2 + i, bytes);
    ASSERT_TRUE(r.is_ok());
    acked.push_back({static_cast<PageId>(2 + i), r->lsn(), r->pointer(), bytes, false});
    ASSERT_TRUE(std::move(*r).complete().is_ok());
    // Flushes follow writes 2, 5, 8 and 11, so the last one covers all twelve.
    if (i % 3 == 2) {
      ASSERT_TRUE(log.flush().is_ok());
    }
  }
  const auto db = fs.contents(test::db_path());
  const Lsn last = acked.back().lsn;
  auto header = SegmentHeader::decode(std::span<const std::uint8_t, SEG_HEADER_LEN>(db.data(), SEG_HEADER_LEN));
  ASSERT_TRUE(header.ok);
  EXPECT_EQ(header.lsn, 0);
  // The header must vouch for more than the last message's first byte, as the flush reached its
  // end.
  EXPECT_GT(header.max_stable_lsn, last);
  for (const Done& d : acked) {
    for (bool zero : {false, true}) {
      SCOPED_TRACE(std::to_string(d.lsn) + (zero ? " zeroed" : " flipped"));
      auto damaged = db;
      // Three bytes into the message is the last checksum byte. The flip damages only that byte,
      // while zeroing eight bytes also wipes the kind, the lengths and the start of the body.
      const std::size_t at = d.ptr.lid() + 3;
      if (zero) {
        std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at), damaged.begin() + static_cast<std::ptrdiff_t>(at + 8), 0);
      } else {
        damaged[at] ^= 0x10;
      }
      FaultFs copy;
      auto config = test::open_log_config(copy, ss);
      // The bodies are 20 to 31 bytes and stay inline, so the database file by itself holds
      // everything these copies need.
      copy.set_contents(test::db_path(), damaged);
      auto r = recover_snapshot(config);
      ASSERT_FALSE(r.is_ok());
      EXPECT_NE(r.error().display().find(test::db_path() + " at file offset"), std::string::npos) << r.error().display();
      // A refused recovery must not cut or zero anything, so that the damaged file can still be
      // examined or repaired.
      EXPECT_EQ(copy.contents(test::db_path()), damaged);
    }
  }
  // A header lost to damage while the messages after it read back: refused, not a tear.
  {
    auto damaged = db;
    std::fill(damaged.begin(), damaged.begin() + SEG_HEADER_LEN, 0);
    FaultFs copy;
    auto config = test::open_log_config(copy, ss);
    copy.set_contents(test::db_path(), damaged);
    auto r = recover_snapshot(config);
    ASSERT_FALSE(r.is_ok());
    EXPECT_NE(r.error().display().find("expected a valid segment header at file offset 0 for the segment at lsn 0"),
              std::string::npos)
        << r.error().display();
    EXPECT_EQ(copy.contents(test::db_path()), damaged);
  }
  // The undamaged bytes do recover by the same route, which shows that the refusals above come
  // from the damage and not from the copying.
  FaultFs whole;
  auto config = test::open_log_config(whole, ss);
  whole.set_contents(test::db_path(), db);
  auto r = recover_snapshot(config);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  for (const Done& d : acked) EXPECT_EQ(r->pt.at(d.pid).base.lsn, d.lsn);
}

// The newest segment lost whole (the file cut at its start, as a cut or a swapped slot leaves
// it) is refused: once the durable point entered it, the header of the segment that held the
// point before vouches for it too, so the loss is not taken for a segment never written.
TEST(LogWrite, TheNewestSegmentLostWholeIsRefused) {
  constexpr std::uint64_t ss = 4096;
  FaultFs fs;
  auto open = must_open(fs, ss);
  Log& log = *open.log;
  Lsn last = 0;
  LogOffset last_lid = 0;
  // Writes and flushes until a message lies past lsn 9216, well inside the third segment, so the
  // durable point has moved into a segment after the first.
  for (int i = 0; static_cast<std::uint64_t>(last) < 2 * ss + 1024; ++i) {
    auto r = log.reserve(LogKind::Replace, 2 + i, item(300, i));
    ASSERT_TRUE(r.is_ok());
    last = r->lsn();
    last_lid = r->pointer().lid();
    ASSERT_TRUE(std::move(*r).complete().is_ok());
    ASSERT_TRUE(log.flush().is_ok());
  }
  auto damaged = fs.contents(test::db_path());
  // Rounds the last message's file offset down to its segment's start.
  const LogOffset slot = last_lid - last_lid % ss;
  ASSERT_GT(slot, 0u);
  // The file may end in the middle of its last slot, so its size is rounded up to whole segments
  // first: 9700 becomes 12288. This makes sure that the cut below removes the newest segment and
  // no other.
  ASSERT_EQ(slot + ss, (damaged.size() + ss - 1) / ss * ss) << "the newest segment is the file's last slot";
  damaged.resize(slot);
  FaultFs copy;
  auto config = test::open_log_config(copy, ss);
  copy.set_contents(test::db_path(), damaged);
  auto r = recover_snapshot(config);
  ASSERT_FALSE(r.is_ok()) << "recovered through lsn " << r->stable_lsn.value_or(-1) << ", flushed through " << last;
  EXPECT_EQ(copy.contents(test::db_path()), damaged);
}

TEST(LogWrite, CrashImageHoldsEverythingAFlushAcknowledged) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    FaultFs fs;
    std::vector<Done> acked;
    auto open = must_open(fs, 256);
    Log& log = *open.log;
    std::mt19937_64 rng(seed);
    std::vector<Done> pending;
    std::map<PageId, CacheInfo> infos;
    for (int i = 0; i < 80; ++i) {
      PageId pid = 2 + rng() % 30;
      auto bytes = item(rng() % 10, rng());
      auto r = log.reserve(LogKind::Replace, pid, bytes);
      ASSERT_TRUE(r.is_ok());
      pending.push_back({pid, r->lsn(), r->pointer(), bytes, false});
      CacheInfo info{0, r->lsn(), r->pointer(), r->log_size()};
      auto old = infos.find(pid);
      ASSERT_TRUE(log.iobufs()
                      .queue_replace_mark(pid, r->lsn(), old == infos.end() ? std::vector<CacheInfo>{}
                                                                            : std::vector<CacheInfo>{old->second},
                                          info)
                      .is_ok());
      infos[pid] = info;
      ASSERT_TRUE(std::move(*r).complete().is_ok());
      if (rng() % 7 == 0) {
        ASSERT_TRUE(log.flush().is_ok());
        // Writes move from pending to acked only after the flush returns; those still pending at
        // the end may or may not survive and are not checked for.
        acked.insert(acked.end(), pending.begin(), pending.end());
        pending.clear();
      }
    }
    // Odd seeds pass a seed to the crash image and even ones pass none, so both forms are
    // exercised.
    auto image = fs.crash_image(seed % 2 ? std::optional<std::uint64_t>(seed) : std::nullopt);
    auto after = must_open(*image, 256);
    // The last acknowledged write of each page is present at that write or a later one.
    std::map<PageId, Lsn> last;
    // acked is in lsn order because one thread wrote it, so the last assignment for a page leaves
    // its newest acknowledged lsn.
    for (auto& d : acked) last[d.pid] = d.lsn;
    for (auto [pid, lsn] : last) {
      ASSERT_LT(pid, after.snapshot.pt.size()) << "seed " << seed;
      ASSERT_TRUE(after.snapshot.pt[pid].is_present()) << "seed " << seed << " pid " << pid;
      ASSERT_GE(after.snapshot.pt[pid].base.lsn, lsn) << "seed " << seed << " pid " << pid;
    }
  }
}

// Several lives of one database, each ending in a power loss at a random point: segments are
// freed, zeroed and reused across opens, and every acknowledged image must survive them all.
TEST(LogWrite, RepeatedPowerLossesKeepEveryAcknowledgedImage) {
  const char* seeds = std::getenv("GLISK_POWER_LOSS_SEEDS");  // more for a long local run
  std::size_t checked = 0;
  for (std::uint64_t seed = 0; seed < (seeds ? std::stoull(seeds) : 12); ++seed) {
    std::mt19937_64 rng(seed);
    auto fs = std::make_unique<FaultFs>();
    std::map<PageId, Lsn> floor;  // lowest lsn each page's image may have
    for (int life = 0; life < 6; ++life) {
      auto open = must_open(*fs, 256);
      // Counts the pages checked at each open. The first life has none, because floor is still
      // empty.
      checked += floor.size();
      for (auto [pid, lsn] : floor) {
        ASSERT_LT(pid, open.snapshot.pt.size()) << "seed " << seed << " life " << life;
        ASSERT_TRUE(open.snapshot.pt[pid].is_present()) << "seed " << seed << " life " << life << " pid " << pid;
        const Frag& base = open.snapshot.pt[pid].base;
        ASSERT_GE(base.lsn, lsn) << "seed " << seed << " life " << life << " pid " << pid;
        // A page table entry alone is not proof: the segment it points at may have been reused, so
        // the image is read as well.
        auto back = open.log->read(pid, base.lsn, base.pointer);
        ASSERT_TRUE(back.is_ok()) << "seed " << seed << " life " << life << ": " << back.error().display();
        ASSERT_TRUE(back->kind == LogRead::Kind::Inline || back->kind == LogRead::Kind::Blob)
            << "seed " << seed << " life " << life << " pid " << pid;
      }
      std::map<PageId, CacheInfo> infos;
      for (PageId pid = 0; pid < open.snapshot.pt.size(); ++pid) {
        const PageState& st = open.snapshot.pt[pid];
        // Replace marks in this life must name locations written in earlier ones, or the log could
        // not tell that the old segments have emptied.
        if (st.is_present()) infos[pid] = CacheInfo{0, st.base.lsn, st.base.pointer, st.base.size};
        if (st.is_present()) floor[pid] = st.base.lsn;  // recovered state is durable once opened
      }
      Log& log = *open.log;
      std::map<PageId, Lsn> pending;
      int ops = 20 + static_cast<int>(rng() % 60);
      for (int i = 0; i < ops; ++i) {
        // Only twelve pages take the writes, so images are replaced quickly and segments become
        // free to be reused.
        PageId pid = 2 + rng() % 12;
        // Some items go to blob files (over 12 bytes here), some reservations are aborted.
        auto r = log.reserve(LogKind::Replace, pid, item(rng() % 20, rng()));
        ASSERT_TRUE(r.is_ok());
        // An aborted write changes none of the maps: the page keeps its older image, and the floor
        // must still hold for it.
        if (rng() % 4 == 0) {
          ASSERT_TRUE(std::move(*r).abort().is_ok());
          continue;
        }
        CacheInfo info{0, r->lsn(), r->pointer(), r->log_size()};
        std::vector<CacheInfo> old;
        if (auto it = infos.find(pid); it != infos.end()) old.push_back(it->second);
        ASSERT_TRUE(log.iobufs().queue_replace_mark(pid, r->lsn(), old, info).is_ok());
        infos[pid] = info;
        pending[pid] = r->lsn();
        ASSERT_TRUE(std::move(*r).complete().is_ok());
        if (rng() % 9 == 0) {
          ASSERT_TRUE(log.flush().is_ok());
          // The floor rises only for writes a returned flush covers. Pending ones are forgotten
          // with the crash, and the next open sets the floor from what was found.
          for (auto [p, l] : pending) floor[p] = l;
          pending.clear();
        }
      }
      auto image = fs->crash_image(rng() % 2 ? std::optional<std::uint64_t>(rng()) : std::nullopt);
      // The order matters. The image is taken while the log is open, before closing it can write
      // more; then the log is closed, and only after that is the file system it uses replaced.
      open.log.reset();
      fs = std::move(image);
    }
  }
  // Guards against a run that passes because no page was ever carried from one life to the next.
  EXPECT_GT(checked, 100u);
  std::printf("power losses: %zu page images checked\n", checked);
}

TEST(WriteIntervals, OutOfOrderCompletionsAndBatchesPublishTheDurablePrefix) {
  WriteIntervals iv;
  // Bytes through 99 are durable and the next expected write starts at 100. mark() takes a start
  // and a length, so the call below covers 200 to 299.
  iv.stable_lsn = 99;
  // B before A: nothing is published until A lands, but B's bytes count as partially stable.
  EXPECT_EQ(iv.mark(200, 100), std::optional<Lsn>(99));
  EXPECT_EQ(iv.stable_lsn, 99);
  EXPECT_TRUE(iv.partially_stable(250));
  EXPECT_FALSE(iv.partially_stable(150));
  // Filling the gap publishes both writes at once, through 299.
  EXPECT_EQ(iv.mark(100, 100), std::optional<Lsn>(299));

  // In each case bytes through 299 are durable and 300 to 399 arrive. A batch is given by its
  // first and last lsn. One ending past 399 holds the point just below its start, so 350 to 500
  // gives 349; one ending at 380 is whole and holds nothing back. With a further batch ahead at
  // 450, the point goes to the end of the batch just completed, 320, or nothing is published if
  // none was completed. An open batch has INT64_MAX as its end and therefore never counts as
  // whole.
  struct Case {
    const char* name;
    std::vector<std::pair<Lsn, Lsn>> batches;
    std::pair<Lsn, std::uint64_t> write;
    std::optional<Lsn> publish;
  } cases[] = {
      {"no batch", {}, {300, 100}, 399},
      {"batch partly durable", {{350, 500}}, {300, 100}, 349},
      {"batch whole, none left", {{350, 380}}, {300, 100}, 399},
      {"first batch ahead, one whole removed", {{300, 320}, {450, 500}}, {300, 100}, 320},
      {"first batch ahead, none removed", {{450, 500}}, {300, 100}, std::nullopt},
      {"open batch", {{350, INT64_MAX}}, {300, 100}, 349},
  };
  for (auto& c : cases) {
    WriteIntervals w;
    w.stable_lsn = 299;
    for (auto [l, h] : c.batches) w.add_batch(l, h);
    EXPECT_EQ(w.mark(c.write.first, c.write.second), c.publish) << c.name;
  }
}

}  // namespace
}  // namespace glisk
