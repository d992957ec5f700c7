// `vexilo` started with the mistakes an operator makes first (a misspelt key, a path that
// cannot be a folder, an address in use, an option at the wrong level, a PostgreSQL URL
// without its scheme, an object store by IP without path-style addressing or not answering, a
// media filter that names no operation, a list of media filters left empty, a value that
// swallows a subcommand): each start says what is wrong, where, and which setting named it,
// and names the places it opened. A relative TMPDIR is taken from the folder the service
// started in, and the media tools run as with an absolute one.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/curl_client.h"
#include "support/media/media_fixtures.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using vex::test_media::TempFolder;
using vex::testing::ServerProcess;

constexpr const char* kStarted = "Starting server on ";

// A socket listening on a free loopback port, so that the port is in use.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

TEST(StartupMessages, EachMistakeIsNamedWithItsPlaceAndSetting) {
  TempFolder dir{"vex-startup-messages"};
  const fs::path d = dir.path();
  std::ofstream(d / "a-file") << "not a folder";
  std::ofstream(d / "typo.toml") << "[server]\nadress = \"127.0.0.1:18514\"\n";
  Listener busy;
  const std::string busy_address = "127.0.0.1:" + std::to_string(busy.port());

  struct Case {
    std::string what;
    std::vector<std::string> args;
    Env env;
    bool starts;
    std::vector<std::string> said;     // each in the output
    std::vector<fs::path> not_created;  // folders the start must not leave behind
    std::vector<std::string> not_said = {};
  };
  const std::string typo = "WARN vexilo: Skipping unknown configuration key \"server.adress\" from ";
  const Case cases[] = {
      {"key misspelt in the file", {"-c", (d / "typo.toml").string(), "run"}, {}, true,
       {typo + "the file " + (d / "typo.toml").string()}},
      {"key misspelt in the environment", {"run"}, {{"VEXILO__SERVER__ADRESS", "127.0.0.1:18514"}}, true,
       {typo + "the environment variable VEXILO__SERVER__ADRESS"}},
      {"repository under a file", {"run"}, {{"VEXILO__REPO__PATH", (d / "a-file" / "repo").string()}}, false,
       {"Error: Could not open the glisk repository at \"" + (d / "a-file" / "repo").string() +
            "\" (set by repo.path)",
        "Not a directory (os error 20)"}},
      {"store path is a file", {"run"}, {{"VEXILO__STORE__PATH", (d / "a-file").string()}}, false,
       {"Error: Could not open the file store at \"" + (d / "a-file").string() + "\" (set by store.path)",
        "WARN vexilo: This failed start created \"" + (d / "repo").string() + "\" (repo.path)"}},
      {"address in use", {"run"},
       {{"VEXILO__SERVER__ADDRESS", busy_address},
        {"VEXILO__REPO__PATH", (d / "busy-repo").string()},
        {"VEXILO__STORE__PATH", (d / "busy-files").string()}},
       false,
       {"Error: Failed to listen on " + busy_address + ": Address already in use"},
       {d / "busy-repo", d / "busy-files"}},
      {"top-level option after run", {"run", "--log-format", "json"}, {}, false,
       {"not expected: --log-format json",
        "tip: '--log-format' is an option of 'vexilo': write it after 'vexilo' and before 'run'"}},
      {"run option after its subcommand", {"run", "filesystem", "-p", (d / "f").string(), "-a", "127.0.0.1:1", "glisk"},
       {}, false,
       {"not expected: -a 127.0.0.1:1",
        "tip: '-a' is an option of 'vexilo run': write it after 'run' and before 'filesystem'"}},
      {"configuration file after run", {"run", "-c", (d / "typo.toml").string()}, {}, false,
       {"tip: '-c' is an option of 'vexilo': write it after 'vexilo' and before 'run'"}},
      {"PostgreSQL URL without its scheme", {"run"},
       {{"VEXILO__REPO__TYPE", "postgres"}, {"VEXILO__REPO__URL", "vex:pw-of-vex@127.0.0.1/vexdb"}}, false,
       {"Error: The PostgreSQL URL (repo.url) was not understood: it must begin with postgres:// or postgresql://"}},
      {"PostgreSQL not answering", {"run"},
       {{"VEXILO__REPO__TYPE", "postgres"}, {"VEXILO__REPO__URL", "postgres://vex:pw-of-vex@127.0.0.1:1/vexdb"}},
       false,
       {"Error: Could not connect to the PostgreSQL repository at postgres://vex@127.0.0.1:1/vexdb (set by repo.url)",
        "Connection refused"},
       {},
       {"for migrations"}},
      {"object store by IP without path style", {"run"},
       {{"VEXILO__STORE__TYPE", "object_storage"},
        {"VEXILO__STORE__ENDPOINT", "http://127.0.0.1:9"},
        {"VEXILO__STORE__USE_PATH_STYLE", "false"},
        {"VEXILO__STORE__BUCKET_NAME", "vexilo"},
        {"VEXILO__STORE__REGION", "here"},
        {"VEXILO__STORE__ACCESS_KEY", "a"},
        {"VEXILO__STORE__SECRET_KEY", "s"}},
       true,
       {"WARN vexilo: The object store endpoint http://127.0.0.1:9/ (store.endpoint) is an IP address, where the "
        "bucket cannot be addressed as \"vexilo.127.0.0.1\": use path-style addressing (-u, --use-path-style, or "
        "store.use_path_style = true)"}},
      {"object store not answering", {"run"},
       {{"VEXILO__STORE__TYPE", "object_storage"},
        {"VEXILO__STORE__ENDPOINT", "http://127.0.0.1:9"},
        {"VEXILO__STORE__USE_PATH_STYLE", "true"},
        {"VEXILO__STORE__BUCKET_NAME", "vexilo"},
        {"VEXILO__STORE__REGION", "here"},
        {"VEXILO__STORE__ACCESS_KEY", "key-of-store"},
        {"VEXILO__STORE__SECRET_KEY", "secret-of-store"}},
       true,
       {"WARN vexilo: The object store at http://127.0.0.1:9/ (store.endpoint), bucket \"vexilo\", did not answer at "
        "start: Error in object store",
        "starting anyway, and /healthz and every upload fail until it answers",
        "INFO vexilo: Using the object store at http://127.0.0.1:9/ (store.endpoint), bucket \"vexilo\""},
       {},
       {"secret-of-store", "key-of-store"}},
      {"places given on the command line", {"run", "filesystem", "-p", (d / "f").string(), "glisk", "-p", (d / "r").string()},
       {}, true,
       {"INFO vexilo: Using the glisk repository at \"" + (d / "r").string() + "\" (repo.path)",
        "INFO vexilo: Using the file store at \"" + (d / "f").string() + "\" (store.path)"}},
      {"media filters as one option", {"run", "--media-filters", "blur,resize"}, {}, true,
       {"WARN vexilo: The media filter \"blur,resize\" (media.filters) names no operation and enables nothing; the "
        "operations are blur, crop, identity, resize, thumbnail"}},
      {"media filters from the environment", {"run"}, {{"VEXILO__MEDIA__FILTERS", "blur, resize"}}, true,
       {kStarted}, {}, {"names no operation"}},
      {"media filters from the environment left empty", {"run"}, {{"VEXILO__MEDIA__FILTERS", ""}}, true,
       {"WARN vexilo: The media filters (media.filters) are empty and enable nothing: every operation is off; the "
        "operations are blur, crop, identity, resize, thumbnail"}},
      {"media filters from the environment as JSON", {"run"}, {{"VEXILO__MEDIA__FILTERS", R"(["blur","resize"])"}},
       true,
       {R"(WARN vexilo: The media filter "["blur"" (media.filters) names no operation)",
        R"(WARN vexilo: The media filter ""resize"]" (media.filters) names no operation)"}},
      {"a value that swallows the subcommand",
       {"run", "-a", "127.0.0.1:0", "--api-key", "filesystem", "-p", (d / "f").string(), "glisk", "-p",
        (d / "r").string()},
       {}, false,
       {"tip: '--api-key' took 'filesystem' as its value, but 'filesystem' is a subcommand of 'vexilo run': give "
        "'--api-key' its value before 'filesystem'"},
       {},
       {"tip: '-p'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = {{"TMPDIR", d.string()},
               {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
               {"VEXILO__STORE__TYPE", "filesystem"},
               {"VEXILO__STORE__PATH", (d / "files").string()},
               {"VEXILO__REPO__TYPE", "glisk"},
               {"VEXILO__REPO__PATH", (d / "repo").string()}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    ServerProcess service(VEXILO_BINARY, env, kStarted, c.args);
    if (c.starts) {
      ASSERT_TRUE(service.wait_for(kStarted)) << service.output();
      EXPECT_EQ(service.stop(), 0) << service.output();
    } else {
      EXPECT_NE(service.wait(), 0) << service.output();
      EXPECT_EQ(service.output().find(kStarted), std::string::npos) << service.output();
    }
    const std::string out = service.output();
    for (const std::string& text : c.said) EXPECT_NE(out.find(text), std::string::npos) << text << "\nin\n" << out;
    EXPECT_EQ(out.find("pw-of-vex"), std::string::npos) << out;
    EXPECT_EQ(out.find("<redacted>"), std::string::npos) << out;
    for (const fs::path& p : c.not_created) EXPECT_FALSE(fs::exists(p)) << p;
    for (const std::string& text : c.not_said) EXPECT_EQ(out.find(text), std::string::npos) << text << "\nin\n" << out;
    fs::remove_all(d / "repo");
    fs::remove_all(d / "files");
  }
}

}  // namespace

namespace {

// Uploads under TMPDIR=./tmp go to one kept ExifTool, as under an absolute folder: each start
// of the tool is counted by a front on PATH.
TEST(StartupMessages, ARelativeTmpdirKeepsOneExifToolForEveryUpload) {
  TempFolder dir{"vex-relative-tmp"};
  const fs::path d = dir.path();
  fs::create_directories(d / "bin");
  fs::create_directories(d / "tmp");
  const std::string real = vex::test_media::shell("command -v exiftool").out;
  {
    std::ofstream front(d / "bin" / "exiftool");
    front << "#!/bin/sh\necho start >> " << vex::test_media::quote((d / "starts").string()) << "\nexec "
          << real.substr(0, real.find('\n')) << " \"$@\"\n";
  }
  fs::permissions(d / "bin" / "exiftool", fs::perms::owner_all);
  const Env env{{"TMPDIR", "./tmp"},
                {"PATH", (d / "bin").string() + ":" + std::getenv("PATH")},
                {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
                {"VEXILO__STORE__TYPE", "filesystem"},
                {"VEXILO__STORE__PATH", (d / "files").string()},
                {"VEXILO__REPO__TYPE", "glisk"},
                {"VEXILO__REPO__PATH", (d / "repo").string()}};
  ServerProcess service("/bin/sh", env, kStarted,
                        {"-c", "cd " + vex::test_media::quote(d.string()) + " && exec " + VEXILO_BINARY + " run"});
  const unsigned short port = service.port();
  ASSERT_NE(port, 0) << service.output();
  constexpr int kUploads = 6;
  for (int i = 0; i < kUploads; ++i) {
    auto a = vex::testing::curl(
        port, "-F " + vex::test_media::quote("images[]=@" + vex::test_media::Fixtures::get().path("jpeg").string()),
        "/image");
    ASSERT_EQ(a.status, 201u) << a.body << service.output();
  }
  const std::string starts = vex::test_media::read_file(d / "starts");
  // One kept tool (a second only if two commands ever met), not a run of its own per command.
  EXPECT_LE(std::count(starts.begin(), starts.end(), '\n'), 2) << starts;
  EXPECT_EQ(service.stop(), 0) << service.output();
}

}  // namespace
