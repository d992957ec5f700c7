// kill -9 loop over trees and transactions: the writers of crash_workload.h run in a child
// process and report what they flushed through a pipe. After each kill the parent reopens
// the database and checks it as crash_workload.h says.
// CI runs many iterations (scripts/ci/glisk-crash.sh); the test suite runs a few.
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "support/kill_child.h"
#include "tree/crash_workload.h"

namespace glisk {
namespace {

const char* env(const char* name) { return std::getenv(name); }

TEST(TreeCrashWriter, Run) {
  if (!env("GLISK_TREE_CRASH_DIR")) GTEST_SKIP() << "runs as the child of TreeCrashLoop";
  int run = std::atoi(env("GLISK_TREE_CRASH_RUN"));
  int fd = std::atoi(env("GLISK_TREE_CRASH_FD"));
  auto db = Db::open(testing::crash_config(env("GLISK_TREE_CRASH_DIR")));
  ASSERT_TRUE(db) << db.error().display();
  std::string failure = testing::run_crash_writers(*db, run, std::nullopt, [&](int writer, std::uint64_t seq) {
    std::string line = std::to_string(writer) + " " + std::to_string(seq) + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  });
  EXPECT_EQ(failure, "");
}

TEST(TreeCrashLoop, KillNineKeepsFlushedEntriesAndWholeTransactions) {
  int iterations = env("GLISK_TREE_CRASH_ITERATIONS") ? std::atoi(env("GLISK_TREE_CRASH_ITERATIONS")) : 4;
  glisk::testing::TempDir base;
  std::string dir = (base / "db").string();
  std::map<int, std::uint64_t> flushed;  // writer -> highest sequence reported durable
  std::mt19937_64 rng(std::random_device{}());
  for (int it = 0; it < iterations; ++it) {
    auto child = testing::run_and_kill("TreeCrashWriter.Run",
                                       {{"GLISK_TREE_CRASH_DIR", dir}, {"GLISK_TREE_CRASH_RUN", std::to_string(it)}},
                                       "GLISK_TREE_CRASH_FD", std::chrono::milliseconds(60 + rng() % 200));
    ASSERT_TRUE(child.killed) << "writer exited on its own with status " << child.status;
    testing::fold_flushed(child.reported, flushed);

    auto db = Db::open(testing::crash_config(dir));
    ASSERT_TRUE(db) << "iteration " << it << ": " << db.error().display();
    auto check = testing::check_crash_state(*db, flushed);
    ASSERT_EQ(check.state, testing::CrashState::Sound)
        << "iteration " << it << ": " << testing::crash_state_name(check.state) << ": " << check.detail;
  }
  EXPECT_FALSE(flushed.empty()) << "no flush was ever reported";
  std::printf("tree crash loop: %d iterations, %zu writers checked\n", iterations, flushed.size());
}

}  // namespace
}  // namespace glisk
