// The page cache over the engine's own log: pages survive a close and reopen, and
// whatever `flush` returned for survives a kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "cache/page_cache.h"
#include "log/cache_log.h"
#include "support/node_contents.h"
#include "support/temp_dir.h"

// Checks that pages come back from disk, both after an orderly close and after the process is
// killed. write_pages fills four new pages and returns a model of their content, and expect_pages
// compares a reopened cache with such a model. For the crash, the parent starts this same binary
// again with CrashChild alone and hands it a directory through an environment variable. The child
// flushes, saves its model there as text and kills itself; the parent then compares that text with
// the reopened pages.
extern char** environ;

using namespace glisk;
using glisk::testing::TempDir;
using glisk::testing::contents;

namespace {
IVec key(std::string_view s) { return IVec::from_string(s); }

struct Opened {
  std::shared_ptr<PageCache> pc;
};

// Returns null when the cache fails to start, so callers assert on the result before they use it.
// The 4096-byte segments are small beside the data: 300 rounds of write_pages carry 10,350 bytes
// of values alone.
std::shared_ptr<PageCache> open_cache(const std::filesystem::path& dir, std::uint64_t segment_size = 4096) {
  Config c;
  c.path(dir).segment_size(segment_size).cache_capacity(1 << 20);
  auto rc = c.open_running();
  EXPECT_TRUE(rc) << rc.error().display();
  CacheLogStarter starter;
  auto pc = PageCache::start(std::move(*rc), starter);
  EXPECT_TRUE(pc) << pc.error().display();
  return pc ? *pc : nullptr;
}


// Writes `rounds` keys over a few pages; returns the expected content per page.
std::map<PageId, std::map<std::string, std::string>> write_pages(PageCache& pc, int rounds, const char* tag) {
  std::map<PageId, std::map<std::string, std::string>> want;
  Guard g = pin();
  auto root = meta::open_tree(pc, bytes_of("t"), g);
  EXPECT_TRUE(root);
  std::vector<PageId> pids;
  for (int i = 0; i < 4; ++i) {
    auto a = pc.allocate(Update::node(Node()), g);
    EXPECT_TRUE(a);
    pids.push_back(a->first);
    want[a->first];
  }
  for (int i = 0; i < rounds; ++i) {
    PageId pid = pids[static_cast<std::size_t>(i) % pids.size()];
    // 4 and 13 share no factor, so each page meets all 13 keys and a pair of page and key repeats
    // after 52 rounds: rounds 0 and 52 both write key 0 of the first page, with 10 and then 12
    // bytes.
    std::string k = std::string(tag) + std::to_string(i % 13);
    std::string v(static_cast<std::size_t>(10 + i % 50), static_cast<char>('a' + i % 26));
    // A link that is not installed was built on a view that is no longer current, so the loop
    // fetches a new view and tries again.
    for (;;) {
      auto view = pc.get(pid, g);
      EXPECT_TRUE(view && view->has_value());
      auto out = pc.link(pid, (*view)->view, Link::set(key(k), key(v)), g);
      EXPECT_TRUE(out);
      if (out->is_installed()) break;
    }
    want[pid][k] = v;
  }
  return want;
}

void expect_pages(PageCache& pc, const std::map<PageId, std::map<std::string, std::string>>& want) {
  Guard g = pin();
  for (const auto& [pid, kv] : want) {
    auto view = pc.get(pid, g);
    ASSERT_TRUE(view && view->has_value()) << pid;
    EXPECT_EQ(contents((*view)->node()), kv) << pid;
  }
  EXPECT_TRUE(pc.meta_pid_for_name(bytes_of("t"), g));
}
}  // namespace

TEST(RealLog, PagesSurviveCloseAndReopen) {
  TempDir dir;
  std::map<PageId, std::map<std::string, std::string>> want;
  {
    auto pc = open_cache(dir.path());
    ASSERT_TRUE(pc);
    Guard g = pin();
    EXPECT_EQ(pc->counter_view(g)->second, 0u);
    want = write_pages(*pc, 300, "k");
    // A page freed before the close is free again after it.
    auto [fpid, fview] = *pc->allocate(Update::node(Node()), g);
    ASSERT_TRUE(pc->free(fpid, fview, g)->freed);
    want.erase(fpid);
  }
  epoch::flush();
  {
    auto pc = open_cache(dir.path());
    ASSERT_TRUE(pc);
    expect_pages(*pc, want);
    Guard g = pin();
    EXPECT_EQ(pc->counter_view(g)->second, 0u);
    EXPECT_EQ(pc->free_list()->size(), 1u);
    // And once more after further writes on the reopened database.
    auto more = write_pages(*pc, 100, "m");
    for (auto& [pid, kv] : more) want[pid] = kv;
  }
  epoch::flush();
  auto pc = open_cache(dir.path());
  ASSERT_TRUE(pc);
  expect_pages(*pc, want);
}

// The child half of the crash test: writes, flushes, records what it flushed, dies.
TEST(RealLog, CrashChild) {
  const char* d = std::getenv("GLISK_CRASH_DIR");
  // A plain run of the whole suite reaches this test too; without the skip, the kill at its end
  // would take the test runner down.
  if (d == nullptr) GTEST_SKIP() << "only run by RealLog.FlushedWritesSurviveKill";
  auto pc = open_cache(d);
  ASSERT_TRUE(pc);
  auto want = write_pages(*pc, 200, "c");
  // The model is saved after flush has returned, so the file lists nothing that flush did not
  // cover.
  ASSERT_TRUE(pc->flush());
  {
    std::FILE* f = std::fopen((std::string(d) + "/expected").c_str(), "w");
    for (const auto& [pid, kv] : want)
      for (const auto& [k, v] : kv) std::fprintf(f, "%llu %s %s\n", static_cast<unsigned long long>(pid), k.c_str(), v.c_str());
    // Closing hands the buffered text to the kernel, where it outlives the process. SIGKILL runs
    // no exit handlers, so text still in the stdio buffer would be lost.
    std::fclose(f);
  }
  // Unflushed writes after this point may be lost; flushed ones may not.
  write_pages(*pc, 50, "u");
  ::kill(::getpid(), SIGKILL);
}

TEST(RealLog, FlushedWritesSurviveKill) {
  TempDir dir;
  std::string env = "GLISK_CRASH_DIR=" + dir.path().string();
  std::string filter = "--gtest_filter=RealLog.CrashChild";
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  char* argv[] = {exe, filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  pid_t child;
  ASSERT_EQ(::posix_spawn(&child, exe, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A failed assertion or a skip in the child ends in a normal exit, so death by SIGKILL shows
  // that the child got to its last line.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  std::map<PageId, std::map<std::string, std::string>> want;
  {
    std::FILE* f = std::fopen((dir.path() / "expected").c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned long long pid;
    // The widths 63 and 127 leave a byte for the terminator. Keys have at most 3 characters here
    // and values at most 59, without spaces, so a line scans as three fields.
    char k[64], v[128];
    while (std::fscanf(f, "%llu %63s %127s", &pid, k, v) == 3) want[pid][k] = v;
    std::fclose(f);
  }
  ASSERT_FALSE(want.empty());
  auto pc = open_cache(dir.path());
  ASSERT_TRUE(pc);
  Guard g = pin();
  for (const auto& [pid, kv] : want) {
    auto view = pc->get(pid, g);
    ASSERT_TRUE(view && view->has_value()) << pid;
    auto got = contents((*view)->node());
    // Keys written after the flush ("u...") may or may not be there; flushed ones are.
    for (const auto& [k, v] : kv) {
      auto it = got.find(k);
      ASSERT_NE(it, got.end()) << k;
      EXPECT_EQ(it->second, v) << k;
    }
  }
}
