// Uploads against the service as a child process where the connection matters: bodies read
// to their end so keep-alive connections serve on, clients that go away part-way, a service
// killed during an upload, and the memory a very large upload takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/send_all.h"
#include "upload_service.h"
#include "support/proc_text.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;

std::size_t regular_files(const fs::path& dir) { return test_media::regular_files_under(dir).size(); }

// Polls `done` until it holds, at most `limit` (a bound for a stuck service, not a delay).
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A client that writes raw bytes to the service and can go away at any point.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) { return testing::send_all(fd_, bytes); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // What the service sent until `text` came (or it closed, or 60 s passed).
  std::string receive_until(const std::string& text) {
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The head of a multipart POST whose body is announced as `length` bytes, and the opening of
// one file part of "images[]".
std::string upload_head(const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n" +
         "--XyZ\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"a.png\"\r\n"
         "Content-Type: image/png\r\n\r\n";
}

// Status and connection count of each transfer of one curl run (transfers after the first
// reuse its connection when the service keeps it open).
std::vector<std::string> transfers(const Service& s, const std::vector<std::pair<std::string, std::string>>& steps) {
  std::string cmd = "curl -sS --max-time 60";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) cmd += " --next -sS --max-time 60";
    cmd += " -o /dev/null -w '%{http_code} %{num_connects}\\n' " + steps[i].first + " " + quote(s.url(steps[i].second));
  }
  std::vector<std::string> lines;
  std::istringstream in(test_media::shell(cmd).out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UploadConnection, BodiesAreReadToTheirEndAndTheConnectionServesOn) {
  Service s(Env{{"VEXILO__MEDIA__MAX_FILE_SIZE", "1"}});
  ASSERT_NE(s.port(), 0) << s.output();
  test_media::TempFolder dir("vex-upload-conn");
  const fs::path big = dir.path() / "big.png";
  { std::ofstream(big, std::ios::binary) << Fixtures::get().bytes("png") << std::string(1 << 20, '\0'); }
  const std::string png = "-F " + quote("images[]=@" + Fixtures::get().path("png").string());
  const std::string text = "-F " + quote("images[]=@" + Fixtures::get().path("text").string() + ";filename=words.txt");

  // Uploads in a row on the default log level, a refused file and a too large one between
  // them, all on the first connection.
  const auto got = transfers(s, {{png, "/image"},
                                 {png, "/image"},
                                 {"-F " + quote("images[]=@" + big.string()), "/image"},
                                 {"", "/healthz"},
                                 {text, "/image"},
                                 {png, "/image"},
                                 {"-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image/backgrounded"},
                                 {"", "/healthz"}});
  EXPECT_EQ(got, (std::vector<std::string>{"201 1", "201 0", "400 0", "200 0", "400 0", "201 0", "202 0", "200 0"}))
      << s.output();

  // Two bodies are left unread: the too large upload's, whose form ends at the limit, and the
  // one of a request whose handler never reads it. The connection takes in what has arrived
  // of them (the first one's rest after its answer) and serves on, with no line per request.
  EXPECT_EQ(transfers(s, {{"-X GET --data-binary 'never read'", "/healthz"}, {"", "/healthz"}}),
            (std::vector<std::string>{"200 1", "200 0"}));
  const std::string out = s.output();
  EXPECT_EQ(count_of(out, "Dropped unclosed payload"), 0u) << out;
}

// A part that passes the size limit is refused there, without waiting for the rest of the
// body: an upload whose part never ends and whose client stalls after 2 MiB gets its answer.
TEST(UploadLimits, APartOverTheLimitIsRefusedBeforeTheBodyEnds) {
  Service s(Env{{"VEXILO__MEDIA__MAX_FILE_SIZE", "1"}});
  ASSERT_NE(s.port(), 0) << s.output();
  for (const char* path : {"/image", "/image/backgrounded"}) {
    SCOPED_TRACE(path);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    // Chunked, so that no length announces the size: the part just goes on.
    std::string head = upload_head(path, 0);
    const std::size_t cut = head.find("Content-Length: 0\r\n");
    head.replace(cut, std::string("Content-Length: 0\r\n").size(), "Transfer-Encoding: chunked\r\n");
    const std::size_t body_at = head.find("\r\n\r\n") + 4;
    const std::string content = head.substr(body_at) + Fixtures::get().bytes("png") + std::string(2 << 20, '\0');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", content.size());
    ASSERT_TRUE(client.send(head.substr(0, body_at) + size + content + "\r\n"));
    const std::string answer = client.receive_until("File too large");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer << s.output();
    EXPECT_NE(answer.find(R"({"code":"file-upload-error","msg":"File too large"})"), std::string::npos) << answer;
  }
  EXPECT_EQ(s.curl("", "/healthz").status, 200u);
}

TEST(UploadAbandoned, AClientGoneMidUploadLeavesNoFileAndTheServiceServesOn) {
  Service s;
  ASSERT_NE(s.port(), 0) << s.output();
  const std::string png = Fixtures::get().bytes("png");
  const fs::path files = s.root() / "files";
  ASSERT_EQ(regular_files(s.tmp()), 0u);

  struct Case {
    std::string what, path, sent;
  };
  const std::vector<Case> cases = {
      // The whole file part arrived and was ingested; the form's next part is cut short.
      {"inline, after the file", "/image",
       png + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"b.png\"\r\n\r\n" +
           std::string(1 << 20, '\0')},
      // The raw file is being saved as its bytes arrive when the client goes.
      {"backgrounded, inside the file", "/image/backgrounded", png + std::string(4 << 20, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(upload_head(c.path, c.sent.size() + (16 << 20)) + c.sent));
    ASSERT_TRUE(eventually([&] { return regular_files(files) > 0; })) << s.output();
    client.close();
    EXPECT_TRUE(eventually([&] { return regular_files(files) == 0 && regular_files(s.tmp()) == 0; }))
        << regular_files(files) << " stored, " << regular_files(s.tmp()) << " temporary\n"
        << s.output();
    EXPECT_EQ(s.curl("", "/healthz").status, 200u);
  }
  Answer a = s.upload("png");
  EXPECT_EQ(a.status, 201u) << a.body;
}

TEST(UploadKilled, AServiceKilledDuringAnUploadServesAgainAfterARestart) {
  Service s;
  ASSERT_NE(s.port(), 0) << s.output();
  {
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    const std::string sent = Fixtures::get().bytes("png") + std::string(4 << 20, '\0');
    ASSERT_TRUE(client.send(upload_head("/image/backgrounded", sent.size() + (16 << 20)) + sent));
    ASSERT_TRUE(eventually([&] { return regular_files(s.root() / "files") > 0; })) << s.output();
    s.kill_and_restart();
  }
  ASSERT_NE(s.port(), 0) << s.output();
  EXPECT_EQ(s.curl("", "/healthz").status, 200u) << s.output();
  // The killed process's temporary directory was removed by the new one: only the new
  // process's directory (and the companion it holds its lock on) is left.
  std::vector<std::string> tmp_entries;
  for (const auto& e : fs::directory_iterator(s.tmp())) tmp_entries.push_back(e.path().filename().string());
  ASSERT_EQ(tmp_entries.size(), 2u) << ::testing::PrintToString(tmp_entries);
  std::sort(tmp_entries.begin(), tmp_entries.end());
  EXPECT_EQ(tmp_entries[1], tmp_entries[0] + ".owner");
  Answer after = s.upload("jpeg");
  ASSERT_EQ(after.status, 201u) << after.body << s.output();
  const std::string file = after.json()["files"][0]["file"];
  EXPECT_EQ(s.curl("-o /dev/null", "/image/original/" + file).status, 200u);
}

// The same bytes uploaded by many clients at once: each duplicate removes its own new file
// (and the folders it leaves empty) while other uploads create theirs beside it.
TEST(UploadConcurrent, IdenticalUploadsAtOnceAllSucceed) {
  Service s(Env{{"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"}});
  ASSERT_NE(s.port(), 0) << s.output();
  const std::string one = "curl -sS --max-time 60 -o /dev/null -w '%{http_code}\\n' -F " +
                          quote("images[]=@" + Fixtures::get().path("png").string()) + " " + quote(s.url("/image"));
  auto r = test_media::shell("seq 400 | xargs -P 16 -I{} sh -c " + quote(one));
  std::istringstream in(r.out);
  std::map<std::string, int> statuses;
  for (std::string line; std::getline(in, line);) ++statuses[line];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"201", 400}})) << s.output().substr(0, 4000);
}

// The ingest job waits on an external validator that accepts the connection and never
// answers; the claim gives up after its 10 seconds with an empty 204.
TEST(UploadClaim, AClaimBeforeTheJobFinishesAnswers204AfterTenSeconds) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string validator = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/validate";
  {
    Service s(Env{{"VEXILO__MEDIA__EXTERNAL_VALIDATION", validator},
                  {"VEXILO__MEDIA__EXTERNAL_VALIDATION_TIMEOUT", "20"},
                  {"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}});
    ASSERT_NE(s.port(), 0) << s.output();
    Answer queued = s.curl("-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image/backgrounded");
    ASSERT_EQ(queued.status, 202u) << queued.body;
    const std::string id = queued.json()["uploads"][0]["upload_id"];
    const auto start = std::chrono::steady_clock::now();
    Answer claimed = s.curl("", "/image/backgrounded/claim?upload_id=" + id);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(claimed.status, 204u) << claimed.body;
    EXPECT_EQ(claimed.body, "");
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
  }
  ::close(listener);
}

std::uint64_t peak_rss_kib(pid_t pid) {
  std::istringstream status(testing::proc_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

TEST(UploadMemory, AVeryLargeUploadIsStreamedToTheStore) {
  Service s(Env{{"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"}, {"VEXILO__MEDIA__MAX_FILE_SIZE", "600"}});
  ASSERT_NE(s.port(), 0) << s.output();
  test_media::TempFolder dir("vex-upload-large");
  const fs::path big = dir.path() / "big.bin";
  constexpr std::uint64_t kSize = 500ull << 20;
  { std::ofstream(big, std::ios::binary) << Fixtures::get().bytes("png"); }
  fs::resize_file(big, kSize);  // sparse: cheap to make, read as zeros

  // Half a gigabyte is parsed, hashed and stored: on a loaded machine that can take over a minute.
  Answer a = s.curl("--max-time 300 -F " + quote("images[]=@" + big.string()), "/image");
  ASSERT_EQ(a.status, 201u) << a.body << s.output();
  std::uint64_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(s.root() / "files"))
    if (e.is_regular_file()) stored = std::max<std::uint64_t>(stored, e.file_size());
  EXPECT_EQ(stored, kSize);
  const std::uint64_t peak = peak_rss_kib(s.pid());
  ASSERT_GT(peak, 0u);
  EXPECT_LT(peak, 300u << 10) << "peak resident set " << peak << " KiB";
}

}  // namespace
}  // namespace vex::handlers
