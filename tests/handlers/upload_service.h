// The service as a child process for the upload and management tests (glisk repository
// and file store under temporary folders, a free loopback port, API key "test-key"), and
// curl as its client.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/media/media_fixtures.h"
#include "support/server_process.h"

namespace vex::handlers {

using test_media::Fixtures;
using test_media::quote;

inline const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

struct Answer {
  unsigned status = 0;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

using Env = std::vector<std::pair<std::string, std::string>>;

// curl with the arguments, then the URL of the path on the loopback port.
inline Answer curl_at(unsigned short port, const std::string& args, const std::string& path) {
  auto r = test_media::shell("curl -sS --max-time 60 -w '\\n%{http_code}' " + args + " " +
                             quote("http://127.0.0.1:" + std::to_string(port) + path));
  Answer a;
  std::size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = static_cast<unsigned>(std::atoi(r.out.c_str() + nl + 1));
  a.body = r.out.substr(0, nl);
  return a;
}

// One service with its own folders; `env` adds or overrides settings.
class Service {
 public:
  explicit Service(Env env = {})
      : tmp_("vex-upload-tmp"), root_("vex-upload-root") {
    std::vector<std::pair<std::string, std::string>> all = {
        {"TMPDIR", tmp_.path().string()},
        {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
        {"VEXILO__SERVER__API_KEY", "test-key"},
        {"VEXILO__STORE__TYPE", "filesystem"},
        {"VEXILO__STORE__PATH", (root_.path() / "files").string()},
        {"VEXILO__REPO__TYPE", "glisk"},
        {"VEXILO__REPO__PATH", (root_.path() / "repo").string()}};
    for (auto& e : env) all.push_back(std::move(e));
    env_ = std::move(all);
    start();
  }

  // Kills the service with SIGKILL and starts it again on the same folders (a new port).
  void kill_and_restart() {
    ::kill(process_->pid(), SIGKILL);
    process_->wait();
    start();
  }
  pid_t pid() const { return process_->pid(); }
  // Sends `sig` and waits for the service to end; its exit status, -1 when a signal ended it.
  int stop(int sig) {
    process_->signal(sig);
    return process_->wait();
  }
  const std::filesystem::path& tmp() const { return tmp_.path(); }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string output() { return process_->output(); }
  // Waits (bounded) until the service's output holds `text`.
  bool wait_for(const std::string& text, std::size_t times = 1) { return process_->wait_for(text, times); }
  const std::filesystem::path& root() const { return root_.path(); }

  // curl with the arguments, then the URL of the path.
  Answer curl(const std::string& args, const std::string& path) const { return curl_at(port_, args, path); }
  Answer upload(const std::string& fixture, const std::string& field = "images[]") const {
    return curl("-F " + quote(field + "=@" + Fixtures::get().path(fixture).string()), "/image");
  }
  Answer import(const std::string& fixture, const std::string& filename, bool token = true) const {
    std::string args = "-F " + quote("images[]=@" + Fixtures::get().path(fixture).string() + ";filename=" + filename);
    if (token) args += " -H 'x-api-token: test-key'";
    return curl(args, "/internal/import");
  }

 private:
  void start() {
    process_ = std::make_unique<testing::ServerProcess>(VEX_SERVICE_BINARY, env_, "listening on ");
    port_ = process_->port();
  }

  test_media::TempFolder tmp_, root_;
  Env env_;
  std::unique_ptr<testing::ServerProcess> process_;
  unsigned short port_ = 0;
};

inline void expect_error(const Answer& a, unsigned status, const std::string& code, const std::string& context) {
  EXPECT_EQ(a.status, status) << context << ": " << a.body;
  ASSERT_FALSE(a.body.empty()) << context;
  auto j = a.json();
  EXPECT_EQ(j.begin().key(), "code") << context;
  EXPECT_EQ(j.value("code", ""), code) << context << ": " << a.body;
}

// One service for all tests of a suite (started before its first test, stopped after its
// last).
class SharedServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_->port(), 0) << service_->output(); }
  static inline Service* service_ = nullptr;
};

}  // namespace vex::handlers
