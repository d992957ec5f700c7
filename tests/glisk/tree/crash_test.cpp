// kill -9 loop over trees and transactions: writer threads in a child process put
// numbered entries, every second one as a transaction over three trees and the others as
// plain inserts into a fourth, flush now and then and report what they flushed through a
// pipe. After each kill the parent reopens the database and checks that every reported
// entry is there, that each transaction is in all three trees or in none, that each
// writer's entries form a prefix of its sequence, and that the trees are sound.
// CI runs many iterations (scripts/ci/glisk-crash.sh); the test suite runs a few.
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "support/kill_child.h"
#include "tree/tree_fixture.h"

namespace glisk {
namespace {

using testing::collect;

constexpr int kWriters = 3;
const char* const kTrees[] = {"tx-a", "tx-b", "tx-c", "plain"};

const char* env(const char* name) { return std::getenv(name); }

std::string key_of(int writer, std::uint64_t seq) {
  char b[40];
  std::snprintf(b, sizeof b, "w%04d/%012llu", writer, static_cast<unsigned long long>(seq));
  return b;
}
// Some values are large enough to live in blob files, which recovery must keep.
std::string value_of(const std::string& key, std::uint64_t seq) {
  return key + std::string(seq % 97 == 0 ? 20000 : seq % 13 == 0 ? 3000 : seq % 50, 'v');
}

Config crash_config(const std::string& dir) {
  Config c;
  c.path(dir).segment_size(64 << 10).cache_capacity(8 << 20);
  return c;
}

TEST(TreeCrashWriter, Run) {
  if (!env("GLISK_TREE_CRASH_DIR")) GTEST_SKIP() << "runs as the child of TreeCrashLoop";
  int run = std::atoi(env("GLISK_TREE_CRASH_RUN"));
  int fd = std::atoi(env("GLISK_TREE_CRASH_FD"));
  auto db = Db::open(crash_config(env("GLISK_TREE_CRASH_DIR")));
  ASSERT_TRUE(db) << db.error().display();
  std::vector<Tree> trees;
  for (auto name : kTrees) trees.push_back(*db->open_tree(name));
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      int writer = run * kWriters + w;
      std::mt19937 rng(static_cast<unsigned>(writer));
      for (std::uint64_t seq = 0;; ++seq) {
        std::string k = key_of(writer, seq), v = value_of(k, seq);
        if (seq % 2 == 0) {
          auto r = transaction(
              [&](TransactionalTree& a, TransactionalTree& b, TransactionalTree& c) -> TxResult<void> {
                GLISK_TRY(a.insert(k, v));
                GLISK_TRY(b.insert(k, v));
                GLISK_TRY(c.insert(k, v));
                return {};
              },
              trees[0], trees[1], trees[2]);
          ASSERT_TRUE(r) << r.error().error.display();
        } else {
          ASSERT_TRUE(trees[3].insert(k, v));
        }
        if (rng() % 32 == 0) {
          ASSERT_TRUE(trees[3].flush());
          std::string line = std::to_string(writer) + " " + std::to_string(seq) + "\n";
          ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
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
    const std::string& reported = child.reported;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = reported.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      int writer = 0;
      unsigned long long seq = 0;
      ASSERT_EQ(std::sscanf(reported.c_str() + pos, "%d %llu", &writer, &seq), 2);
      flushed[writer] = std::max<std::uint64_t>(flushed[writer], seq);
    }

    auto db = Db::open(crash_config(dir));
    ASSERT_TRUE(db) << "iteration " << it << ": " << db.error().display();
    std::vector<Tree> trees;
    for (auto name : kTrees) trees.push_back(*db->open_tree(name));
    std::array<std::map<std::string, std::string>, 4> content;
    for (std::size_t t = 0; t < 4; ++t) {
      for (auto& [k, v] : collect(trees[t].iter())) content[t][k] = v;
      auto problems = check_tree(trees[t]);
      ASSERT_TRUE(problems.empty()) << "iteration " << it << " tree " << t << ": " << problems.front();
    }
    EXPECT_EQ(content[0], content[1]) << "iteration " << it << ": a transaction is in some trees only";
    EXPECT_EQ(content[0], content[2]) << "iteration " << it << ": a transaction is in some trees only";
    // Per writer: the entries present are exactly the sequence numbers 0..n-1.
    std::map<int, std::vector<std::uint64_t>> present;
    for (std::size_t t : {0u, 3u}) {
      for (auto& [k, v] : content[t]) {
        int writer = std::atoi(k.c_str() + 1);
        std::uint64_t seq = std::strtoull(k.c_str() + 6, nullptr, 10);
        ASSERT_EQ(v, value_of(k, seq)) << "iteration " << it;
        ASSERT_EQ(seq % 2 == 0, t == 0) << k;
        present[writer].push_back(seq);
      }
    }
    for (auto& [writer, seqs] : present) {
      std::sort(seqs.begin(), seqs.end());
      for (std::size_t i = 0; i < seqs.size(); ++i)
        ASSERT_EQ(seqs[i], i) << "iteration " << it << ": writer " << writer << " has a gap";
    }
    for (auto [writer, seq] : flushed) {
      ASSERT_GT(present[writer].size(), seq) << "iteration " << it << ": writer " << writer << " lost flushed entries";
    }
  }
  EXPECT_FALSE(flushed.empty()) << "no flush was ever reported";
  std::printf("tree crash loop: %d iterations, %zu writers checked\n", iterations, flushed.size());
}

}  // namespace
}  // namespace glisk
