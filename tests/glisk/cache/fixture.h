// A page cache over the in-memory log, in a unique temporary directory.
#pragma once

#include <gtest/gtest.h>

#include "cache/page_cache.h"
#include "support/fake_log.h"
#include "support/temp_dir.h"

namespace glisk::testing {

// Opens a running config in its own directory on construction; start then builds the cache, so a
// test can first change the starter's snapshot or errors.
struct CacheFixture {
  // Declared first so that it is destroyed last, after the cache and config.
  TempDir dir;
  FakeStarter starter;
  std::shared_ptr<PageCache> pc;
  // Not owned; null until start succeeds.
  FakeLog* log = nullptr;

  explicit CacheFixture(std::uint64_t cache_capacity = 1 << 20, std::uint64_t segment_size = 1 << 16) {
    Config c;
    c.path(dir.path()).cache_capacity(cache_capacity).segment_size(segment_size);
    auto rc = c.open_running();
    EXPECT_TRUE(rc) << rc.error().display();
    running.emplace(std::move(*rc));
  }
  void start() {
    auto r = PageCache::start(*running, starter);
    ASSERT_TRUE(r) << r.error().display();
    pc = std::move(*r);
    log = starter.last;
  }
  std::optional<RunningConfig> running;
};

inline IVec key(std::string_view s) { return IVec::from_string(s); }

}  // namespace glisk::testing
