// kill -9 loop: a writer process logs page images, flushes now and then, and after each
// acknowledged flush reports what it flushed through a pipe. The parent kills it at a random
// moment, reopens the database and checks that every reported image (or a later one) is there.
// CI runs many iterations (scripts/ci/glisk-crash.sh); the test suite runs a few.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "log/log.h"
#include "log/snapshot.h"
#include "support/kill_child.h"

namespace glisk {
namespace {

// Run numbers start at 1 and grow, so run 2 numbers its images from 20,000,000 and a later run's
// image compares greater than an earlier one's. This holds while one run writes fewer than ten
// million images.
constexpr std::uint64_t kSeqPerRun = 10'000'000;

// The first 8 bytes hold the sequence number and the rest is computed from it and the position, so
// an image can be checked without a stored copy. Lengths under 8 are raised to 8. With seq 2, byte
// 8 is 2 * 13 + 8 = 34.
std::vector<std::uint8_t> image_of(std::uint64_t seq, std::size_t len) {
  std::vector<std::uint8_t> b(std::max<std::size_t>(len, 8));
  put_u64_le(b.data(), seq);
  for (std::size_t i = 8; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seq * 13 + i);
  return b;
}

// Returns the sequence number of a well-formed image, nothing otherwise.
std::optional<std::uint64_t> seq_of(const std::vector<std::uint8_t>& b) {
  if (b.size() < 8) return std::nullopt;
  std::uint64_t seq = get_u64_le(b.data());
  // Rebuilding the image from its own number catches a torn body or bytes mixed from two images.
  if (image_of(seq, b.size()) != b) return std::nullopt;
  return seq;
}

const char* env(const char* name) { return std::getenv(name); }

// The loop below has no exit, so this process ends only by the parent's kill or a failed check.
// Without the environment variable the test is skipped, which keeps a normal run of the suite from
// hanging here.
TEST(CrashWriter, Run) {
  if (!env("GLISK_CRASH_DIR")) GTEST_SKIP() << "runs as the child of CrashLoop";
  std::string dir = env("GLISK_CRASH_DIR");
  std::uint64_t ss = std::stoull(env("GLISK_CRASH_SS"));
  std::uint64_t run = std::stoull(env("GLISK_CRASH_RUN"));
  int fd = std::stoi(env("GLISK_CRASH_FD"));
  auto config = LogConfig::open(disk::posix_fs(), dir, ss, false);
  ASSERT_TRUE(config.is_ok()) << config.error().display();
  auto snap = recover_snapshot(*config);
  ASSERT_TRUE(snap.is_ok()) << snap.error().display();
  auto log = Log::start(*config, *snap);
  ASSERT_TRUE(log.is_ok()) << log.error().display();
  // Where each page's current image lies. A replace mark must name the location it replaces,
  // including one written by an earlier run, so the map starts from the recovered snapshot.
  std::map<PageId, CacheInfo> last;
  for (PageId pid = 0; pid < snap->pt.size(); ++pid) {
    const PageState& st = snap->pt[pid];
    if (st.is_present() && st.frags.empty()) last[pid] = CacheInfo{0, st.base.lsn, st.base.pointer, st.base.size};
  }
  std::mt19937_64 rng(run);
  std::string pending;
  for (std::uint64_t i = 0;; ++i) {
    std::uint64_t seq = run * kSeqPerRun + i;
    PageId pid = 2 + rng() % 64;
    // One write in eight is a third of a segment, above the inline limit of a quarter segment less
    // 52 bytes, so it goes to a blob file: 85 against 12 for 256-byte segments.
    std::size_t len = rng() % 8 == 0 ? ss / 3 : 8 + rng() % (ss / 16);
    auto r = (*log)->reserve(LogKind::Replace, pid, image_of(seq, len));
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    // The location is copied out now because complete() below consumes the reservation.
    CacheInfo info{0, r->lsn(), r->pointer(), r->log_size()};
    std::vector<CacheInfo> old;
    if (auto it = last.find(pid); it != last.end()) old.push_back(it->second);
    ASSERT_TRUE((*log)->iobufs().queue_replace_mark(pid, r->lsn(), old, info).is_ok());
    last[pid] = info;
    ASSERT_TRUE(std::move(*r).complete().is_ok());
    pending += std::to_string(pid) + " " + std::to_string(seq) + "\n";
    if (rng() % 16 == 0) {
      ASSERT_TRUE((*log)->flush().is_ok());
      // Writes are reported only after the flush that covers them has returned. A kill between the
      // two leaves the parent with less to check, never with a claim that was not acknowledged.
      ASSERT_EQ(::write(fd, pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
      pending.clear();
    }
  }
}

// Reads every present page's image back; returns pid -> seq.
std::map<PageId, std::uint64_t> recovered_images(const std::string& dir, std::uint64_t ss, std::string& problem) {
  std::map<PageId, std::uint64_t> out;
  auto config = LogConfig::open(disk::posix_fs(), dir, ss, false);
  // The comma operator stores the message and then returns the map; callers tell failure from an
  // empty database by whether problem is empty.
  if (!config) return problem = config.error().display(), out;
  auto snap = recover_snapshot(*config);
  if (!snap) return problem = "recovery: " + snap.error().display(), out;
  auto log = Log::start(*config, *snap);
  if (!log) return problem = "start: " + log.error().display(), out;
  for (PageId pid = 2; pid < snap->pt.size(); ++pid) {
    const PageState& st = snap->pt[pid];
    if (!st.is_present()) continue;
    auto r = (*log)->read(pid, st.base.lsn, st.base.pointer);
    if (!r) return problem = "read pid " + std::to_string(pid) + ": " + r.error().display(), out;
    auto seq = seq_of(r->bytes);
    if (!seq) return problem = "pid " + std::to_string(pid) + " holds a damaged image", out;
    out[pid] = *seq;
  }
  return out;
}

// Each segment size keeps its own directory across iterations, so iterations 0, 3 and 6 reopen the
// same 256-byte-segment database and build on what the earlier kills left.
TEST(CrashLoop, KillNineKeepsEverythingFlushed) {
  int iterations = env("GLISK_CRASH_ITERATIONS") ? std::atoi(env("GLISK_CRASH_ITERATIONS")) : 6;
  auto base = std::filesystem::temp_directory_path() /
              ("glisk-crash-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(base);
  const std::uint64_t sizes[] = {256, 4096, 65536};
  std::map<std::uint64_t, std::map<PageId, std::uint64_t>> acked;  // per segment size
  std::mt19937_64 rng(std::random_device{}());
  for (int it = 0; it < iterations; ++it) {
    std::uint64_t ss = sizes[it % 3];
    std::string dir = (base / std::to_string(ss)).string();
    auto run = testing::run_and_kill("CrashWriter.Run",
                                     {{"GLISK_CRASH_DIR", dir},
                                      {"GLISK_CRASH_SS", std::to_string(ss)},
                                      {"GLISK_CRASH_RUN", std::to_string(it + 1)}},
                                     "GLISK_CRASH_FD", std::chrono::milliseconds(20 + rng() % 50));
    ASSERT_TRUE(run.killed) << "writer exited on its own with status " << run.status;
    const std::string& reported = run.reported;
    auto& mine = acked[ss];
    std::size_t pos = 0;
    // Only lines ending in a newline are taken, so a report cut short by the kill is dropped.
    for (std::size_t nl; (nl = reported.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      PageId pid = 0;
      std::uint64_t seq = 0;
      ASSERT_EQ(std::sscanf(reported.c_str() + pos, "%lu %lu", &pid, &seq), 2);
      mine[pid] = std::max(mine[pid], seq);
    }
    std::string problem;
    auto got = recovered_images(dir, ss, problem);
    ASSERT_TRUE(problem.empty()) << "iteration " << it << " ss " << ss << ": " << problem;
    for (auto [pid, seq] : mine) {
      ASSERT_TRUE(got.count(pid)) << "iteration " << it << " ss " << ss << ": flushed pid " << pid << " is gone";
      // A larger number is fine, since a write made after the last report may have reached the
      // disk too.
      ASSERT_GE(got[pid], seq) << "iteration " << it << " ss " << ss << ": pid " << pid << " went back";
    }
    // What recovery found is the new floor: later runs may only move forward from it.
    for (auto [pid, seq] : got) mine[pid] = std::max(mine[pid], seq);
  }
  std::size_t pages = 0;
  for (auto& [ss, m] : acked) pages += m.size();
  // A loop that never got a flush acknowledged would prove nothing.
  EXPECT_GT(pages, 0u);
  std::printf("crash loop: %d iterations, %zu pages checked\n", iterations, pages);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace glisk
