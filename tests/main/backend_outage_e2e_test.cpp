// The service's own backends fail under the running executable: its PostgreSQL server stops,
// its bucket's endpoint is a closed loopback port, its file store's folder is removed. The
// error bodies keep their codes and statuses but name no host, port, path or bucket of these
// backends; the log line of each failed request still carries the driver's detail.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/media/media_fixtures.h"
#include "support/nginx.h"
#include "support/own_postgres.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using vex::test_media::Fixtures;
using vex::test_media::quote;
using vex::test_media::shell;
using vex::test_media::TempFolder;
using vex::testing::ServerProcess;

struct Answer {
  unsigned status = 0;
  std::string code, msg, body;
};

// curl with the arguments against the path on the loopback port; the error body read apart.
Answer curl(unsigned short port, const std::string& args, const std::string& path) {
  auto r = shell("curl -sS --max-time 60 -w '\\n%{http_code}' " + args + " " +
                 quote("http://127.0.0.1:" + std::to_string(port) + path));
  Answer a;
  const std::size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = static_cast<unsigned>(std::atoi(r.out.c_str() + nl + 1));
  a.body = r.out.substr(0, nl);
  auto json = nlohmann::json::parse(a.body, nullptr, false);
  if (json.is_object()) {
    a.code = json.value("code", "");
    a.msg = json.value("msg", "");
  }
  return a;
}

Answer healthz(unsigned short port) { return curl(port, "", "/healthz"); }
Answer upload(unsigned short port) {
  return curl(port, "-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image");
}

// The answer is the service's error with its code, and its body holds none of `hidden` and
// no path.
void expect_hides(const Answer& a, unsigned status, const std::string& code,
                  const std::vector<std::string>& hidden, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.code, code) << a.body;
  EXPECT_FALSE(a.msg.empty()) << a.body;
  for (const std::string& h : hidden) EXPECT_EQ(a.body.find(h), std::string::npos) << h << " in " << a.body;
  EXPECT_EQ(a.msg.find('/'), std::string::npos) << a.body;
}

class BackendOutage : public ::testing::Test {
 protected:
  TempFolder dir{"vex-outage"};

  std::unique_ptr<ServerProcess> start(Env env) const {
    env.emplace_back("TMPDIR", dir.path().string());
    env.emplace_back("VEXILO__SERVER__ADDRESS", "127.0.0.1:0");
    return std::make_unique<ServerProcess>(VEXILO_BINARY, std::move(env));
  }
  Env file_store() const {
    return {{"VEXILO__STORE__TYPE", "filesystem"}, {"VEXILO__STORE__PATH", (dir.path() / "files").string()}};
  }
  Env glisk() const { return {{"VEXILO__REPO__TYPE", "glisk"}, {"VEXILO__REPO__PATH", (dir.path() / "repo").string()}}; }
  static Env with(Env a, const Env& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(BackendOutage, AStoppedDatabaseIsReportedWithoutItsAddress) {
  vex::testing::OwnPostgres pg{VEX_SOURCE_DIR, "vex-outage-pg"};
  ASSERT_FALSE(pg.url().empty());
  auto service = start(with(file_store(), {{"VEXILO__REPO__TYPE", "postgres"}, {"VEXILO__REPO__URL", pg.url()}}));
  const unsigned short port = service->port();
  ASSERT_NE(port, 0) << service->output();
  ASSERT_EQ(healthz(port).status, 200u) << service->output();

  pg.stop();
  const std::vector<std::string> hidden = {"127.0.0.1", ":" + pg.port(), pg.port(), dir.path().string()};
  expect_hides(healthz(port), 500, "postgres-error", hidden, "healthz");
  expect_hides(upload(port), 500, "postgres-error", hidden, "upload");
  // Asked again once the pool has given up its dead connections.
  expect_hides(healthz(port), 500, "postgres-error", hidden, "healthz again");

  // The log keeps what the driver said, on the request's error line.
  EXPECT_TRUE(service->wait_for("Error encountered while processing the incoming HTTP request: ", 3))
      << service->output();
  EXPECT_NE(service->output().find(pg.port()), std::string::npos) << service->output();
}

TEST_F(BackendOutage, AnUnreachableBucketIsReportedWithoutItsEndpointOrName) {
  const std::string bucket = "outage-bucket-of-the-test";
  const std::string closed = std::to_string(vex::testing::free_port());
  auto service = start(with(glisk(), {{"VEXILO__STORE__TYPE", "object_storage"},
                                      {"VEXILO__STORE__ENDPOINT", "http://127.0.0.1:" + closed},
                                      {"VEXILO__STORE__USE_PATH_STYLE", "true"},
                                      {"VEXILO__STORE__BUCKET_NAME", bucket},
                                      {"VEXILO__STORE__REGION", "us-east-1"},
                                      {"VEXILO__STORE__ACCESS_KEY", "outage-access-key"},
                                      {"VEXILO__STORE__SECRET_KEY", "outage-secret-key"}}));
  const unsigned short port = service->port();
  ASSERT_NE(port, 0) << service->output();

  const std::vector<std::string> hidden = {"127.0.0.1", closed, bucket, "outage-access-key", dir.path().string()};
  expect_hides(healthz(port), 500, "object-request-error", hidden, "healthz");
  expect_hides(upload(port), 500, "object-request-error", hidden, "upload");

  EXPECT_TRUE(service->wait_for("Error encountered while processing the incoming HTTP request: ", 2))
      << service->output();
  EXPECT_NE(service->output().find(closed), std::string::npos) << service->output();
}

TEST_F(BackendOutage, AFileStoreWithoutItsFolderIsReportedWithoutThePath) {
  auto service = start(with(file_store(), glisk()));
  const unsigned short port = service->port();
  ASSERT_NE(port, 0) << service->output();
  ASSERT_EQ(healthz(port).status, 200u) << service->output();

  fs::remove_all(dir.path() / "files");
  // The folder's absence is the store's not-found failure, a 500 at this level.
  expect_hides(healthz(port), 500, "not-found", {dir.path().string()}, "healthz");
  EXPECT_TRUE(service->wait_for("Error encountered while processing the incoming HTTP request: "))
      << service->output();
}

}  // namespace
