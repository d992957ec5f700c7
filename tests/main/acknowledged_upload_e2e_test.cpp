// Uploads answered 201 outlive the clean-ups that meet them, against the running executable
// on a durable PostgreSQL server of the test's own (fsync and synchronous commits on, a commit
// delay standing in for a slow disk), the service on one CPU, so one clean-up worker:
//  - a GET that straddles a deletion (a lock holds it between its two reads while the
//    deletion commits) queues nothing that removes a later upload of the same bytes, even
//    with the clean-up worker held until that upload is made;
//  - an upload whose hash commit is held past its time limit and lands after the service gave
//    up on it leaves a record whose file stays, so the same bytes uploaded again are served;
//  - a DELETE whose hash row another session holds answers within its bound, and the
//    deletion it leaves queued completes once the lock is let go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/curl_client.h"
#include "support/eventually.h"
#include "support/media/media_fixtures.h"
#include "support/own_postgres.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vex::testing::eventually;
using vex::test_media::quote;
using vex::test_media::shell;
using vex::test_media::TempFolder;
using vex::testing::OwnPostgres;
using vex::testing::Answer;
using vex::testing::curl;
using vex::testing::ServerProcess;
using vex::testing::Uploaded;
using vex::testing::uploaded;

const char* const kApiKey = "durable-key";


class AcknowledgedUploads : public ::testing::Test {
 protected:
  TempFolder dir{"vex-durable"};
  OwnPostgres pg{VEX_SOURCE_DIR, "vex-durable-pg"};
  std::unique_ptr<ServerProcess> service;
  unsigned short port = 0;
  int made = 0;

  void SetUp() override {
    ASSERT_FALSE(pg.url().empty()) << pg.start_output();
    pg.psql("ALTER SYSTEM SET commit_delay = 100000");
    pg.psql("ALTER SYSTEM SET commit_siblings = 0");
    pg.psql("SELECT pg_reload_conf()");
    std::vector<std::pair<std::string, std::string>> env = {
        {"TMPDIR", dir.path().string()},
        {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
        {"VEXILO__SERVER__API_KEY", kApiKey},
        {"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"},
        {"VEXILO__STORE__TYPE", "filesystem"},
        {"VEXILO__STORE__PATH", files().string()},
        {"VEXILO__REPO__TYPE", "postgres"},
        {"VEXILO__REPO__URL", pg.url()}};
    service = std::make_unique<ServerProcess>("/usr/bin/taskset", std::move(env), "Starting server on ",
                                              std::vector<std::string>{"-c", "0", VEXILO_BINARY, "run"});
    port = service->port();
    ASSERT_NE(port, 0) << service->output();
  }
  void TearDown() override {
    if (HasFailure() && service) std::cerr << service->output().substr(0, 20000) << "\n";
  }

  fs::path files() const { return dir.path() / "files"; }

  // A file of new content; its bytes in `bytes`.
  fs::path content(std::string& bytes) {
    bytes = "content " + std::to_string(++made) + " " + std::to_string(::getpid()) + std::string(3000, 'x');
    fs::path p = dir.path() / ("c" + std::to_string(made) + ".bin");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Answer upload(const fs::path& file) { return curl(port, "-F " + quote("images[]=@" + file.string()), "/image"); }
  Uploaded must_upload(const fs::path& file) {
    Answer a = upload(file);
    auto u = uploaded(a);
    EXPECT_TRUE(u.has_value()) << a.status << " " << a.body;
    return u.value_or(Uploaded{});
  }
  Answer original(const std::string& alias) { return curl(port, "", "/image/original/" + alias); }

  // `sql` in a session named `name`, on a thread, until it ends or is ended by release(name).
  std::future<std::string> hold(const std::string& name, const std::string& sql) {
    auto f = std::async(std::launch::async, [this, name, sql] {
      return pg.psql("SET application_name = '" + name + "'; " + sql);
    });
    // Held once the session sleeps.
    EXPECT_TRUE(eventually(
        [&] {
          return pg.psql("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = '" + name +
                         "' AND wait_event = 'PgSleep'") == "1\n";
        },
        30s))
        << name;
    return f;
  }
  void release(const std::string& name) {
    pg.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + name + "'");
  }
  std::string hash_of(const std::string& alias) {
    std::string h = pg.psql("SELECT hash FROM aliases WHERE alias = '" + alias + "'");
    if (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }
  // The clean-up queue has no job left, and stays so for a second.
  bool drained() {
    return eventually([&] {
      if (pg.psql("SELECT COUNT(*) FROM job_queue WHERE queue = 'cleanup'") != "0\n") return false;
      std::this_thread::sleep_for(1s);
      return pg.psql("SELECT COUNT(*) FROM job_queue WHERE queue = 'cleanup'") == "0\n";
    });
  }
};

TEST_F(AcknowledgedUploads, AGetThatStraddlesADeletionQueuesNothingThatRemovesALaterUpload) {
  // Decoys whose clean-ups wait on row locks hold the one clean-up worker, as a busy queue does.
  std::string decoys;
  std::vector<Uploaded> held;
  for (int i = 0; i < 3; ++i) {
    std::string bytes;
    held.push_back(must_upload(content(bytes)));
    decoys += (decoys.empty() ? "'" : ", '") + held.back().alias + "'";
  }
  std::string bytes;
  const fs::path file = content(bytes);
  const Uploaded first = must_upload(file);
  const std::string hash = hash_of(first.alias);
  ASSERT_FALSE(hash.empty());

  auto holder = hold("decoy-holder", "BEGIN; SELECT 1 FROM aliases WHERE alias IN (" + decoys +
                                         ") FOR UPDATE; SELECT pg_sleep(120); COMMIT");
  for (const Uploaded& d : held) {
    EXPECT_EQ(curl(port, "-X POST -H " + quote(std::string("X-Api-Token: ") + kApiKey),
                   "/internal/delete?alias=" + d.alias)
                  .status,
              200u);
  }

  // The deletion commits while the GET waits between its read of the alias and its read of
  // the hash's record.
  auto deletion = hold("straddle", "BEGIN; LOCK TABLE hashes IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(2); "
                                   "DELETE FROM aliases WHERE alias = '" + first.alias + "'; "
                                   "DELETE FROM hashes WHERE hash = '" + hash + "'; COMMIT");
  auto straddling = std::async(std::launch::async, [&] { return original(first.alias); });
  deletion.get();
  EXPECT_EQ(straddling.get().status, 404u);

  // The same bytes again, while the worker is still held: a new upload of its own.
  const Uploaded again = must_upload(file);
  EXPECT_EQ(original(again.alias).status, 200u);

  release("decoy-holder");
  holder.get();
  ASSERT_TRUE(drained());
  Answer served = original(again.alias);
  EXPECT_EQ(served.status, 200u) << served.body;
  EXPECT_TRUE(served.body == bytes) << served.body.substr(0, 200);
  EXPECT_EQ(service->output().find("is missing, queue cleanup task"), std::string::npos);
}

TEST_F(AcknowledgedUploads, AHashCommitHeldPastItsLimitKeepsItsFileForTheNextUpload) {
  std::string bytes;
  const fs::path file = content(bytes);
  // The upload's commit of its hash is held for seven seconds, past the service's limit and
  // past its deadline guard, which ran before the commit: a check at commit time that sleeps
  // through the cancel the service sends when it gives up.
  ASSERT_EQ(pg.psql(R"(CREATE FUNCTION held_commit() RETURNS trigger LANGUAGE plpgsql AS $$
    DECLARE until timestamptz := clock_timestamp() + interval '7 s';
    BEGIN
      WHILE clock_timestamp() < until LOOP
        BEGIN PERFORM pg_sleep(0.05); EXCEPTION WHEN query_canceled THEN NULL; END;
      END LOOP;
      RETURN NULL;
    END $$;
    CREATE CONSTRAINT TRIGGER held AFTER INSERT ON hashes DEFERRABLE INITIALLY DEFERRED
      FOR EACH ROW EXECUTE FUNCTION held_commit())"),
            "");
  const auto began = Clock::now();
  Answer given_up = upload(file);
  EXPECT_EQ(given_up.status, 500u) << given_up.body;
  EXPECT_LT(Clock::now() - began, 7s);
  pg.psql("DROP TRIGGER held ON hashes");

  // The held commit lands: its record names the upload's file, which stays.
  ASSERT_TRUE(eventually([&] { return pg.psql("SELECT COUNT(*) FROM hashes") == "1\n"; }));
  ASSERT_TRUE(drained());
  std::string identifier = pg.psql("SELECT identifier FROM hashes");
  ASSERT_FALSE(identifier.empty());
  identifier.pop_back();
  EXPECT_TRUE(fs::exists(files() / identifier)) << identifier;

  // The same bytes again name the recorded hash and are served from its file.
  const Uploaded again = must_upload(file);
  ASSERT_TRUE(drained());
  Answer served = original(again.alias);
  EXPECT_EQ(served.status, 200u) << served.body;
  EXPECT_TRUE(served.body == bytes) << served.body.substr(0, 200);
}

TEST_F(AcknowledgedUploads, ADeleteWhoseHashRowIsHeldAnswersWithinItsBound) {
  std::string bytes;
  const Uploaded u = must_upload(content(bytes));
  const std::string hash = hash_of(u.alias);
  auto holder = hold("row-holder", "BEGIN; SELECT 1 FROM hashes WHERE hash = '" + hash +
                                       "' FOR UPDATE; SELECT pg_sleep(60); COMMIT");
  const auto began = Clock::now();
  Answer deleted = curl(port, "-X DELETE", "/image/delete/" + u.token + "/" + u.alias);
  const auto took = Clock::now() - began;
  EXPECT_EQ(deleted.status, 204u) << deleted.body;
  EXPECT_LT(took, 15s);

  release("row-holder");
  holder.get();
  ASSERT_TRUE(drained());
  EXPECT_EQ(original(u.alias).status, 404u);
  EXPECT_EQ(pg.psql("SELECT COUNT(*) FROM hashes"), "0\n");
  std::size_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(files()))
    if (e.is_regular_file()) ++left;
  EXPECT_EQ(left, 0u);
}

}  // namespace
