// kill -9 loop through the glisk repository: writer threads in a child process run the
// upload sequence (hash, alias with its token, details) and push a job for each number,
// run the health check (which flushes the log) every few numbers and report what that
// flush covered through a pipe. After each kill the parent reopens the repository and
// checks that every reported number is complete, that each writer's records form a prefix
// of its sequence, and that no transaction left half of its entries behind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "glisk/support/kill_child.h"
#include "repo/glisk/glisk_repo.h"
#include "repo/glisk/keys.h"
#include "repo/glisk/kv.h"
#include "support/block_on.h"
#include "support/repo_fixtures.h"

namespace fs = std::filesystem;

namespace vex::testing {
namespace {

using repo::glisk::GliskRepo;

constexpr int kWriters = 3;
constexpr int kFlushEvery = 4;

Hash hash_of(int writer, int i) { return test_hash(static_cast<std::uint32_t>(writer * 100000 + i)); }
Alias alias_of(int writer, int i) { return Alias::from_existing("w" + std::to_string(writer) + "-" + std::to_string(i) + ".png"); }

std::shared_ptr<GliskRepo> open_repo(const fs::path& dir) {
  auto r = GliskRepo::build(dir, 8 << 20, dir / "exports");
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

TEST(GliskRepoCrashWriter, Run) {
  const char* dir = std::getenv("VEX_REPO_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "runs as the child of GliskRepoCrash";
  const int run = std::atoi(std::getenv("VEX_REPO_CRASH_RUN"));
  const int fd = std::atoi(std::getenv("VEX_REPO_CRASH_FD"));
  auto repo = open_repo(dir);
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      const int writer = run * kWriters + w;
      for (int i = 0;; ++i) {
        Hash h = hash_of(writer, i);
        if (!block_on(repo->create_hash_with_timestamp(h, "file/" + std::to_string(i), DateTime::now_utc()))) return;
        if (!block_on(repo->create_alias(alias_of(writer, i), DeleteToken::generate(), h))) return;
        Details d = Details::from_parts(InternalFormat(ImageFormat::Png), 1, 1, std::nullopt);
        if (!block_on(repo->relate_details("file/" + std::to_string(writer) + "/" + std::to_string(i), d))) return;
        repo::JobPayload job = {{"writer", writer}, {"i", i}};
        if (!block_on(repo->push("cleanup", std::move(job)))) return;
        if (i % kFlushEvery == kFlushEvery - 1) {
          if (!block_on(repo->health_check())) return;
          std::string line = std::to_string(writer) + " " + std::to_string(i) + "\n";
          if (::write(fd, line.data(), line.size()) < 0) return;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
}

// Per writer, the highest number a flush covered.
std::map<int, int> durable(const std::string& reported) {
  std::map<int, int> out;
  std::istringstream in(reported);
  int w, i;
  while (in >> w >> i) out[w] = std::max(out.count(w) ? out[w] : -1, i);
  return out;
}

TEST(GliskRepoCrash, EverythingFlushedSurvivesAndNoTransactionIsHalfDone) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("glisk-crash-" + Uuid::new_v4().to_string());
  fs::create_directories(dir);
  std::mt19937 rng(1234);
  std::size_t reports = 0;
  for (int run = 0; run < 4; ++run) {
    auto delay = std::chrono::milliseconds(150 + rng() % 350);
    auto child = glisk::testing::run_and_kill(
        "GliskRepoCrashWriter.Run",
        {{"VEX_REPO_CRASH_DIR", dir.string()}, {"VEX_REPO_CRASH_RUN", std::to_string(run)}}, "VEX_REPO_CRASH_FD", delay);
    ASSERT_TRUE(child.killed) << "the writer ended on its own: " << child.status;
    std::map<int, int> flushed = durable(child.reported);
    for (const auto& [w, i] : flushed) reports += static_cast<std::size_t>(i + 1) / kFlushEvery;

    std::map<int, int> present_jobs;
    {
      auto repo = open_repo(dir);
      for (int w = run * kWriters; w < (run + 1) * kWriters; ++w) {
        int n = 0;
        while (block_on(repo->identifier(hash_of(w, n))).value().has_value()) ++n;
        const int must = flushed.count(w) ? flushed[w] + 1 : 0;
        EXPECT_GE(n, must) << "writer " << w << " lost flushed hashes";
        // Nothing past the first gap: each writer's hashes are a prefix of its sequence.
        for (int k = n + 1; k < n + 8; ++k) EXPECT_FALSE(block_on(repo->identifier(hash_of(w, k))).value().has_value());
        for (int i = 0; i < n; ++i) {
          auto b = block_on(repo->bound(hash_of(w, i))).value();
          ASSERT_TRUE(b.has_value()) << "hash without its order entry";
          Alias a = alias_of(w, i);
          auto hash = block_on(repo->hash(a)).value();
          auto token = block_on(repo->delete_token(a)).value();
          auto listed = block_on(repo->aliases_for_hash(hash_of(w, i))).value();
          EXPECT_EQ(hash.has_value(), token.has_value()) << "alias half created";
          EXPECT_EQ(hash.has_value(), !listed.empty()) << "alias half created";
          if (i < must) {
            EXPECT_EQ(hash, hash_of(w, i));
            EXPECT_TRUE(block_on(repo->details("file/" + std::to_string(w) + "/" + std::to_string(i))).value());
          }
        }
      }
      EXPECT_TRUE(block_on(repo->health_check()).has_value());
    }
    // The queue's two trees hold the same job keys: every push landed whole or not at all.
    auto db = repo::kv::KvDb::open(dir / "v0.5.0", 8 << 20);
    ASSERT_TRUE(db.ok()) << db.error().display;
    auto queue = db.value().open_tree("vexilo-queue-tree");
    auto states = db.value().open_tree("vexilo-job-state-tree");
    ASSERT_TRUE(queue.ok() && states.ok());
    std::vector<std::string> jobs, state_keys;
    for (auto it = queue.value().scan_prefix(""); auto item = it.next();) {
      ASSERT_TRUE(item->ok());
      jobs.push_back(item->value().first);
      auto payload = nlohmann::json::parse(item->value().second);
      int w = payload["writer"], i = payload["i"];
      if (w >= run * kWriters) present_jobs[w] = std::max(present_jobs.count(w) ? present_jobs[w] : -1, i);
    }
    for (auto it = states.value().scan_prefix(""); auto item = it.next();) {
      ASSERT_TRUE(item->ok());
      state_keys.push_back(item->value().first);
    }
    EXPECT_EQ(jobs, state_keys);
    for (const auto& [w, i] : flushed) EXPECT_GE(present_jobs[w], i) << "writer " << w << " lost flushed jobs";
  }
  EXPECT_GT(reports, 0u) << "no writer reached a flush before its kill";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vex::testing
