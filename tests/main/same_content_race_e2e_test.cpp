// Uploads of the same content at once, on glisk and on PostgreSQL, against the running
// executable: every upload answered 201 serves its own bytes afterwards, and once the queue
// has drained no file is left that nothing names.
//
// Two races, each round on fresh content from several clients at once:
//  - an import under a taken alias (it records the hash, then fails and cleans up) beside a
//    plain upload of the same bytes (which names that hash with its alias);
//  - the deletion of an upload's only alias beside a new upload of the same bytes (the last
//    alias's clean-up removes the hash while the new upload records and names it).
// The service runs in dummy mode, which stores any bytes, so each round's content is new.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "repo/postgres/pg_test_db.h"
#include "support/curl_client.h"
#include "support/media/media_fixtures.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using vex::test_media::quote;
using vex::test_media::read_file;
using vex::test_media::shell;
using vex::test_media::TempFolder;
using vex::testing::Answer;
using vex::testing::curl;
using vex::testing::ServerProcess;
using vex::testing::Uploaded;
using vex::testing::uploaded;

constexpr int kClients = 4;
constexpr int kRounds = 25;
constexpr int kPlainUploads = 3;
const char* const kApiKey = "race-key";


Answer upload(unsigned short port, const fs::path& file) {
  return curl(port, "-F " + quote("images[]=@" + file.string()), "/image");
}
Answer import(unsigned short port, const fs::path& file, const std::string& alias) {
  return curl(port,
              "-H " + quote(std::string("X-Api-Token: ") + kApiKey) + " -F " +
                  quote("images[]=@" + file.string() + ";filename=" + alias),
              "/internal/import");
}

std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// The number of files once it has held still for two seconds (at most a minute): the
// clean-up queue has drained by then.
std::size_t settled_files(const fs::path& dir) {
  std::size_t last = files_under(dir);
  auto still_since = std::chrono::steady_clock::now();
  const auto give_up = still_since + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::size_t now = files_under(dir);
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > std::chrono::seconds(2)) {
      break;
    }
  }
  return last;
}

struct Accepted {
  Uploaded upload;
  std::string bytes;
};

class SameContentRace : public ::testing::TestWithParam<std::string> {
 protected:
  TempFolder dir{"vex-race"};
  std::unique_ptr<vex::testing::PgTestDb> db;

  std::unique_ptr<ServerProcess> start() {
    Env env = {{"TMPDIR", dir.path().string()},
               {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
               {"VEXILO__SERVER__API_KEY", kApiKey},
               {"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"},
               {"VEXILO__STORE__TYPE", "filesystem"},
               {"VEXILO__STORE__PATH", files().string()}};
    if (GetParam() == "postgres") {
      db = std::make_unique<vex::testing::PgTestDb>();
      const std::string server_url = vex::testing::pg_server_url();
      env.emplace_back("VEXILO__REPO__TYPE", "postgres");
      env.emplace_back("VEXILO__REPO__URL", server_url.substr(0, server_url.rfind('/') + 1) + db->name());
    } else {
      env.emplace_back("VEXILO__REPO__TYPE", "glisk");
      env.emplace_back("VEXILO__REPO__PATH", (dir.path() / "repo").string());
    }
    return std::make_unique<ServerProcess>(VEXILO_BINARY, std::move(env));
  }
  fs::path files() const { return dir.path() / "files"; }

  // A file of new content for the client's round.
  fs::path content(int client, int round, std::string& bytes) {
    static std::mt19937_64 rng(std::random_device{}());
    static std::mutex mu;
    {
      std::lock_guard lock(mu);
      bytes = "content " + std::to_string(client) + "/" + std::to_string(round) + " " + std::to_string(rng()) +
              std::string(2000, static_cast<char>('a' + round % 26));
    }
    fs::path p = dir.path() / ("c" + std::to_string(client) + "-" + std::to_string(round) + ".bin");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Runs `round` for every client and round, the clients at once; the uploads it accepted.
  template <class F>
  std::vector<Accepted> race(F round) {
    std::mutex mu;
    std::vector<Accepted> accepted;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int r = 0; r < kRounds; ++r) {
          auto got = round(c, r);
          std::lock_guard lock(mu);
          for (auto& a : got) accepted.push_back(std::move(a));
        }
      });
    }
    for (auto& t : clients) t.join();
    return accepted;
  }

  // How many of the accepted uploads do not serve their bytes.
  static int unreadable(unsigned short port, const std::vector<Accepted>& accepted, std::string& example) {
    int bad = 0;
    for (const Accepted& a : accepted) {
      Answer got = curl(port, "", "/image/original/" + a.upload.alias);
      if (got.status != 200 || got.body != a.bytes) {
        if (bad++ == 0) example = std::to_string(got.status) + " " + got.body.substr(0, 200);
      }
    }
    return bad;
  }
};

TEST_P(SameContentRace, EveryAcceptedUploadServesItsBytesAndNothingIsLeftBehind) {
  auto service = start();
  const unsigned short port = service->port();
  ASSERT_NE(port, 0) << service->output();
  std::string taken_bytes;
  ASSERT_EQ(import(port, content(99, 0, taken_bytes), "taken.png").status, 201u) << service->output();

  // An import under the taken alias beside plain uploads of the same bytes, started a few
  // milliseconds apart so that some land while the import records the hash.
  std::vector<Accepted> first = race([&](int c, int r) {
    std::string bytes;
    fs::path file = content(c, r, bytes);
    auto imported = std::async(std::launch::async, [&] { return import(port, file, "taken.png"); });
    std::vector<std::future<Answer>> plain;
    for (int i = 0; i < kPlainUploads; ++i) {
      plain.push_back(std::async(std::launch::async, [&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * i + r % 3));
        return upload(port, file);
      }));
    }
    Answer refused = imported.get();
    EXPECT_EQ(refused.status, 400u) << refused.body;
    std::vector<Accepted> out;
    for (auto& p : plain) {
      if (auto u = uploaded(p.get())) out.push_back({*u, bytes});
    }
    return out;
  });
  std::set<std::string> contents;
  for (const Accepted& a : first) contents.insert(a.bytes);
  EXPECT_GT(contents.size(), static_cast<std::size_t>(kClients * kRounds * 9 / 10));
  std::size_t left = settled_files(files());
  std::string example;
  EXPECT_EQ(unreadable(port, first, example), 0) << example;
  // One file per content accepted and the taken alias's.
  EXPECT_EQ(left, contents.size() + 1);

  // The first upload of each content is its only one once the others are deleted.
  std::vector<Accepted> once;
  for (const Accepted& a : first) {
    if (contents.erase(a.bytes) > 0) {
      once.push_back(a);
    } else {
      EXPECT_LT(curl(port, "-X DELETE", "/image/delete/" + a.upload.token + "/" + a.upload.alias).status, 300u);
    }
  }
  first = std::move(once);

  // The deletion of each upload's only alias beside a new upload of the same bytes.
  std::vector<Accepted> second = race([&](int c, int r) {
    std::vector<Accepted> out;
    const auto index = static_cast<std::size_t>(c * kRounds + r);
    if (index >= first.size()) return out;
    const Accepted& old = first[index];
    fs::path file = dir.path() / ("again-" + std::to_string(c) + "-" + std::to_string(r) + ".bin");
    std::ofstream(file, std::ios::binary) << old.bytes;
    auto deleted = std::async(std::launch::async, [&] {
      return curl(port, "-X DELETE", "/image/delete/" + old.upload.token + "/" + old.upload.alias);
    });
    Answer again = upload(port, file);
    EXPECT_LT(deleted.get().status, 300u);
    if (auto u = uploaded(again)) {
      out.push_back({*u, old.bytes});
    } else {
      ADD_FAILURE() << again.status << " " << again.body;
    }
    return out;
  });
  left = settled_files(files());
  EXPECT_EQ(unreadable(port, second, example), 0) << example;
  // Every first upload is deleted and each second one holds new content again.
  EXPECT_EQ(left, second.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Repositories, SameContentRace, ::testing::Values("glisk", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
