// `vexilo run` on object storage, as processes: the real executable builds the store from each
// form of the configuration (command line, environment, configuration file) and serves from
// it; the run sequence serves /healthz, which asks the bucket. The bucket is s3rver's (VEXILO_S3_ENDPOINT, see scripts/s3-server.sh).
#include <gtest/gtest.h>

#include "store/s3rver_endpoint.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../http/http_fixture.h"
#include "core/uuid.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

std::string endpoint() { return vex::testing::s3rver_endpoint(); }

using vex::testing::ServerProcess;

struct ObjectStoreStartup : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("vex-os-startup-" + vex::Uuid::new_v4().to_string());
  ObjectStoreStartup() { fs::create_directories(dir); }
  ~ObjectStoreStartup() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A run of `program` with `args`, its temporary files in the test's folder.
  std::unique_ptr<ServerProcess> start(const char* program, std::vector<std::string> args, Env env) const {
    env.emplace_back("TMPDIR", dir.string());
    return std::make_unique<ServerProcess>(program, std::move(env), "Starting server on ", std::move(args));
  }
  // The run sequence's test server on the product's repository opening.
  static Env glisk(Env env) {
    env.emplace_back("VEX_TEST_REPO", "glisk");
    return env;
  }
  Env env(std::string bucket = "vexilo") const {
    return {{"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
            {"VEXILO__STORE__TYPE", "object_storage"},
            {"VEXILO__STORE__ENDPOINT", endpoint()},
            {"VEXILO__STORE__USE_PATH_STYLE", "true"},
            {"VEXILO__STORE__BUCKET_NAME", bucket},
            {"VEXILO__STORE__REGION", "us-east-1"},
            {"VEXILO__STORE__ACCESS_KEY", "S3RVER"},
            {"VEXILO__STORE__SECRET_KEY", "S3RVER"},
            {"VEXILO__REPO__TYPE", "glisk"},
            {"VEXILO__REPO__PATH", (dir / "repo").string()}};
  }
};

// Serves /healthz from the bucket, then stops cleanly on SIGTERM.
void expect_serves(ServerProcess& r) {
  const unsigned short port = r.port();
  ASSERT_NE(port, 0) << r.output();
  EXPECT_EQ(vex::http::testing::get(port, "/healthz").status, 200u) << r.output();
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(), 0) << r.output();
}

TEST_F(ObjectStoreStartup, TheExecutableBuildsTheStoreFromEachFormAndServesFromIt) {
  {
    auto r_run = start(VEXILO_BINARY,
          {"run", "object-storage", "-e", endpoint(), "-u", "-b", "vexilo", "-r", "us-east-1", "-a", "S3RVER", "-s",
           "S3RVER", "glisk", "-p", (dir / "repo-cli").string()},
          {{"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"}});
    ServerProcess& r = *r_run;
    expect_serves(r);
  }
  {
    auto r_run = start(VEXILO_BINARY, {"run"}, env());
    ServerProcess& r = *r_run;
    expect_serves(r);
  }
  {
    fs::path file = dir / "vexilo.toml";
    std::ofstream(file) << "[server]\naddress = \"127.0.0.1:0\"\n\n[store]\ntype = \"object_storage\"\nendpoint = \""
                        << endpoint()
                        << "\"\nuse_path_style = true\nbucket_name = \"vexilo\"\nregion = \"us-east-1\"\n"
                           "access_key = \"S3RVER\"\nsecret_key = \"S3RVER\"\n\n[repo]\ntype = \"glisk\"\npath = \""
                        << (dir / "repo-file").string() << "\"\n";
    auto r_run = start(VEXILO_BINARY, {"--config-file", file.string(), "run"}, {});
    ServerProcess& r = *r_run;
    expect_serves(r);
  }
  {
    Env bad = env();
    bad.emplace_back("VEXILO__STORE__ENDPOINT", "ftp://files.example.com/");
    auto r_run = start(VEXILO_BINARY, {"run"}, bad);
    ServerProcess& r = *r_run;
    EXPECT_EQ(r.wait(), 1);
    EXPECT_NE(r.output().find("Error: Error in object store\n\nCaused by:\n   0: Failed to generate request\n   1: "
                              "unsupported Url scheme"),
              std::string::npos)
        << r.output();
  }
}

// /healthz asks the bucket; a bucket that does not exist stops the start, named with its
// endpoint, instead of a service whose every answer would be a bare "not-found".
TEST_F(ObjectStoreStartup, HealthzAsksTheBucketAndAMissingOneStopsTheStart) {
  auto up_run = start(VEX_STARTUP_TEST_SERVER, {"run"}, glisk(env()));
  ServerProcess& up = *up_run;
  unsigned short port = up.port("listening: ");
  ASSERT_NE(port, 0) << up.output();
  vex::http::testing::Reply ok = vex::http::testing::get(port, "/healthz");
  EXPECT_EQ(ok.status, 200u) << ok.body;
  up.signal(SIGTERM);
  EXPECT_EQ(up.wait(), 0) << up.output();

  for (const char* program : {VEX_STARTUP_TEST_SERVER, VEXILO_BINARY}) {
    SCOPED_TRACE(program);
    auto missing_run = start(program, {"run"}, glisk(env("no-such-bucket")));
    ServerProcess& missing = *missing_run;
    EXPECT_EQ(missing.wait(), 1) << missing.output();
    EXPECT_NE(missing.output().find("Error: The bucket \"no-such-bucket\" does not exist at " + endpoint()),
              std::string::npos)
        << missing.output();
    EXPECT_EQ(missing.output().find("listening: "), std::string::npos) << missing.output();
  }
}

}  // namespace
