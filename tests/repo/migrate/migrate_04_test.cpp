// The upgrade from the previous major version over a fixture database, a real file store and
// the in-memory repository: what each fixture row becomes, the progress and retry lines, the
// concurrency bound, and inspections for files without details.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/hex.h"
#include "repo/glisk/keys.h"
#include "repo/migrate/log_capture.h"
#include "repo/migrate/migrate_04.h"
#include "store/file_store/file_store.h"
#include "support/block_on.h"
#include "support/media/media_fixtures.h"
#include "support/mem_repo.h"
#include "support/old_db.h"
#include "sync/runtime.h"

namespace vex::repo::migrate {
namespace {

namespace fs = std::filesystem;
using testing::MemRepo;

// Blocks the calling test until op has finished. The LocalSet is made for this one call, so two
// runs share no executor.
template <class T>
T run(boost::asio::awaitable<T> op) {
  rt::LocalSet set;
  return set.block_on(std::move(op));
}

// Unwraps a repository result. The streamed message is evaluated only when the expectation fails,
// so r.error() is not touched on a success.
template <class T>
T ok(RepoResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().log_form();
  return std::move(r).value();
}

// The form in which log lines name a key, so that tests can build the expected line from the raw
// key bytes.
std::string hex_of(const std::string& key) { return hex::encode(glisk::as_span(key)); }

// GoogleTest makes a new instance for each test, so dir and repo start out empty. A test first
// puts the old database under dir/repo and the files under dir/files, then calls upgrade(), and
// afterwards looks into repo.
class Upgrade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_media::put_magick_front_first();
  }

  // What an upgrade run is given besides its configuration and the repository.
  struct Inputs {
    std::shared_ptr<TmpDir> tmp;
    store::FileStore store;
    repo_04::GliskRepo old_repo;
  };
  // A setup step that fails throws instead of returning an error, so it can't be mistaken for an
  // outcome of the upgrade. The parameters are taken by value because the coroutine frame has to
  // own them across its suspensions.
  static boost::asio::awaitable<Inputs> open_inputs(fs::path old_path, fs::path files, std::shared_ptr<MemRepo> r) {
    auto tmp = co_await TmpDir::init();
    if (!tmp) throw std::runtime_error("no tmp dir");
    auto store = co_await store::FileStore::build(files, r);
    if (!store) throw std::runtime_error("no store");
    // Two levels are checked: opening may fail, or it may succeed and hold no database. Both are
    // refused here, which is what makes the double dereference below valid.
    auto old_repo = repo_04::open(old_path);
    if (!old_repo || !*old_repo) throw std::runtime_error("no old database");
    co_return Inputs{std::move(*tmp), std::move(*store), std::move(**old_repo)};
  }

  Result<void, Error> upgrade(std::uint64_t concurrency = 32) {
    config::ConfigFile config;
    config.upgrade.concurrency = concurrency;
    // Everything comes in as a parameter and nothing is captured: parameters are copied into the
    // coroutine frame, while captures would live in the closure object.
    return run([](config::ConfigFile c, fs::path old_path, fs::path files,
                  std::shared_ptr<MemRepo> r) -> boost::asio::awaitable<Result<void, Error>> {
      Inputs in = co_await open_inputs(std::move(old_path), std::move(files), r);
      // in.tmp is passed as a copy, so this coroutine still holds the directory for the cleanup
      // that follows. The old repository and the store are given away. The outcome is kept in
      // done, so the cleanup runs after a returned error too and can't replace it.
      auto done = co_await migrate_04(std::move(c), in.tmp, std::move(in.old_repo), r, std::move(in.store));
      (void)co_await TmpDir::cleanup(std::move(in.tmp));
      co_return done;
    }(config, dir.path() / "repo", dir.path() / "files", repo));
  }

  test_media::TempFolder dir{"vexilo-upgrade"};
  // Shared with the run, so a test can inject a failure before it and read contents and call
  // counts after it.
  std::shared_ptr<MemRepo> repo = MemRepo::make();
  std::string png = test_media::Fixtures::get().bytes("png");
};

// The key must hold at least as many bytes as a digest, since memcpy does not check; the fixture's
// short key must not come here. Size and format are not part of the old key and are supplied by
// the caller.
Hash png_hash(const std::string& key, std::size_t size) {
  Hash::Digest digest{};
  std::memcpy(digest.data(), key.data(), digest.size());
  return Hash(digest, size, InternalFormat(ImageFormat::Png));
}

TEST_F(Upgrade, CarriesEveryFixtureRowAsItsEdgeCaseSays) {
  testing::OldFixture f = testing::write_old_fixture(dir.path() / "repo", dir.path() / "files", png);
  testing::ScopedMigrationLog log;
  // Whole seconds, like the value compared with it below: a start at 10.9 s counts as 10, and an
  // inspection at 11.2 s as 11.
  const std::int64_t before = DateTime::now_utc().unix_seconds();
  auto done = upgrade();
  ASSERT_TRUE(done.has_value()) << done.error().log_form();
  using testing::block_on;
  const auto& r = *repo;

  std::vector<Hash> hashes;
  for (const auto& u : f.uploads) {
    const Hash h = png_hash(u.key, png.size());
    hashes.push_back(h);
    for (const Alias& a : u.aliases) EXPECT_EQ(ok(block_on(r.hash(a))), std::optional<Hash>(h)) << a.to_string();
    EXPECT_EQ(ok(block_on(r.identifier(h))), std::optional<Identifier>(u.identifier));
    EXPECT_TRUE(ok(block_on(r.details(u.identifier))).has_value());
    if (u.token)
      EXPECT_EQ(ok(block_on(r.delete_token(u.aliases.front()))),
                std::optional<DeleteToken>(DeleteToken::from_existing(*u.token)));
    for (const Alias& a : u.aliases) EXPECT_TRUE(ok(block_on(r.delete_token(a))).has_value());  // made when missing
  }
  EXPECT_EQ(ok(block_on(r.size())), 3u);  // the short key and the hash without identifier are not there

  // 1: the old details' creation time; 2: inspected now; 3: the nine-integer date.
  EXPECT_EQ(ok(block_on(r.bound(hashes[0])))->timestamp, DateTime::parse_rfc3339("2020-01-02T03:04:05Z").value());
  auto inspected = ok(block_on(r.details(f.uploads[1].identifier)));
  EXPECT_EQ(inspected->inner.width, 64);
  EXPECT_GE(inspected->created_at().unix_seconds(), before);
  // Without usable old details the hash takes its timestamp from the new inspection, so the two
  // must be equal and not merely close.
  EXPECT_EQ(ok(block_on(r.bound(hashes[1])))->timestamp, inspected->created_at());
  EXPECT_EQ(ok(block_on(r.bound(hashes[2])))->timestamp, DateTime::parse_rfc3339("2021-02-01T10:20:30Z").value());

  const Hash& third = hashes[2];
  EXPECT_EQ(ok(block_on(r.motion_identifier(third))), std::optional<Identifier>("old/three-motion.webp"));
  EXPECT_EQ(ok(block_on(r.details("old/three-motion.webp")))->internal_format().log_form(), "Animation(Webp)");
  auto variants = ok(block_on(r.variants(third)));
  // Sorted so that the comparison does not depend on the order the repository returns. Pairs sort
  // by path first, which puts the empty path in front.
  std::sort(variants.begin(), variants.end());
  EXPECT_EQ(variants, (std::vector<std::pair<VariantPath, Identifier>>{
                          {"", "old/three-empty.png"}, {"plain.png", "old/three-plain.png"}, {"thumb.png", "old/three-thumb.png"}}));
  // The width tells where details came from: 4 stands in the old row, while inspecting the png
  // file gives 64.
  EXPECT_EQ(ok(block_on(r.details("old/three-thumb.png")))->inner.width, 4);   // from the old database
  EXPECT_EQ(ok(block_on(r.details("old/three-plain.png")))->inner.width, 64);  // text/plain there: inspected
  for (const auto& [v, id] : variants) EXPECT_TRUE(ok(block_on(r.variant_accessed_at(third, v))).has_value());

  EXPECT_EQ(ok(block_on(r.get(kLastPathKey))), std::optional<Bytes>(Bytes::copy_from(f.last_path)));
  EXPECT_EQ(ok(block_on(r.get(kNotFoundAliasKey))), std::optional<Bytes>(Bytes::copy_from(f.not_found_alias)));

  const auto lines = log->lines();
  // Has to stop the test when it fails, because begin() + 3 and back() below need that many lines.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"INFO Running checks", "INFO Checks complete, migrating repo",
                                      "INFO 5 hashes will be migrated"}));
  EXPECT_EQ(lines.back(), "INFO Migration complete");
  // A row that is not carried over still counts as progress: the last line reads 100% and 5/5
  // although three hashes arrive. Each line is counted rather than looked up by position, as other
  // lines may fall between them.
  for (int k = 1; k <= 5; ++k)
    EXPECT_EQ(log->count_starting("INFO Migration " + std::to_string(k * 20) + "% complete - " + std::to_string(k) + "/5"),
              1u);
  EXPECT_EQ(log->count_starting("INFO Migration "), 6u);  // the five above and "Migration complete"
  EXPECT_EQ(log->count_starting("ERROR Invalid hash size for hash " + hex_of(f.short_key)), 1u);
  EXPECT_EQ(log->count_starting("WARN Skipping hash " + hex_of(f.no_identifier_key) + ", no identifier"), 1u);
  EXPECT_EQ(log->count_starting("ERROR"), 1u);
  EXPECT_EQ(log->count_starting("WARN Failed"), 0u);
}

TEST_F(Upgrade, AMissingFileIsTriedElevenTimesThenGivenUp) {
  const std::string key = testing::old_key(7);
  {
    // The block closes the old database before upgrade() opens the same path.
    testing::OldDb db(dir.path() / "repo");
    db.hash(key, "old/missing.png");
    db.details("old/missing.png", testing::old_png_details());
  }
  fs::create_directories(dir.path() / "files");
  testing::ScopedMigrationLog log;
  // Giving up on one hash does not fail the run; only the log tells of it.
  ASSERT_TRUE(upgrade().has_value());
  std::vector<std::string> warnings;
  for (const auto& l : log->lines())
    if (l.rfind("WARN", 0) == 0) warnings.push_back(l);
  // Ten warnings announce ten retries, which with the first attempt makes eleven. The last failure
  // is logged as the error below instead of as another warning.
  ASSERT_EQ(warnings.size(), 10u);
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(warnings[i - 1], "WARN Failed to migrate hash " + hex_of(key) + ", retrying +" + std::to_string(i));
  EXPECT_EQ(log->count_starting("ERROR Failed to migrate hash " + hex_of(key) + ", skipping\n"), 1u);
  EXPECT_EQ(ok(testing::block_on(repo->size())), 0u);
  EXPECT_EQ(repo->calls("relate_details"), 0u);  // it failed before the details step
}

TEST_F(Upgrade, ConcurrencyOneRunsOneHashAtATimeAndZeroBehavesAsOne) {
  for (std::uint64_t concurrency : {1u, 0u}) {
    test_media::TempFolder here{"vexilo-upgrade-c"};
    {
      testing::OldDb db(here.path() / "repo");
      for (std::uint8_t n = 1; n <= 6; ++n) {
        const std::string id = "old/" + std::to_string(n) + ".png";
        db.hash(testing::old_key(n), id);
        db.details(id, testing::old_png_details());
        fs::create_directories(here.path() / "files" / "old");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the upgrade reads it.
        std::ofstream(here.path() / "files" / id, std::ios::binary) << png;
      }
    }
    // upgrade() works on dir, so the first turn's database and files must go before the second
    // turn's move in: a rename onto a directory that is not empty fails. The folder itself is
    // removed too and must be made again as the parent of both renames.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    fs::rename(here.path() / "repo", dir.path() / "repo");
    fs::rename(here.path() / "files", dir.path() / "files");
    // A new repository for each turn, or the six hashes of the first turn would satisfy the count
    // in the second.
    repo = MemRepo::make();
    testing::ScopedMigrationLog log;
    ASSERT_TRUE(upgrade(concurrency).has_value()) << concurrency;
    EXPECT_EQ(ok(testing::block_on(repo->size())), 6u);
    // The highest number of attempts open at once. With six hashes waiting, a bound of zero taken
    // as no limit would show up here as more than one.
    EXPECT_EQ(log->most_open_attempts(), 1) << concurrency;
  }
}

TEST_F(Upgrade, AFailedRepositoryCheckStopsBeforeTheStore) {
  { testing::OldDb db(dir.path() / "repo"); }
  repo->fail("health_check", RepoError(RepoError::Canceled{}));
  testing::ScopedMigrationLog log;
  auto done = upgrade();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Error in DB") << done.error().log_form();
  // The whole log is compared, so the run must end before it reports the checks as complete.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Running checks", "WARN New repo is not configured correctly"}));
}

// The run cancelled while every per-hash task waits on an inspection: the tasks stop with
// it, their tools are killed and nothing keeps the temporary directory any more.
TEST_F(Upgrade, CancellingTheRunCancelsItsTasksAndReleasesTheTemporaryDirectory) {
  constexpr int kHashes = 3;
  {
    testing::OldDb db(dir.path() / "repo");
    fs::create_directories(dir.path() / "files" / "old");
    for (std::uint8_t n = 1; n <= kHashes; ++n) {
      const std::string id = "old/" + std::to_string(n) + ".png";
      db.hash(testing::old_key(n), id);  // no details anywhere: each one is inspected
      std::ofstream(dir.path() / "files" / id, std::ios::binary) << png;
    }
  }
  // An inspection tool that notes its pid and then never answers.
  const fs::path bin = dir.path() / "bin", started = dir.path() / "started";
  fs::create_directories(bin);
  {
    // The block closes the script before it is used: Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream tool(bin / "ffprobe");
    // exec replaces the shell but keeps its pid, so the number noted is that of the sleeping
    // process itself. Appending lets several tools note theirs in one file.
    tool << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nexec sleep 120\n";
  }
  fs::permissions(bin / "ffprobe", fs::perms::owner_all);
  // Copied into a string because the setenv below may invalidate the pointer from getenv. The
  // script's folder goes in front, so its ffprobe is found first and other tools are still found.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

  // Reads the file anew on each call. Before the first tool has started there is no file, the read
  // fails and the list is empty.
  auto pids = [&] {
    std::vector<pid_t> out;
    std::ifstream in(started);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  // The first three start at values that fail the expectations, so a field left unset can't pass.
  struct Outcome {
    bool cancelled = false;
    long holders_after = -1;
    bool tmp_left = true;
    std::vector<pid_t> pids;
  };
  using namespace boost::asio::experimental::awaitable_operators;
  testing::ScopedMigrationLog log;
  Outcome outcome = run([](fs::path old_path, fs::path files, std::shared_ptr<MemRepo> r,
                           std::function<std::vector<pid_t>()> pids) -> boost::asio::awaitable<Outcome> {
    auto ex = co_await boost::asio::this_coro::executor;
    Inputs in = co_await open_inputs(std::move(old_path), std::move(files), r);
    // A weak pointer watches the directory without counting as a holder.
    std::weak_ptr<TmpDir> watched = in.tmp;
    auto pause = [&ex]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(boost::asio::use_awaitable);
    };
    // Every task has started its tool (bounded: 60 s), then the run is cancelled.
    auto all_started = [&]() -> boost::asio::awaitable<void> {
      // 3000 turns of 20 ms make the 60 s. If they run out the run is cancelled all the same, and
      // the pid count checked at the end shows that a tool was missing.
      for (int i = 0; i < 3000 && pids().size() < kHashes; ++i) co_await pause();
    };
    Outcome out;
    const fs::path tmp_path = in.tmp->path();
    // Made outside the co_await expression: GCC 12 copies a temporary argument made inside
    // one byte for byte, and the run's copy of the configuration would free memory it does not own.
    auto migration = migrate_04(config::ConfigFile{}, in.tmp, std::move(in.old_repo), r, std::move(in.store));
    // The operator cancels the side that is still running once the other has finished, and waits
    // for it to end. Index 0 would mean that the migration finished by itself, 1 that it was
    // cancelled.
    auto first = co_await (std::move(migration) || all_started());
    out.cancelled = first.index() == 1;
    // The run has ended, and with it every task: nothing else holds the directory, even if
    // nothing runs the tasks' thread any more.
    in.tmp.reset();
    out.holders_after = watched.use_count();
    // TmpDir::cleanup is not called in this test, so the directory has to disappear with its last
    // holder.
    out.tmp_left = fs::exists(tmp_path);
    out.pids = pids();
    co_return out;
  }(dir.path() / "repo", dir.path() / "files", repo, pids));
  ::setenv("PATH", saved_path.c_str(), 1);

  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.holders_after, 0);
  EXPECT_FALSE(outcome.tmp_left);
  // Each task ran its tool once: a cancelled task does not try again.
  EXPECT_EQ(outcome.pids.size(), std::size_t(kHashes));
  for (pid_t pid : outcome.pids) {
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      // Signal 0 is not delivered; it only asks whether the process exists. A killed process that
      // has not been reaped yet still answers, hence up to 1000 tries 10 ms apart.
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << pid;
  }
  // Cancellation is not a failed attempt: it logs neither a retry nor a skipped hash.
  EXPECT_EQ(log->count_starting("WARN Failed to migrate hash"), 0u);
  EXPECT_EQ(log->count_starting("ERROR"), 0u);
  EXPECT_EQ(ok(testing::block_on(repo->size())), 0u);
}

}  // namespace
}  // namespace vex::repo::migrate
