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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../http/http_fixture.h"
#include "core/uuid.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

std::string endpoint() { return vex::testing::s3rver_endpoint(); }

// One run of a program, its standard output and error written to a file in `dir`.
class Process {
 public:
  Process(const fs::path& dir, const char* program, std::vector<std::string> args, const Env& env)
      : log_(dir / ("run-" + vex::Uuid::new_v4().to_string() + ".log")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(log_.c_str(), "w");
      ::dup2(fileno(f), STDOUT_FILENO);
      ::dup2(fileno(f), STDERR_FILENO);
      ::setenv("TMPDIR", dir.c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program, argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  std::string output() const {
    std::ostringstream ss;
    ss << std::ifstream(log_).rdbuf();
    return ss.str();
  }
  // The port written after `prefix` (the test server's "listening: " line, or the service's
  // own log line), 0 when the run ended first (or after 30 s).
  unsigned short port(const std::string& prefix = "listening: ") {
    for (int i = 0; i < 3000; ++i) {
      std::string out = output();
      if (auto at = out.find(prefix); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        return static_cast<unsigned short>(std::atoi(out.c_str() + at + prefix.size()));
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  int wait() {
    if (status_ != kRunning) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  static constexpr int kRunning = -2;
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

struct ObjectStoreStartup : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("vex-os-startup-" + vex::Uuid::new_v4().to_string());
  ObjectStoreStartup() { fs::create_directories(dir); }
  ~ObjectStoreStartup() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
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
void expect_serves(Process& r) {
  const unsigned short port = r.port("Starting server on 127.0.0.1:");
  ASSERT_NE(port, 0) << r.output();
  EXPECT_EQ(vex::http::testing::get(port, "/healthz").status, 200u) << r.output();
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(), 0) << r.output();
}

TEST_F(ObjectStoreStartup, TheExecutableBuildsTheStoreFromEachFormAndServesFromIt) {
  {
    Process r(dir, VEXILO_BINARY,
          {"run", "object-storage", "-e", endpoint(), "-u", "-b", "vexilo", "-r", "us-east-1", "-a", "S3RVER", "-s",
           "S3RVER", "glisk", "-p", (dir / "repo-cli").string()},
          {{"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"}});
    expect_serves(r);
  }
  {
    Process r(dir, VEXILO_BINARY, {"run"}, env());
    expect_serves(r);
  }
  {
    fs::path file = dir / "vexilo.toml";
    std::ofstream(file) << "[server]\naddress = \"127.0.0.1:0\"\n\n[store]\ntype = \"object_storage\"\nendpoint = \""
                        << endpoint()
                        << "\"\nuse_path_style = true\nbucket_name = \"vexilo\"\nregion = \"us-east-1\"\n"
                           "access_key = \"S3RVER\"\nsecret_key = \"S3RVER\"\n\n[repo]\ntype = \"glisk\"\npath = \""
                        << (dir / "repo-file").string() << "\"\n";
    Process r(dir, VEXILO_BINARY, {"--config-file", file.string(), "run"}, {});
    expect_serves(r);
  }
  {
    Env bad = env();
    bad.emplace_back("VEXILO__STORE__ENDPOINT", "ftp://files.example.com/");
    Process r(dir, VEXILO_BINARY, {"run"}, bad);
    EXPECT_EQ(r.wait(), 1);
    EXPECT_NE(r.output().find("Error: Error in object store\n\nCaused by:\n   0: Failed to generate request\n   1: "
                              "unsupported Url scheme"),
              std::string::npos)
        << r.output();
  }
}

TEST_F(ObjectStoreStartup, HealthzAsksTheBucket) {
  Process up(dir, VEX_OBJECT_STORE_SERVER, {"run"}, env());
  unsigned short port = up.port();
  ASSERT_NE(port, 0) << up.output();
  vex::http::testing::Reply ok = vex::http::testing::get(port, "/healthz");
  EXPECT_EQ(ok.status, 200u) << ok.body;
  up.signal(SIGTERM);
  EXPECT_EQ(up.wait(), 0) << up.output();

  Process missing(dir, VEX_OBJECT_STORE_SERVER, {"run"}, env("no-such-bucket"));
  port = missing.port();
  ASSERT_NE(port, 0) << missing.output();
  vex::http::testing::Reply failed = vex::http::testing::get(port, "/healthz");
  EXPECT_NE(failed.status, 200u) << failed.body;
  EXPECT_NE(failed.body.find("\"code\":\"not-found\""), std::string::npos) << failed.body;
  missing.signal(SIGTERM);
  EXPECT_EQ(missing.wait(), 0);
}

}  // namespace
