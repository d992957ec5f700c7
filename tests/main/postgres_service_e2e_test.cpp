// The executable on PostgreSQL (a database of its own on the test server, the media tools
// real) while another session holds `hashes`:
//  - claims of one backgrounded upload waiting together, its ingest held for about 6 s, one
//    claim from the start and a second 0.4 s later: whether the second one's client leaves or
//    stays, every claim still waiting is answered within 2 s of the outcome, not at the end of
//    its 10 s budget;
//  - a video's variant whose still frame cannot be recorded (the hash's row locked for 12 s)
//    answers its error and leaves no file that no record names.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "repo/postgres/pg_test_db.h"
#include "support/curl_client.h"
#include "support/eventually.h"
#include "support/media/media_fixtures.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vex::test_media::Fixtures;
using vex::test_media::quote;
using vex::test_media::TempFolder;
using vex::testing::Answer;
using vex::testing::curl;
using vex::testing::eventually;
using vex::testing::pg_exec;
using vex::testing::PgTestDb;
using vex::testing::ServerProcess;

std::string pg_url(const std::string& dbname) {
  std::string base = vex::testing::pg_server_url();
  return base.substr(0, base.rfind('/') + 1) + dbname;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Timed {
  Answer answer;
  Clock::time_point at;
};

class PostgresService : public ::testing::Test {
 protected:
  TempFolder dir{"vex-claim-wait"};
  PgTestDb db;
  std::unique_ptr<ServerProcess> service;
  unsigned short port = 0;

  void SetUp() override {
    fs::create_directories(dir.path() / "tmp");
    service = std::make_unique<ServerProcess>(
        VEXILO_BINARY, std::vector<std::pair<std::string, std::string>>{
                           {"TMPDIR", (dir.path() / "tmp").string()},
                           {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
                           {"VEXILO__STORE__TYPE", "filesystem"},
                           {"VEXILO__STORE__PATH", (dir.path() / "files").string()},
                           {"VEXILO__REPO__TYPE", "postgres"},
                           {"VEXILO__REPO__URL", pg_url(db.name())}});
    port = service->port();
    ASSERT_NE(port, 0) << service->output();
  }
  void TearDown() override {
    if (HasFailure() && service) std::cerr << service->output().substr(0, 20000) << "\n";
  }

  // Holds `hashes` against writes for `seconds` in a session of its own, from once it is
  // held: the table, or with `rows` its rows as they are.
  std::future<void> hold_hashes(int seconds, bool rows = false) {
    const std::string lock = rows ? "SELECT hash FROM hashes FOR UPDATE" : "LOCK TABLE hashes IN EXCLUSIVE MODE";
    auto held = std::async(std::launch::async, [this, seconds, lock] {
      auto c = db.admin();
      pg_exec(c.get(), "SET application_name = 'hold'; BEGIN; " + lock + "; SELECT pg_sleep(" +
                           std::to_string(seconds) + "); COMMIT");
    });
    auto admin = db.admin();
    EXPECT_TRUE(eventually([&] {
      return pg_exec(admin.get(), "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                  "application_name = 'hold' AND "
                                  "wait_event = 'PgSleep'")[0][0] == "1";
    }));
    return held;
  }

  std::string backgrounded() {
    Answer a = curl(port, "-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image/backgrounded");
    EXPECT_EQ(a.status, 202u) << a.body;
    auto json = nlohmann::json::parse(a.body, nullptr, false);
    if (!json.is_object() || !json.contains("uploads")) return "";
    return json["uploads"][0].value("upload_id", "");
  }

  std::future<Timed> claim(const std::string& id, int max_seconds = 30) {
    return std::async(std::launch::async, [this, id, max_seconds] {
      Answer a = curl(port, "", "/image/backgrounded/claim?upload_id=" + id, max_seconds);
      return Timed{a, Clock::now()};
    });
  }

  struct TwoClaims {
    Clock::time_point ready;  // the outcome written
    Timed first, second;
  };
  // A backgrounded upload whose ingest is held 6 s, claimed from the start and again 0.4 s
  // later by a client that gives up after `second_seconds`.
  TwoClaims two_claims(int second_seconds) {
    auto held = hold_hashes(6);
    const std::string id = backgrounded();
    EXPECT_FALSE(id.empty());
    auto done = outcome(id);
    auto first = claim(id);
    std::this_thread::sleep_for(400ms);
    auto second = claim(id, second_seconds);
    held.get();
    const Clock::time_point ready = done.get();
    return TwoClaims{ready, first.get(), second.get()};
  }

  // When the outcome is written (or the record already gone with a claim).
  std::future<Clock::time_point> outcome(const std::string& id) {
    return std::async(std::launch::async, [this, id] {
      auto admin = db.admin();
      const auto until = Clock::now() + 30s;
      while (Clock::now() < until) {
        auto rows = pg_exec(admin.get(), "SELECT result IS NOT NULL FROM uploads WHERE id = '" + id + "'");
        if (rows.empty() || rows[0][0] == "t") break;
        std::this_thread::sleep_for(20ms);
      }
      return Clock::now();
    });
  }
};


TEST_F(PostgresService, TheFirstClaimIsWokenWhenALaterOneLeaves) {
  // The second one's client leaves after 0.6 s, while both wait.
  TwoClaims c = two_claims(1);
  EXPECT_EQ(c.second.answer.status, 0u);
  EXPECT_TRUE(c.first.answer.status == 200u || c.first.answer.status == 422u)
      << c.first.answer.status << " " << c.first.answer.body;
  EXPECT_LT(seconds(c.first.at - c.ready), 2.0) << "answered long after the outcome";
}

TEST_F(PostgresService, BothClaimsAreAnsweredAtTheOutcomeWhenBothStay) {
  TwoClaims c = two_claims(30);
  int delivered = 0, refused = 0;
  for (const Timed* t : {&c.first, &c.second}) {
    EXPECT_LT(seconds(t->at - c.ready), 2.0) << t->answer.status << " " << t->answer.body;
    if (t->answer.status == 200u || t->answer.status == 422u) ++delivered;
    if (t->answer.status == 400u && t->answer.body.find("already-claimed") != std::string::npos) ++refused;
  }
  EXPECT_EQ(delivered, 1) << c.first.answer.body << " / " << c.second.answer.body;
  EXPECT_EQ(refused, 1) << c.first.answer.body << " / " << c.second.answer.body;
}

// Every file in the store is named by a record: a hash's original or motion file, a variant.
void expect_every_file_named(const fs::path& files, PGconn* admin) {
  std::set<std::string> named;
  for (const auto& row : pg_exec(admin, "SELECT identifier FROM hashes UNION ALL SELECT motion_identifier FROM hashes "
                                        "WHERE motion_identifier IS NOT NULL UNION ALL SELECT identifier FROM variants"))
    named.insert(row[0]);
  for (const auto& p : vex::test_media::regular_files_under(files))
    EXPECT_TRUE(named.count(fs::relative(p, files).string())) << "no record names " << p;
}

TEST_F(PostgresService, AStillWhoseRecordFailedIsNotLeftInTheStore) {
  Answer up = curl(port, "-F " + quote("images[]=@" + Fixtures::get().path("mp4-h264-aac").string()), "/image");
  auto u = vex::testing::uploaded(up);
  ASSERT_TRUE(u.has_value()) << up.status << " " << up.body;
  const fs::path files = dir.path() / "files";
  ASSERT_EQ(vex::test_media::regular_files_under(files).size(), 1u);
  const std::string variant = "/image/process.jpg?src=" + u->alias + "&thumbnail=32";
  auto admin = db.admin();
  {
    auto held = hold_hashes(12, true);
    Answer refused = curl(port, "", variant);
    EXPECT_EQ(refused.status, 500u) << refused.body;
    EXPECT_NE(refused.body.find("postgres-error"), std::string::npos) << refused.body;
    // Answered with the still's removal queued, or done.
    EXPECT_EQ(vex::test_media::regular_files_under(files).size() -
                  std::stoul(pg_exec(admin.get(), "SELECT COUNT(*) FROM job_queue WHERE queue = 'cleanup'")[0][0]),
              1u);
    held.get();
  }
  EXPECT_TRUE(eventually([&] {
    return pg_exec(admin.get(), "SELECT COUNT(*) FROM job_queue")[0][0] == "0";
  })) << service->output();
  EXPECT_EQ(vex::test_media::regular_files_under(files).size(), 1u);
  expect_every_file_named(files, admin.get());
  // Asked again, the variant is made from a still that is recorded.
  Answer made = curl(port, "", variant);
  EXPECT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(vex::test_media::regular_files_under(files).size(), 3u);
  expect_every_file_named(files, admin.get());
}

}  // namespace
