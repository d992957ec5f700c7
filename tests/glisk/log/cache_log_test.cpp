#include "log/cache_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/epoch.h"

namespace glisk {
namespace {

// The page cache's view of the log over a real database directory: reserve, mark, complete,
// flush, read back; then reopen and find the page in the recovered snapshot.
TEST(CacheLog, PageCacheSeamRoundTripsOverARealDatabase) {
  auto dir = std::filesystem::temp_directory_path() /
             ("glisk-cachelog-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  Config cfg = Config::new_config();
  cfg.path(dir).segment_size(4096);
  Lsn lsn = 0;
  DiskPointer ptr;
  {
    auto rc = cfg.open_running();
    ASSERT_TRUE(rc.is_ok()) << rc.error().display();
    CacheLogStarter starter;
    auto snap = starter.recover_snapshot(*rc);
    ASSERT_TRUE(snap.is_ok()) << snap.error().display();
    auto log = starter.start(*rc, *snap);
    ASSERT_TRUE(log.is_ok()) << log.error().display();
    Guard g = Guard::unprotected();
    // The page cache writes the META page before any other.
    Update meta = Update::meta(Meta{});
    auto mr = (*log)->reserve(META_PAGE_ID, LogKind::Replace, &meta, g);
    ASSERT_TRUE(mr.is_ok());
    CacheInfo meta_info{1, (*mr)->lsn(), (*mr)->pointer(), (*mr)->log_size()};
    ASSERT_TRUE((*log)->queue_replace_mark(META_PAGE_ID, (*mr)->lsn(), {}, meta_info, g).is_ok());
    ASSERT_TRUE((*mr)->complete().is_ok());
    Update counter = Update::counter(300);
    auto r = (*log)->reserve(COUNTER_PAGE_ID, LogKind::Replace, &counter, g);
    ASSERT_TRUE(r.is_ok());
    lsn = (*r)->lsn();
    ptr = (*r)->pointer();
    CacheInfo info{1, lsn, ptr, (*r)->log_size()};
    ASSERT_TRUE((*log)->queue_replace_mark(COUNTER_PAGE_ID, lsn, {}, info, g).is_ok());
    ASSERT_TRUE((*r)->complete().is_ok());
    auto m = (*log)->reserve_batch_manifest(g);
    ASSERT_TRUE(m.is_ok());
    ASSERT_TRUE((*m)->write_batch_manifest((*log)->highest_reserved_lsn()).is_ok());
    ASSERT_TRUE((*log)->flush().is_ok());
    auto back = (*log)->read(COUNTER_PAGE_ID, lsn, ptr);
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(back->status, cache::LogRead::Status::Inline);
    EXPECT_EQ(back->content, cache::LogRead::Content::Counter);
    EXPECT_EQ(back->kind_name, "Counter");
    EXPECT_EQ(back->body, (std::vector<std::uint8_t>{0xF1, 0x3C}));
  }
  {
    auto rc = cfg.open_running();
    ASSERT_TRUE(rc.is_ok()) << rc.error().display();
    auto snap = CacheLogStarter().recover_snapshot(*rc);
    ASSERT_TRUE(snap.is_ok());
    ASSERT_GT(snap->pt.size(), COUNTER_PAGE_ID);
    EXPECT_EQ(snap->pt[COUNTER_PAGE_ID].base.lsn, lsn);
    EXPECT_EQ(snap->pt[COUNTER_PAGE_ID].base.pointer, ptr);
  }
  std::filesystem::remove_all(dir);
}

// A write batch through the seam: its begin record, the writes and its end record follow one
// another in the current IO buffer (nothing is sealed for the batch), and the durable point
// stays below the batch until its end record is durable, even when the writes are on disk.
TEST(CacheLog, BatchRecordsGoInLineAndHoldTheDurablePointUntilTheEnd) {
  auto dir = std::filesystem::temp_directory_path() /
             ("glisk-cachelog-batch-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  Config cfg = Config::new_config();
  cfg.path(dir).segment_size(4096);
  {
    auto rc = cfg.open_running();
    ASSERT_TRUE(rc.is_ok()) << rc.error().display();
    CacheLogStarter starter;
    auto snap = starter.recover_snapshot(*rc);
    ASSERT_TRUE(snap.is_ok());
    auto started = starter.start(*rc, *snap);
    ASSERT_TRUE(started.is_ok());
    auto& log = static_cast<CacheLog&>(**started);
    IoBufs& bufs = log.log().iobufs();
    Guard g = Guard::unprotected();
    auto buffer = bufs.current();

    auto batch = log.reserve_batch_manifest(g);
    ASSERT_TRUE(batch.is_ok());
    Lsn begin = (*batch)->lsn();
    Update counter = Update::counter(7);
    auto w = log.reserve(COUNTER_PAGE_ID, LogKind::Replace, &counter, g);
    ASSERT_TRUE(w.is_ok());
    Lsn write = (*w)->lsn();
    DiskPointer write_ptr = (*w)->pointer();
    std::uint64_t write_size = (*w)->log_size();
    EXPECT_EQ(write, begin + static_cast<Lsn>((*batch)->log_size()));
    ASSERT_TRUE((*w)->complete().is_ok());
    // The write is on disk, yet nothing of the open batch counts as durable.
    ASSERT_TRUE(bufs.make_stable(write, true).is_ok());
    EXPECT_LT(bufs.stable_lsn(), begin);

    buffer = bufs.current();
    ASSERT_TRUE((*batch)->write_batch_manifest(log.highest_reserved_lsn()).is_ok());
    EXPECT_EQ(bufs.current(), buffer) << "ending the batch sealed an IO buffer";
    ASSERT_TRUE(log.flush().is_ok());
    EXPECT_GE(bufs.stable_lsn(), write + static_cast<Lsn>(write_size) + 23);

    auto db = disk::file_over_fd(rc->file()->fd(), rc->file());
    LogConfig lc = log_config_of(*rc);
    SegmentNumber seg{static_cast<std::uint64_t>(begin) / 4096};
    auto first = read_message(FileSource(*db), (*batch)->pointer().lid(), seg, lc);
    ASSERT_TRUE(first.is_ok());
    EXPECT_EQ(first->kind, LogRead::Kind::BatchBegin);
    auto end = read_message(FileSource(*db), write_ptr.lid() + write_size, seg, lc);
    ASSERT_TRUE(end.is_ok());
    EXPECT_EQ(end->kind, LogRead::Kind::BatchEnd);
    EXPECT_EQ(end->manifest_lsn, begin);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace glisk
