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

}  // namespace
}  // namespace glisk
