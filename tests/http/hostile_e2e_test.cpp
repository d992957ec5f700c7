// The service against hostile clients, end to end: the product's run sequence as a child
// process on a free loopback port, spoken to over raw sockets where curl would be too polite.
// A stalled body and a client that never reads are cut; bodies over the limit are refused
// early; connections past the cap are answered 503 while /healthz keeps answering; framing
// that cannot be read without guessing is refused, the request line and Host are read as
// HTTP/1.1 asks; a client that leaves right after its request, or while others wait for the
// same new variant, ends nothing but its own request; a form whose body ends short of its
// length keeps nothing; the answers carry the headers HTTP asks
// for (nosniff on stored bytes, no Content-Length on 204, Content-Range on 416); a chunked
// upload with an oversized trailer is refused and the service goes on; silent connections
// give their places at the cap to new clients, and the memory of unfinished heads goes with
// them, whichever worker holds them; a claimed outcome is handed out once, to claims in a row
// or at once, and a claim answer its client does not take never reaches it later, while one it
// read whole is delivered whatever it does next; clients that read slowly or in bursts keep
// their downloads and their connections. At the cap every newcomer of a burst is answered and
// no connection part-way through its head is cut, a connect-and-reset flood takes no
// descriptor of the requests served, and a slow-read flood gives its places to newcomers; a
// head with bare LFs is refused however it arrives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/upload_service.h"
#include "support/nginx.h"
#include "support/child_watch.h"
#include "support/raw_socket.h"
#include "support/proc_text.h"
#include "store/s3rver_endpoint.h"

namespace vex::handlers {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::Socket;

// The idle limit of a kept connection and of a request head; the stall limit of a body read
// or a response write (past what TCP's retransmissions take through a 15 s link outage); and a
// bound for waits that a loaded machine may stretch.
constexpr auto kIdle = 5s;
constexpr auto kStall = 40s;
constexpr auto kBound = 60s;
// The upload limit of the default configuration (one file of 40 MiB, 100 fields of 10000
// bytes, each part with room for its head and boundary): what the server reads at most.
constexpr std::uint64_t kPartFraming = 8 * 1024 + 70 + 8;
constexpr std::uint64_t kBodyLimit = (40ull << 20) + kPartFraming + 100 * (10000 + kPartFraming) + kPartFraming;
// What the kernel may hold between the client's writes and the server's reads on loopback:
// the client's send buffer and the server's receive buffer at their largest.
constexpr std::uint64_t kKernelBuffers = 40ull << 20;

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The head of a multipart upload of one file whose body says it is `length` bytes long,
// with the first bytes of the form; the rest never comes.
std::string stalled_upload(std::uint64_t length) {
  return "POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Content-Length: " + std::to_string(length) +
         "\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"a.png\"\r\n"
         "Content-Type: image/png\r\n\r\nsome bytes";
}

// A dummy-mode service: any bytes are stored as they come, so large files need no tool.
Env dummy() { return {{"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"}}; }

std::string alias_of(const Answer& a) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 201 || j.is_discarded() || !j.contains("files") || j["files"].empty()) return "";
  return j["files"][0]["file"].get<std::string>();
}

TEST(HostileClients, AStalledUploadIsCutOnceItsBodyMovesNothingForTheIdleLimit) {
  Service service(dummy());
  ASSERT_NE(service.port(), 0) << service.output();
  Socket s(service.port());
  ASSERT_TRUE(s.connected());
  const auto start = Clock::now();
  ASSERT_TRUE(s.send(stalled_upload(10ull << 20)));
  std::string answer;
  ASSERT_TRUE(s.read_to_close(answer)) << "a stalled upload held its connection for a minute";
  EXPECT_GE(Clock::now() - start, kStall - 1s) << answer;
  // The service still serves.
  EXPECT_EQ(service.curl("", "/healthz").status, 200u);
}

TEST(HostileClients, AClientThatNeverReadsAnOriginalIsCut) {
  Service service(dummy());
  ASSERT_NE(service.port(), 0) << service.output();
  // Larger than what the kernel buffers on both sides, so the server's write must wait.
  const std::string file = random_bytes(16 << 20);
  test_media::TempFolder scratch("vex-hostile");
  const auto path = scratch.path() / "large.bin";
  std::ofstream(path, std::ios::binary) << file;
  const std::string alias = alias_of(service.curl("-F " + quote("images[]=@" + path.string()), "/image"));
  ASSERT_FALSE(alias.empty()) << service.output();

  Socket s(service.port(), 4096);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send("GET /image/original/" + alias + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Never read: the server's writes stall, and it resets the connection. Only a reset or a
  // close wakes this poll (no read events are asked for).
  pollfd p{s.fd(), 0, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1)
      << "a client that never reads held its connection for a minute";
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  std::string got;
  s.read_to_close(got, 5s);
  EXPECT_LT(got.size(), file.size());
  EXPECT_EQ(service.curl("", "/healthz").status, 200u);
}

// What `start` makes, started on the first `count` processors of this thread's set: a service
// runs one worker per processor it may use.
template <class Start>
auto on_processors(int count, Start start) {
  cpu_set_t before;
  CPU_ZERO(&before);
  EXPECT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
    if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &some), ++taken;
  EXPECT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
  auto started = start();
  ::sched_setaffinity(0, sizeof before, &before);
  return started;
}

// The service on one worker, so that every connection shares one event loop.
std::unique_ptr<Service> one_worker_service(Env env) {
  return on_processors(1, [&] { return std::make_unique<Service>(std::move(env)); });
}

TEST(HostileClients, AClientStalledMidBodyDoesNotDelayAnotherOnTheSameWorker) {
  auto service = one_worker_service(dummy());
  ASSERT_NE(service->port(), 0) << service->output();
  const std::string file = random_bytes(16 << 20);
  test_media::TempFolder scratch("vex-hostile");
  const auto path = scratch.path() / "large.bin";
  std::ofstream(path, std::ios::binary) << file;
  const std::string alias = alias_of(service->curl("-F " + quote("images[]=@" + path.string()), "/image"));
  ASSERT_FALSE(alias.empty()) << service->output();

  // The first client reads the head and some of the body, then stops reading.
  Socket stalled(service->port(), 4096);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send("GET /image/original/" + alias + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  char buf[4096];
  const auto end = Clock::now() + kBound;
  while (got.size() < (64u << 10) && Clock::now() < end) {
    pollfd p{stalled.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(stalled.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the first response ended after " << got.size() << " bytes";
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 200);

  // Another client is served on the same loop while the first one's response waits: a range
  // of the same file and the health check, both before the stalled connection is cut.
  Answer part = service->curl("-r 100-199", "/image/original/" + alias);
  EXPECT_EQ(part.status, 206u);
  EXPECT_TRUE(part.body == file.substr(100, 100));
  EXPECT_EQ(service->curl("", "/healthz").status, 200u);
  pollfd p{stalled.fd(), 0, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the stalled connection was cut before the other client was served";
}

TEST(HostileClients, ABodyDeclaredOverTheLimitIsRefusedBeforeItIsRead) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  Socket s(service.port());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send(stalled_upload(3ull << 30)));
  std::string answer;
  const std::uint64_t sent = s.pump(std::string(65536, 'x'), 4 * kBodyLimit, answer);
  EXPECT_LE(sent, kKernelBuffers) << "the server read the body it should have refused";
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n{\"code\":\"file-upload-error\",\"msg\":\"File too large\"}"), std::string::npos)
      << answer;
}

TEST(HostileClients, AnEndlessChunkedBodyIsCutWhereItPassesTheLimit) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  Socket s(service.port());
  ASSERT_TRUE(s.connected());
  // /healthz never reads the body: the server reads it to the end (to reuse the connection)
  // until the limit stops it.
  ASSERT_TRUE(s.send("GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(65536, 'y') + "\r\n";
  std::string answer;
  const std::uint64_t sent = s.pump(chunk, 4 * kBodyLimit, answer);
  EXPECT_LE(sent, kBodyLimit + kKernelBuffers) << "an endless body was read past the limit";
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
}

TEST(HostileClients, RequestsAreFramedAsHttp11AsksAndWhatNeedsGuessingIsRefused) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  struct Case {
    std::string name, head_fields, body;
    unsigned status;
    std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  };
  const std::vector<Case> cases = {
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n", 400},
      {"identity alone", "Transfer-Encoding: identity\r\n", "", 400},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400},
      {"gzip and a length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc", 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n", 400},
      {"a chunk size that is no number", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", 400},
      {"a chunk size past 64 bits", "Transfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\n", 400},
      {"a chunk without its line end", "Transfer-Encoding: chunked\r\n", "3\r\nabcdef\r\n0\r\n\r\n", 400},
      {"chunked, any case", "Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", 200},
      {"no body", "", "", 200},
      // The request line and Host (RFC 9112 2.2, 3.2).
      {"no Host", "", "", 400, "GET /healthz HTTP/1.1\r\n"},
      {"two Hosts", "Host: y\r\n", "", 400},
      {"no Host in HTTP/1.0", "", "", 200, "GET /healthz HTTP/1.0\r\n"},
      {"absolute form", "", "", 200, "GET http://x/healthz HTTP/1.1\r\nHost: x\r\n"},
      {"absolute form naming another host", "", "", 200, "GET HTTPS://y:8443/healthz?a=b HTTP/1.1\r\nHost: x\r\n"},
      {"absolute form without a host", "", "", 400, "GET http:///healthz HTTP/1.1\r\nHost: x\r\n"},
      {"absolute form of another scheme", "", "", 400, "GET ftp://x/healthz HTTP/1.1\r\nHost: x\r\n"},
      {"no leading slash", "", "", 400, "GET healthz HTTP/1.1\r\nHost: x\r\n"},
      {"an empty line first", "", "", 200, "\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n"},
      {"empty lines first, one a bare LF", "", "", 200, "\r\n\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n"},
      {"HTTP/1.2", "", "", 505, "GET /healthz HTTP/1.2\r\nHost: x\r\n"},
      {"HTTP/2.0", "", "", 505, "GET /healthz HTTP/2.0\r\nHost: x\r\n"},
      {"a version that is no version", "", "", 400, "GET /healthz HTTP/x.1\r\nHost: x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(service.port());
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.send(c.start + "Connection: close\r\n" + c.head_fields + "\r\n" + c.body));
    std::string answer;
    EXPECT_TRUE(s.read_to_close(answer));
    // An HTTP/1.0 request is answered in HTTP/1.0.
    EXPECT_TRUE(std::regex_search(answer, std::regex("^HTTP/1\\.[01] " + std::to_string(c.status) + " "))) << answer;
  }
  // An empty line between two requests on one connection is skipped too.
  Socket s(service.port());
  ASSERT_TRUE(s.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answers;
  EXPECT_TRUE(s.read_to_close(answers));
  EXPECT_TRUE(std::regex_search(answers, std::regex("^HTTP/1\\.1 200 [\\s\\S]*HTTP/1\\.1 200 "))) << answers;
}

// Every header line of a raw answer's head, in lower case.
std::string lower_head(const std::string& answer) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return head;
}

std::string raw_get(unsigned short port, const std::string& method, const std::string& target,
                    const std::string& fields = "") {
  Socket s(port);
  s.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n");
  std::string answer;
  s.read_to_close(answer);
  return answer;
}

TEST(HostileClients, AnswersCarryTheHeadersHttpAsksFor) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  Answer uploaded = service.upload("png");
  const std::string alias = alias_of(uploaded);
  ASSERT_FALSE(alias.empty()) << uploaded.body;
  const std::string token = uploaded.json()["files"][0]["delete_token"].get<std::string>();

  // Stored bytes, originals and variants, whole, ranged and HEAD, are never sniffed.
  const std::string original = "/image/original/" + alias;
  const std::string variant = "/image/process.png?src=" + alias + "&thumbnail=16";
  for (const auto& [method, target, fields] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", original, ""}, {"HEAD", original, ""}, {"GET", original, "Range: bytes=0-9\r\n"},
           {"GET", variant, ""}, {"HEAD", variant, ""}}) {
    const std::string head = lower_head(raw_get(service.port(), method, target, fields));
    EXPECT_NE(head.find("\r\nx-content-type-options: nosniff\r\n"), std::string::npos)
        << method << " " << target << "\n" << head;
  }

  // A range past the end: 416 with the length it missed.
  const std::string whole = lower_head(raw_get(service.port(), "GET", original));
  const auto length_at = whole.find("\r\ncontent-length: ");
  ASSERT_NE(length_at, std::string::npos) << whole;
  const std::string length = whole.substr(length_at + 18, whole.find("\r\n", length_at + 2) - length_at - 18);
  for (const std::string method : {"GET", "HEAD"}) {
    const std::string head = lower_head(raw_get(service.port(), method, original, "Range: bytes=" + length + "-\r\n"));
    EXPECT_EQ(head.rfind("http/1.1 416 ", 0), 0u) << head;
    EXPECT_NE(head.find("\r\ncontent-range: bytes */" + length + "\r\n"), std::string::npos) << method << "\n" << head;
  }

  // A 204 has no content and says nothing of its length.
  const std::string deleted = raw_get(service.port(), "GET", "/image/delete/" + token + "/" + alias);
  EXPECT_EQ(deleted.rfind("HTTP/1.1 204 ", 0), 0u) << deleted;
  EXPECT_EQ(lower_head(deleted).find("content-length"), std::string::npos) << deleted;
}

// The service with limits of its own, started through prlimit: a descriptor limit (soft below
// hard), or any of prlimit's options.
class LimitedService {
 public:
  LimitedService(unsigned soft, unsigned hard)
      : LimitedService(std::vector<std::string>{"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard)}) {}
  explicit LimitedService(std::vector<std::string> limits) : tmp_("vex-hostile-tmp"), root_("vex-hostile-root") {
    limits.push_back(VEX_SERVICE_BINARY);
    limits.push_back("run");
    process_ = std::make_unique<testing::ServerProcess>(
        "/usr/bin/prlimit",
        Env{{"TMPDIR", tmp_.path().string()},
            {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
            {"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"},
            {"VEXILO__STORE__TYPE", "filesystem"},
            {"VEXILO__STORE__PATH", (root_.path() / "files").string()},
            {"VEXILO__REPO__TYPE", "glisk"},
            {"VEXILO__REPO__PATH", (root_.path() / "repo").string()}},
        "listening on ", limits);
    port_ = process_->port();
  }
  unsigned short port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string output() { return process_->output(); }

 private:
  test_media::TempFolder tmp_, root_;
  std::unique_ptr<testing::ServerProcess> process_;
  unsigned short port_ = 0;
};

// Under a file-size limit, an upload whose file would pass it fails alone (EFBIG); the
// service answers on, and takes a smaller upload.
TEST(HostileClients, AWritePastTheFileSizeLimitFailsThatUploadAndTheServiceGoesOn) {
  LimitedService service(std::vector<std::string>{"--fsize=150000"});
  ASSERT_NE(service.port(), 0) << service.output();
  test_media::TempFolder scratch("vex-hostile-fsize");
  const std::string big = (scratch.path() / "big.png").string(), small = (scratch.path() / "small.png").string();
  ASSERT_EQ(test_media::shell("convert-im6.q16 -size 600x600 xc:gray +noise Random -depth 8 png:" + big).status, 0);
  ASSERT_EQ(test_media::shell("convert-im6.q16 -size 8x8 xc:red png:" + small).status, 0);
  ASSERT_GT(std::filesystem::file_size(big), 300000u);
  const auto upload = [&](const std::string& file) {
    return curl_at(service.port(), "--max-time 30 -F 'images[]=@" + file + "'", "/image");
  };
  const auto refused = upload(big);
  EXPECT_EQ(refused.status, 500u) << refused.body << service.output();
  EXPECT_EQ(curl_at(service.port(), "--max-time 10", "/healthz").status, 200u) << service.output();
  const auto taken = upload(small);
  EXPECT_EQ(taken.status, 201u) << taken.body;
  EXPECT_EQ(::kill(service.pid(), 0), 0);
}

TEST(HostileClients, ConnectionsPastTheCapAreAnswered503AndHealthzKeepsAnswering) {
  LimitedService service(300, 600);
  ASSERT_NE(service.port(), 0) << service.output();
  // The soft limit was raised to the hard one, and the cap sits below it.
  std::istringstream limits(testing::proc_text("/proc/" + std::to_string(service.pid()) + "/limits"));
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  EXPECT_TRUE(std::regex_search(line, std::regex("Max open files +600 +600 "))) << line;
  std::smatch m;
  const std::string out = service.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Serving at most (\\d+) connections \\(600 descriptors\\)"))) << out;
  const std::size_t cap = std::stoul(m[1]);
  ASSERT_LT(cap, 300u);

  // The cap's worth of stalled uploads, and some more.
  constexpr std::size_t kMore = 20;
  std::vector<std::unique_ptr<Socket>> held;
  const auto opening = Clock::now();
  for (std::size_t i = 0; i < cap + kMore; ++i) {
    held.push_back(std::make_unique<Socket>(service.port()));
    ASSERT_TRUE(held.back()->connected());
    held.back()->send(stalled_upload(1 << 20));
  }
  // The ones past the cap hear 503 at once; the stalled ones hear nothing until the idle
  // limit cuts them (then an upload error, never 503).
  std::size_t refused = 0;
  std::vector<bool> heard(held.size(), false);
  for (const auto end = Clock::now() + 15s; Clock::now() < end && refused < kMore;) {
    std::vector<pollfd> polls;
    for (auto& s : held) polls.push_back(pollfd{s->fd(), POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (heard[i] || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      heard[i] = true;
      char buf[64] = {};
      if (::recv(polls[i].fd, buf, sizeof buf - 1, 0) > 0 && std::string(buf).rfind("HTTP/1.1 503 ", 0) == 0) ++refused;
    }
  }
  // Until the idle limit cuts the first stalled ones, every place past the cap is refused.
  const bool all_held = Clock::now() - opening < kIdle - 1s;
  EXPECT_LE(refused, kMore);
  EXPECT_GE(refused, all_held ? kMore : 1);
  // /healthz answers while the stalled ones hold their places (503 at the cap), and 200 once
  // the idle limit has cut them.
  const unsigned during = curl_at(service.port(), "--max-time 10", "/healthz").status;
  const bool still_held = Clock::now() - opening < kIdle - 1s;
  if (still_held) EXPECT_EQ(during, 503u);
  EXPECT_TRUE(during == 503u || during == 200u) << during;
  unsigned last = during;
  for (const auto end = Clock::now() + kBound; Clock::now() < end && last != 200u;)
    last = curl_at(service.port(), "--max-time 10", "/healthz").status;
  EXPECT_EQ(last, 200u) << service.output();
  // Reported once per interval, not once per refusal.
  const std::string log = service.output();
  std::size_t reports = 0;
  for (auto at = log.find("Connection limit of"); at != std::string::npos; at = log.find("Connection limit of", at + 1))
    ++reports;
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 4u) << log;
}

// Reads what has come on each socket without waiting; the sockets the server has closed (or
// answered, which closes) are opened again, still silent.
void reopen_closed(std::vector<std::unique_ptr<Socket>>& held, unsigned short port) {
  std::vector<pollfd> polls;
  for (auto& s : held) polls.push_back(pollfd{s->fd(), POLLIN, 0});
  if (::poll(polls.data(), polls.size(), 50) <= 0) return;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    held[i] = std::make_unique<Socket>(port);
  }
}

// Connections that send nothing, each opened again when the server closes it, hold every
// place at the cap for free: a new client takes the place of the one silent longest (as a
// proxy drains idle keep-alive connections), and every probe is served.
TEST(HostileClients, SilentConnectionsGiveTheirPlacesAtTheCapToNewClients) {
  LimitedService service(600, 600);
  ASSERT_NE(service.port(), 0) << service.output();
  std::smatch m;
  const std::string out = service.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Serving at most (\\d+) connections"))) << out;
  const std::size_t cap = std::stoul(m[1]);

  std::vector<std::unique_ptr<Socket>> held;
  for (std::size_t i = 0; i < cap + 40; ++i) held.push_back(std::make_unique<Socket>(service.port()));
  // A place is given for a connection silent for a second at least.
  for (const auto end = Clock::now() + 1500ms; Clock::now() < end;) reopen_closed(held, service.port());
  std::vector<std::string> probes;
  for (int i = 0; i < 7; ++i) {
    for (const auto end = Clock::now() + 300ms; Clock::now() < end;) reopen_closed(held, service.port());
    Socket probe(service.port());
    probe.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer;
    probe.read_to_close(answer, 10s);
    probes.push_back(answer.substr(0, answer.find("\r\n")));
  }
  for (const std::string& p : probes) EXPECT_EQ(p, "HTTP/1.1 200 OK");
  // A connection that is busy (its head begun) keeps its place: the cap's worth of stalled
  // uploads still refuses the next one (ConnectionsPastTheCapAreAnswered503...).
}

// Connections that each hold 31 KiB of an unfinished head: the memory they held is handed back
// once they are gone.
TEST(HostileClients, TheMemoryOfUnfinishedHeadsGoesWithThem) {
  constexpr std::size_t kClients = 2000;
  LimitedService service(5000, 5000);
  ASSERT_NE(service.port(), 0) << service.output();
  const std::uint64_t before = testing::status_bytes(service.pid(), "VmRSS");
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(31 * 1024, 'p');
  std::uint64_t held_rss = 0;
  {
    std::vector<std::unique_ptr<Socket>> held;
    for (std::size_t i = 0; i < kClients; ++i) {
      held.push_back(std::make_unique<Socket>(service.port()));
      ASSERT_TRUE(held.back()->send(head)) << i;
    }
    std::this_thread::sleep_for(500ms);
    held_rss = testing::status_bytes(service.pid(), "VmRSS");
  }
  // The clients are gone; the sweep hands the memory back within a few of its rounds.
  std::uint64_t after = testing::status_bytes(service.pid(), "VmRSS");
  for (const auto end = Clock::now() + 10s; Clock::now() < end && after > before + (held_rss - before) / 4;) {
    std::this_thread::sleep_for(250ms);
    after = testing::status_bytes(service.pid(), "VmRSS");
  }
  std::printf("RSS %llu MiB, %llu MiB with the heads held, %llu MiB once they left\n",
              static_cast<unsigned long long>(before >> 20), static_cast<unsigned long long>(held_rss >> 20),
              static_cast<unsigned long long>(after >> 20));
  EXPECT_GT(held_rss, before + (20ull << 20)) << "the heads did not take memory: " << before << " -> " << held_rss;
  EXPECT_LE(after, before + (held_rss - before) / 4) << before << " -> " << held_rss << " -> " << after;
  EXPECT_EQ(curl_at(service.port(), "--max-time 10", "/healthz").status, 200u);
}

// How a client leaves right after its request.
enum class Leave { Close, HalfClose, Reset };

// Leaves a connection; a half-closed socket stays open until it goes.
std::unique_ptr<Socket> leave(std::unique_ptr<Socket> s, Leave how) {
  if (how == Leave::HalfClose) {
    ::shutdown(s->fd(), SHUT_WR);
    return s;
  }
  if (how == Leave::Reset) {
    ::linger abort{1, 0};
    ::setsockopt(s->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  return nullptr;  // closed (or reset) as it goes
}

// Sends the request and leaves at once.
std::unique_ptr<Socket> send_and_leave(unsigned short port, const std::string& target, Leave how) {
  auto s = std::make_unique<Socket>(port);
  s->send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return leave(std::move(s), how);
}

TEST(HostileClients, AClientThatLeavesRightAfterItsRequestEndsOnlyThatRequest) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string alias = alias_of(service.upload("png"));
  ASSERT_FALSE(alias.empty()) << service.output();
  ASSERT_EQ(service.curl("-o /dev/null", "/image/process.webp?src=" + alias + "&thumbnail=8").status, 200u);
  const std::string nowhere = "http://127.0.0.1:9/never.png";
  int fresh = 100;  // a thumbnail size no request asked for yet: a new variant each time
  const std::vector<std::pair<std::string, std::function<std::string()>>> routes = {
      {"original by alias", [] { return std::string("/image/original?alias=x"); }},
      {"original by proxy", [&] { return "/image/original?proxy=" + nowhere; }},
      {"new variant", [&] { return "/image/process.webp?src=" + alias + "&thumbnail=" + std::to_string(fresh++); }},
      {"existing variant", [&] { return "/image/process.webp?src=" + alias + "&thumbnail=8"; }},
      {"variant of an unknown alias", [] { return std::string("/image/process.webp?src=nosuch.png&thumbnail=8"); }},
      {"variant by proxy", [&] { return "/image/process.webp?proxy=" + nowhere + "&thumbnail=8"; }},
      {"download", [&] { return "/image/download?url=" + nowhere; }},
  };
  for (const auto& [name, target] : routes) {
    for (Leave how : {Leave::Close, Leave::HalfClose, Leave::Reset}) {
      SCOPED_TRACE(name + " / " + std::to_string(static_cast<int>(how)));
      for (int round = 0; round < 3; ++round) {
        auto held = send_and_leave(service.port(), target(), how);
        Answer health = service.curl("", "/healthz");
        ASSERT_EQ(health.status, 200u) << service.output();
      }
    }
  }
  EXPECT_EQ(::kill(service.pid(), 0), 0);
  EXPECT_EQ(service.output().find("uncaught exception"), std::string::npos) << service.output();
}

std::string deadline_in(std::chrono::microseconds after) {
  const auto at = std::chrono::system_clock::now() + after;
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

// A magick front on the service's search path that takes `seconds` longer over every blur and
// notes each blur it runs in `log`, before the real one does the work.
std::string slow_blurs_path(const std::filesystem::path& dir, const std::filesystem::path& log, int seconds) {
  const std::string real = test_media::shell("command -v magick").out;
  std::ofstream(dir / "magick") << "#!/bin/sh\ncase \" $* \" in *\" -blur \"*) echo \"$* \" >> '" << log.string()
                                << "'; sleep " << seconds << ";; esac\nexec '" << real.substr(0, real.find('\n'))
                                << "' \"$@\"\n";
  std::filesystem::permissions(dir / "magick", std::filesystem::perms::owner_all);
  return dir.string() + ":" + std::getenv("PATH");
}

// A client that gives up on a new variant mid-generation (it hangs up, resets, or its deadline
// passes) does not fail the generation others wait on: they are all served, and the variant
// is made once and kept.
TEST(HostileClients, AVariantWhoseFirstClientHangsUpIsServedToTheOthers) {
  test_media::TempFolder bin("vex-slow-magick");
  const auto log = bin.path() / "blurs.log";
  Service service(Env{{"PATH", slow_blurs_path(bin.path(), log, 3)}});
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string alias = alias_of(service.upload("png-480"));
  ASSERT_FALSE(alias.empty()) << service.output();
  enum class Gone { HangUp, Reset, Deadline };
  const std::vector<std::pair<Gone, std::string>> cases = {
      {Gone::HangUp, "7.25"}, {Gone::Reset, "7.5"}, {Gone::Deadline, "7.75"}};
  for (const auto& [gone, blur] : cases) {
    SCOPED_TRACE(blur);
    const std::string path = "/image/process.webp?src=" + alias + "&blur=" + blur;
    auto first = std::make_unique<Socket>(service.port());
    const std::string deadline =
        gone == Gone::Deadline ? "X-Request-Deadline: " + deadline_in(std::chrono::milliseconds(700)) + "\r\n" : "";
    ASSERT_TRUE(first->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + deadline + "\r\n"));
    std::this_thread::sleep_for(200ms);  // the generation has begun
    std::string urls;
    for (int i = 0; i < 5; ++i) urls += " -o /dev/null " + quote(service.url(path));
    auto others = std::async(std::launch::async, [&] {
      return test_media::shell("curl -sS --max-time 60 -Z --parallel-immediate --parallel-max 5 -w '%{http_code}\\n'" + urls).out;
    });
    std::this_thread::sleep_for(300ms);  // they wait for it
    if (gone == Gone::HangUp) ::shutdown(first->fd(), SHUT_RDWR);
    if (gone == Gone::Reset) {
      ::linger abort{1, 0};
      ::setsockopt(first->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      first.reset();
    }
    if (gone == Gone::Deadline) {
      std::string answer;
      first->read_to_close(answer, 10s);
      EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer.substr(0, 200);
    }
    EXPECT_EQ(others.get(), "200\n200\n200\n200\n200\n") << service.output();
    // Kept: served again without another generation.
    EXPECT_EQ(service.curl("-o /dev/null", path).status, 200u);
    std::ifstream runs(log);
    std::size_t made = 0;
    for (std::string line; std::getline(runs, line);) made += line.find(" 0x" + blur + " ") != std::string::npos;
    EXPECT_EQ(made, 1u);
  }
}

// The media tools `pid` runs now (its child processes, the kept ExifTool apart).
std::size_t tools_running(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(testing::proc_text(it->path() / "stat"));
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != pid || state == 'Z') continue;
    const std::string command = testing::proc_text(it->path() / "cmdline");
    if (command.empty() || command.find("exiftool") != std::string::npos) continue;
    ++n;
  }
  return n;
}

// Every tool a generation runs, the discovery of its output's details included, runs under a
// processing permit: with one permit (one processor), never two at once.
TEST(HostileClients, NoMoreMediaToolsRunAtOnceThanThePermitsAllow) {
  auto service = one_worker_service({});
  ASSERT_NE(service->port(), 0) << service->output();
  const std::string alias = alias_of(service->upload("png-480"));
  ASSERT_FALSE(alias.empty()) << service->output();
  std::atomic<bool> loading{true};
  std::size_t most = 0;
  std::thread sampler([&] {
    while (loading.load()) most = std::max(most, tools_running(service->pid()));
  });
  // New variants whose details only a tool can tell (AVIF has no header the service reads).
  std::string urls;
  for (int size = 100; size < 130; ++size)
    urls += " -o /dev/null " + quote(service->url("/image/process.avif?src=" + alias + "&thumbnail=" + std::to_string(size)));
  const std::string codes =
      test_media::shell("curl -sS --max-time 120 -Z --parallel-immediate --parallel-max 30 -w '%{http_code}\\n'" + urls).out;
  loading.store(false);
  sampler.join();
  std::string all_served;
  for (int i = 0; i < 30; ++i) all_served += "200\n";
  EXPECT_EQ(codes, all_served) << service->output();
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 1u) << "tools ran at once against one permit";
}

// Descriptors of the process that point at files removed since they were opened.
std::size_t deleted_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

// Every file and folder below `dir`.
std::size_t entries_below(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::string tmp_listing(const std::filesystem::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out += it->path().string() + "\n";
  return out;
}

// How a request ends before its answer is out.
enum class End { Deadline, Reset, Close };

// Sends `request` (its head ends with the header lines, before the blank line) and ends it
// `after` later: the deadline passes then (and the answer is read), or the client resets or
// closes its connection.
void end_early(unsigned short port, const std::string& head, const std::string& body, End how,
               std::chrono::microseconds after) {
  Socket s(port);
  if (how == End::Deadline) {
    s.send(head + "X-Request-Deadline: " + deadline_in(after) + "\r\nConnection: close\r\n\r\n" + body);
    std::string answer;
    s.read_to_close(answer);
    return;
  }
  s.send(head + "\r\n" + body);
  std::this_thread::sleep_for(after);
  if (how == End::Reset) {
    ::linger abort{1, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
}

// Requests that end early, however they end and whatever stage they reached (reading the
// form, running the tools, storing, fetching, streaming a stored file), leave no descriptor
// and no temporary file behind, and the clients after them are served.
TEST(HostileClients, RequestsEndedEarlyAtAnyStageKeepNothingOpen) {
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}});
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string png = test_media::Fixtures::get().bytes("png-480");
  const std::string alias = alias_of(service.upload("png-480"));
  ASSERT_FALSE(alias.empty()) << service.output();
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + png + "\r\n--b--\r\n";
  const std::string original = service.url("/image/original/" + alias);
  std::atomic<int> fresh{1000};  // a blur no request asked for yet: a new variant each time
  struct Stage {
    std::string name;
    std::function<std::pair<std::string, std::string>()> request;  // head fields, body
  };
  const std::vector<Stage> stages = {
      {"upload", [&] {
         return std::pair("POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: " + std::to_string(form.size()) + "\r\n", form);
       }},
      {"new variant", [&] {
         return std::pair("GET /image/process.webp?src=" + alias + "&blur=0." + std::to_string(fresh++) +
                              " HTTP/1.1\r\nHost: x\r\n", std::string());
       }},
      {"original", [&] {
         return std::pair("GET /image/original/" + alias + " HTTP/1.1\r\nHost: x\r\n", std::string());
       }},
      {"download", [&] {
         return std::pair("GET /image/download?url=" + testing::query_escaped(original) + " HTTP/1.1\r\nHost: x\r\n",
                          std::string());
       }},
  };
  // The service's own descriptors and folders once it has served each stage once.
  ASSERT_EQ(service.curl("-o /dev/null", "/image/process.webp?src=" + alias + "&blur=0.5").status, 200u);
  ASSERT_EQ(service.curl("-o /dev/null", "/image/download?url=" + testing::query_escaped(original)).status, 201u);
  const std::size_t fds_before = deleted_descriptors(service.pid());
  const std::size_t tmp_before = entries_below(service.tmp());
  constexpr int kClients = 8;
  constexpr int kEach = 25;
  for (const Stage& stage : stages) {
    for (End how : {End::Deadline, End::Reset, End::Close}) {
      SCOPED_TRACE(stage.name + " / " + std::to_string(static_cast<int>(how)));
      std::vector<std::thread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          std::mt19937 gen(static_cast<unsigned>(c * 31 + static_cast<int>(how)));
          for (int i = 0; i < kEach; ++i) {
            auto [head, body] = stage.request();
            end_early(service.port(), head, body, how, std::chrono::microseconds(gen() % 30000));
          }
        });
      }
      for (auto& t : clients) t.join();
      // Work that outlives its request (a generation others may wait on) ends on its own.
      std::size_t fds = deleted_descriptors(service.pid());
      std::size_t tmp = entries_below(service.tmp());
      for (const auto end = Clock::now() + 60s; (fds > fds_before || tmp > tmp_before) && Clock::now() < end;) {
        std::this_thread::sleep_for(200ms);
        fds = deleted_descriptors(service.pid());
        tmp = entries_below(service.tmp());
      }
      std::printf("%s / %d: %zu descriptors on removed files (%zu before), %zu temporary entries (%zu before)\n",
                  stage.name.c_str(), static_cast<int>(how), fds, fds_before, tmp, tmp_before);
      // What is left once the work has had a minute to end stays for good: the rows after
      // would only add to it.
      ASSERT_LE(fds, fds_before);
      ASSERT_LE(tmp, tmp_before) << tmp_listing(service.tmp());
      EXPECT_EQ(service.curl("-o /dev/null", "/image/process.webp?src=" + alias + "&blur=0." + std::to_string(fresh++)).status,
                200u);
      EXPECT_EQ(service.curl("-o /dev/null", "/image/original/" + alias).status, 200u);
      EXPECT_FALSE(alias_of(service.upload("png")).empty());
    }
  }
  EXPECT_EQ(service.output().find("Too many open files"), std::string::npos);
}

// A form whose Content-Length promises more than the complete form it carries: the answer
// waits for the body as framed, and a body that ends short keeps nothing, so no alias is left
// that nobody has the delete token of.
TEST(HostileClients, AFormWhoseBodyEndsShortOfItsLengthKeepsNothing) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string png = test_media::Fixtures::get().bytes("png");
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + png + "\r\n--b--\r\n";
  const std::string head = "POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: " + std::to_string(form.size() + 100) + "\r\n\r\n";
  auto hashes = [&] {
    return service.curl("-H 'x-api-token: test-key'", "/internal/hashes").json()["page"]["hashes"].size();
  };
  for (bool half_close : {true, false}) {
    SCOPED_TRACE(half_close ? "the client closes its side" : "the client stops sending");
    Socket s(service.port());
    ASSERT_TRUE(s.send(head + form));
    if (half_close) ::shutdown(s.fd(), SHUT_WR);
    std::string answer;
    EXPECT_TRUE(s.read_to_close(answer));
    if (half_close) EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_EQ(answer.find("delete_token"), std::string::npos) << answer;
    std::size_t left = hashes();
    for (const auto end = Clock::now() + 20s; left != 0 && Clock::now() < end; left = hashes())
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(left, 0u) << service.output();
  }
  // The same form with its true length is taken.
  Socket s(service.port());
  ASSERT_TRUE(s.send("POST /image HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; "
                     "boundary=b\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
  std::string answer;
  EXPECT_TRUE(s.read_to_close(answer));
  EXPECT_EQ(answer.rfind("HTTP/1.1 201 ", 0), 0u) << answer;
  EXPECT_EQ(hashes(), 1u);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Clients whose refused bodies trickle in, more of them than a worker drains at once: each is
// answered and its connection closed, and another client whose refused body had all arrived
// goes on using its connection; no line is logged per request.
TEST(HostileClients, TrickledBodiesNobodyReadsEndTheirConnectionsAndHoldUpNoOtherClient) {
  auto service = one_worker_service({});  // its drains a few hundred clients can fill
  ASSERT_NE(service->port(), 0) << service->output();
  constexpr int kTricklers = 300;
  const std::string refused = "POST /internal/import HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\nx";
  std::vector<std::unique_ptr<Socket>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<Socket>(service->port()));
    ASSERT_TRUE(tricklers.back()->connected());
    ASSERT_TRUE(tricklers.back()->send(refused));
  }
  // They go on trickling, a byte a second each, while the others are served.
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    for (const auto end = Clock::now() + kBound; trickling && Clock::now() < end; std::this_thread::sleep_for(1s))
      for (auto& t : tricklers) (void)::send(t->fd(), "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  });
  std::this_thread::sleep_for(2s);
  Socket other(service->port());
  const std::string body(100, 'z');
  ASSERT_TRUE(other.send("POST /internal/import HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + body +
                         "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answers;
  EXPECT_TRUE(other.read_to_close(answers, 20s));
  EXPECT_EQ(answers.rfind("HTTP/1.1 401 ", 0), 0u) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 200 "), std::string::npos) << answers;
  std::size_t answered = 0;
  const auto end = Clock::now() + 30s;
  for (auto& t : tricklers) {
    std::string answer;
    const auto left = std::max<Clock::duration>(end - Clock::now(), 1ms);
    if (t->read_to_close(answer, left) && answer.rfind("HTTP/1.1 401 ", 0) == 0) ++answered;
  }
  trickling = false;
  trickle.join();
  EXPECT_EQ(answered, static_cast<std::size_t>(kTricklers));
  const std::string log = service->output();
  EXPECT_EQ(count_of(log, "Failed to send unclosed payload for draining"), 0u);
  EXPECT_EQ(count_of(log, "Dropped unclosed payload"), 0u);
}

std::string upload_id_of(const Answer& a) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 202 || j.is_discarded() || !j.contains("uploads") || j["uploads"].empty()) return "";
  return j["uploads"][0]["upload_id"].get<std::string>();
}

// A claim whose client leaves while it waits hands nothing over: the next claim gets the
// outcome, once; a half-closed client is answered, and its answer hands the outcome over.
TEST(HostileClients, AClaimWhoseClientLeavesLeavesTheOutcomeToTheNextClaim) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  for (Leave how : {Leave::Close, Leave::Reset, Leave::HalfClose}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::string id = upload_id_of(
        service.curl("-F " + quote("images[]=@" + Fixtures::get().path("png-480").string()), "/image/backgrounded"));
    ASSERT_FALSE(id.empty()) << service.output();
    const std::string claim = "/image/backgrounded/claim?upload_id=" + id;
    auto s = std::make_unique<Socket>(service.port());
    ASSERT_TRUE(s->send("GET " + claim + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto held = leave(std::move(s), how);
    if (how == Leave::HalfClose) {
      std::string answer;
      EXPECT_TRUE(held->read_to_close(answer));
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
      EXPECT_NE(answer.find("delete_token"), std::string::npos) << answer;
    } else {
      // Its claim has found the outcome and answered nobody by now (a claim that came while it
      // still waited would share the outcome with it, whatever it did with the record).
      std::this_thread::sleep_for(2s);
      Answer next = service.curl("", claim);
      for (int i = 0; i < 5 && next.status == 204; ++i) next = service.curl("", claim);
      ASSERT_EQ(next.status, 200u) << next.body << service.output();
      EXPECT_NE(next.body.find("delete_token"), std::string::npos) << next.body;
    }
    // Handed over once: the record goes once the answer is out (in the background).
    Answer again = service.curl("", claim);
    for (int i = 0; i < 50 && again.status == 200; ++i, std::this_thread::sleep_for(20ms)) again = service.curl("", claim);
    expect_error(again, 400, "already-claimed", "again");
  }
}

// A claimed outcome is handed out once: a claim right after one whose answer was read whole,
// and two claims at once, find it already claimed.
TEST(HostileClients, AClaimedOutcomeIsHandedOutOnceToClaimsInARowOrAtOnce) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  auto upload = [&] {
    return upload_id_of(
        service.curl("-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image/backgrounded"));
  };
  // Over a raw socket: the answer is read to the end of its Content-Length and the connection
  // closed at once, without waiting for the server's close, so that the next claim follows
  // while the server still learns whether the answer was taken.
  auto claim_once = [&](const std::string& id) {
    Socket s(service.port());
    s.send("GET /image/backgrounded/claim?upload_id=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw;
    Answer a;
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      const auto at = raw.find("\r\n\r\n");
      if (at == std::string::npos) continue;
      const std::string head = lower_head(raw.substr(0, at + 4));
      const auto length = head.find("\r\ncontent-length: ");
      const std::size_t want = length == std::string::npos ? 0 : std::stoul(head.substr(length + 18));
      if (raw.size() - at - 4 < want) continue;
      a.status = static_cast<unsigned>(std::atoi(raw.c_str() + 9));
      a.body = raw.substr(at + 4, want);
      break;
    }
    return a;
  };
  auto claim = [&](const std::string& id) {
    Answer a = claim_once(id);
    for (int i = 0; i < 5 && a.status == 204; ++i) a = claim_once(id);
    return a;
  };
  for (int round = 0; round < 20; ++round) {
    const std::string id = upload();
    ASSERT_FALSE(id.empty()) << service.output();
    const Answer first = claim(id);
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_NE(first.body.find("delete_token"), std::string::npos) << first.body;
    expect_error(claim(id), 400, "already-claimed", "in a row, round " + std::to_string(round));
  }
  for (int round = 0; round < 8; ++round) {
    const std::string id = upload();
    ASSERT_FALSE(id.empty()) << service.output();
    auto a = std::async(std::launch::async, claim, id);
    auto b = std::async(std::launch::async, claim, id);
    Answer x = a.get(), y = b.get();
    if (x.status != 200u) std::swap(x, y);
    EXPECT_EQ(x.status, 200u) << x.body << " / " << y.body;
    expect_error(y, 400, "already-claimed", "at once, round " + std::to_string(round));
  }
}

// A chunked upload whose trailer holds a field of 70,000 bytes, sent with the body or after
// it: refused with 400, and the service goes on (the same upload without it is stored).
TEST(HostileClients, AnUploadWithAnOversizedTrailerIsRefusedAndTheServiceGoesOn) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"a.jpg\"\r\n"
                           "Content-Type: image/jpeg\r\n\r\n" + Fixtures::get().bytes("jpeg") + "\r\n--b--\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx", form.size());
  const std::string request = "POST /image HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Content-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + "\r\n" + form + "\r\n";
  const std::string trailer = "0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string end;
    bool late;
    const char* status;
    const char* says;
  } cases[] = {
      {"no trailer", "0\r\n\r\n", false, "HTTP/1.1 201 ", "delete_token"},
      {"a large trailer with the body", trailer, false, "HTTP/1.1 400 ", ""},
      {"a large trailer after the body", trailer, true, "HTTP/1.1 400 ", "chunk header or trailer too large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Socket s(service.port());
    if (k.late) {
      ASSERT_TRUE(s.send(request));
      std::this_thread::sleep_for(300ms);
      s.send(k.end);
    } else {
      ASSERT_TRUE(s.send(request + k.end));
    }
    std::string answer;
    EXPECT_TRUE(s.read_to_close(answer, 30s));
    EXPECT_EQ(answer.rfind(k.status, 0), 0u) << answer.substr(0, 300) << service.output();
    EXPECT_NE(answer.find(k.says), std::string::npos) << answer.substr(0, 300);
    ASSERT_EQ(curl_at(service.port(), "--max-time 10", "/healthz").status, 200u) << service.output();
  }
  EXPECT_EQ(service.output().find("uncaught exception"), std::string::npos) << service.output();
}

// A remote origin that serves /slow-* at 100 KiB/s, so that a fetch of a file of 1 MiB takes
// 10 s at least.
class LeavingFetches : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx("location ~ ^/slow- { limit_rate 100k; }");
    nginx_->put("a.png", Fixtures::get().bytes("png"));
    service_ = new Service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}});
  }
  static void TearDownTestSuite() {
    delete service_;
    delete nginx_;
  }
  static inline Service* service_ = nullptr;
  static inline testing::Nginx* nginx_ = nullptr;
};

// The PNG fixture made `size` bytes long by bytes after its end: still read as the image.
std::string padded_png(std::size_t size) {
  std::string png = Fixtures::get().bytes("png");
  png.resize(std::max(size, png.size()), '\0');
  return png;
}

// Whether nginx has logged the request for the path (it logs a request when it has ended)
// within the bound.
bool ended_within(testing::Nginx& nginx, const std::string& path, Clock::duration bound) {
  for (const auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(50ms))
    for (const std::string& line : nginx.access_log())
      if (line.rfind("GET " + path + " ", 0) == 0) return true;
  return false;
}

// The ways a download or a proxied fetch ends early: a client that resets or closes its
// connection (with a deadline far ahead or none) ends the fetch that serves it at once, and a
// client that half-closes after its request is answered; none of them logs an ERROR, and the
// next client is served.
TEST_F(LeavingFetches, AClientThatLeavesEndsOnlyTheFetchThatServesIt) {
  const auto far_deadline = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() + 1h)
          .count());
  const std::size_t errors = count_of(service_->output(), "ERROR");
  int n = 0;
  for (const std::string route : {"/image/download?url=", "/image/original?proxy="}) {
    for (Leave how : {Leave::Reset, Leave::HalfClose, Leave::Close}) {
      for (bool deadline : {false, true}) {
        SCOPED_TRACE(route + " / " + std::to_string(static_cast<int>(how)) + (deadline ? " / deadline" : ""));
        const bool slow = how != Leave::HalfClose;
        const std::string path = (slow ? "/slow-" : "/fast-") + std::to_string(++n) + ".png";
        nginx_->put(path.substr(1), padded_png(slow ? (1 << 20) : 0));
        auto s = std::make_unique<Socket>(service_->port());
        ASSERT_TRUE(s->send("GET " + route + testing::query_escaped(nginx_->url(path)) + " HTTP/1.1\r\nHost: x\r\n" +
                            (deadline ? "X-Request-Deadline: " + far_deadline + "\r\n" : std::string()) + "\r\n"));
        if (slow) std::this_thread::sleep_for(500ms);  // the fetch is under way
        auto held = leave(std::move(s), how);
        if (slow) {
          EXPECT_TRUE(ended_within(*nginx_, path, 8s));
        }
        if (how == Leave::HalfClose) {
          std::string answer;
          EXPECT_TRUE(held->read_to_close(answer));
          // Interim answers (the service's check that the client is still there) come first.
          while (answer.rfind("HTTP/1.1 1", 0) == 0 && answer.find("\r\n\r\n") != std::string::npos)
            answer.erase(0, answer.find("\r\n\r\n") + 4);
          EXPECT_EQ(answer.rfind(route.starts_with("/image/download") ? "HTTP/1.1 201 " : "HTTP/1.1 200 ", 0), 0u)
              << answer.substr(0, 300);
        }
        Answer next = service_->curl("-o /dev/null", "/image/download?url=" + testing::query_escaped(nginx_->url("/a.png")));
        EXPECT_EQ(next.status, 201u) << service_->output();
      }
    }
  }
  EXPECT_EQ(count_of(service_->output(), "ERROR"), errors) << service_->output();
}


// How a client reads an answer: `piece` bytes, then a pause, for `slow_for`; then as fast as
// the bytes come.
struct Pace {
  std::size_t piece;
  Clock::duration pause;
  int receive_buffer = 0;
  Clock::duration slow_for = 30s;
};

// What a paced client read of one answer: its status line and its body as far as it came,
// and the answer to the request it sent on the same connection right after.
struct Paced {
  std::string status;
  std::string body;
  bool whole = false;
  double seconds = 0;
  std::string next;
};

std::string read_answer(Socket& s, Clock::duration bound = 10s);

// Reads the answer to a GET of `target` at the pace; then, when the answer came whole, sends
// `then` on the same connection and reads its answer.
Paced read_paced(unsigned short port, const std::string& target, const std::string& fields, Pace pace,
                 const std::string& then) {
  Paced out;
  Socket s(port, pace.receive_buffer);
  if (!s.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n")) return out;
  std::string raw;
  std::size_t head_end = std::string::npos, length = 0, taken = 0;
  std::vector<char> buf(1 << 20);
  const auto start = Clock::now();
  for (const auto end = start + pace.slow_for + kBound; Clock::now() < end;) {
    const bool slow = Clock::now() - start < pace.slow_for;
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(s.fd(), buf.data(), slow ? std::min(buf.size(), pace.piece - taken) : buf.size(), 0);
    if (n <= 0) break;
    raw.append(buf.data(), static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = lower_head(raw);
      const auto at = head.find("\r\ncontent-length: ");
      if (at != std::string::npos) length = std::stoull(head.substr(at + 18));
    }
    if (head_end != std::string::npos && raw.size() - head_end - 4 >= length) {
      out.whole = true;
      break;
    }
    taken += static_cast<std::size_t>(n);
    if (slow && taken >= pace.piece) {
      taken = 0;
      std::this_thread::sleep_for(pace.pause);
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.status = raw.substr(0, raw.find("\r\n"));
  if (head_end != std::string::npos) out.body = raw.substr(head_end + 4);
  if (out.whole && !then.empty() && s.send(then)) out.next = read_answer(s);
  return out;
}

// One answer read whole from a kept connection (its head, and a body of its Content-Length).
std::string read_answer(Socket& s, Clock::duration bound) {
  std::string raw;
  char buf[65536];
  for (const auto end = Clock::now() + bound; Clock::now() < end;) {
    const auto at = raw.find("\r\n\r\n");
    if (at != std::string::npos) {
      const std::string head = lower_head(raw);
      const auto length = head.find("\r\ncontent-length: ");
      if (raw.size() - at - 4 >= (length == std::string::npos ? 0 : std::stoull(head.substr(length + 18)))) break;
    }
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw;
}

// Clients that read slowly, or in bursts, keep their downloads on every path an answer takes:
// an original on the file store and on the object store, a range, a variant made for the
// request and one already made. Each reads for 30 s at its pace (32 KiB a second, far slower
// than the socket's writability tells), then the rest at full speed, and gets every byte; a
// connection whose answer took 11 s to read serves the next request.
TEST(HostileClients, SlowReadersKeepTheirDownloadsOnEveryPath) {
  test_media::TempFolder scratch("vex-hostile-slow");
  const std::string noise = (scratch.path() / "noise.png").string();
  ASSERT_EQ(test_media::shell("convert-im6.q16 -size 3000x3000 xc:gray +noise Random -depth 8 png:" + noise).status, 0);
  Service files;
  ASSERT_NE(files.port(), 0) << files.output();
  const std::string alias = alias_of(files.curl("-F " + quote("images[]=@" + noise), "/image"));
  ASSERT_FALSE(alias.empty()) << files.output();
  const std::string original = "/image/original/" + alias;
  const std::string made = "/image/process.png?src=" + alias + "&identity=1";
  const std::string cached = "/image/process.png?src=" + alias + "&resize=2999";
  ASSERT_EQ(files.curl("-o /dev/null", cached).status, 200u) << files.output();

  // The object store, its original any bytes (dummy mode) larger than the kernel's buffers.
  Service bucket(Env{{"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"},
                     {"VEXILO__STORE__TYPE", "object_storage"},
                     {"VEXILO__STORE__ENDPOINT", testing::s3rver_endpoint()},
                     {"VEXILO__STORE__USE_PATH_STYLE", "true"},
                     {"VEXILO__STORE__BUCKET_NAME", "vexilo"},
                     {"VEXILO__STORE__REGION", "us-east-1"},
                     {"VEXILO__STORE__ACCESS_KEY", "S3RVER"},
                     {"VEXILO__STORE__SECRET_KEY", "S3RVER"}});
  ASSERT_NE(bucket.port(), 0) << bucket.output();
  const std::string stored = random_bytes(16 << 20);
  std::ofstream(scratch.path() / "stored.bin", std::ios::binary) << stored;
  const std::string in_bucket =
      alias_of(bucket.curl("-F " + quote("images[]=@" + (scratch.path() / "stored.bin").string()), "/image"));
  ASSERT_FALSE(in_bucket.empty()) << bucket.output();

  struct Reader {
    std::string what;
    Service* service;
    std::string target, fields;
    Pace pace;
    std::string status = "HTTP/1.1 200 OK";
    std::string then;
  };
  const Pace steady{32 << 10, 1s};
  const std::vector<Reader> readers = {
      {"original", &files, original, "", steady},
      {"original, 16 KiB a second into a 16 KiB buffer", &files, original, "", {16 << 10, 1s, 16 << 10}},
      {"original in bursts of 512 KiB every 3 s", &files, original, "", {512 << 10, 3s}},
      {"range", &files, original, "Range: bytes=1000000-\r\n", steady, "HTTP/1.1 206 Partial Content"},
      {"variant made for it", &files, made, "", steady},
      {"variant already made", &files, cached, "", steady},
      {"original on the object store", &bucket, "/image/original/" + in_bucket, "", steady},
      {"kept connection, 1.5 MB at 128 KiB a second", &files, original, "Range: bytes=0-1499999\r\n",
       {128 << 10, 1s}, "HTTP/1.1 206 Partial Content", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  std::vector<std::future<Paced>> reads;
  for (const Reader& r : readers)
    reads.push_back(std::async(std::launch::async, read_paced, r.service->port(), r.target, r.fields, r.pace, r.then));
  std::vector<Paced> got;
  for (auto& r : reads) got.push_back(r.get());

  const auto full = [&](Service& service, const std::string& target, const std::string& args = "") {
    const auto path = scratch.path() / "full";
    EXPECT_EQ(service.curl(args + " -o " + quote(path.string()), target).status / 100, 2u);
    std::stringstream bytes;
    bytes << std::ifstream(path, std::ios::binary).rdbuf();
    return bytes.str();
  };
  const std::string whole = full(files, original);
  ASSERT_GT(whole.size(), 8u << 20);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const Reader& r = readers[i];
    SCOPED_TRACE(r.what);
    EXPECT_EQ(got[i].status, r.status);
    EXPECT_TRUE(got[i].whole) << got[i].body.size() << " bytes in " << got[i].seconds << " s";
    std::string expected = r.service == &bucket ? stored
                           : r.target == original ? whole
                                                  : full(files, r.target);
    if (r.fields == "Range: bytes=1000000-\r\n") expected = whole.substr(1000000);
    if (r.fields == "Range: bytes=0-1499999\r\n") expected = whole.substr(0, 1500000);
    EXPECT_TRUE(got[i].body == expected) << got[i].body.size() << " of " << expected.size() << " bytes";
  }
  // The answer took longer than the keep-alive time to read: the connection still serves.
  const Paced& kept = got.back();
  EXPECT_GT(kept.seconds, 10.0);
  EXPECT_EQ(kept.next.rfind("HTTP/1.1 200 ", 0), 0u) << kept.next;
  EXPECT_EQ(count_of(files.output(), "Connection cut"), 0u) << files.output();
}

// A kept connection whose client took its answer at once and asks nothing more is closed
// the keep-alive time (5 s) after the answer, not held.
TEST(HostileClients, AKeptConnectionThatAsksNothingMoreIsClosedAfterTheKeepAliveTime) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  Socket s(service.port());
  ASSERT_TRUE(s.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = read_answer(s);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  const auto answered = Clock::now();
  std::string rest;
  ASSERT_TRUE(s.read_to_close(rest, 20s)) << "a kept connection was held for 20 s";
  const auto after = Clock::now() - answered;
  EXPECT_GE(after, kIdle - 500ms);
  EXPECT_LE(after, kIdle + 2s);
  EXPECT_EQ(rest, "");
}

// A claimant that stops reading, its answer queued behind 200 pipelined answers: another claim
// gets the outcome once the first is let go, and the first never gets it after that.
TEST(HostileClients, AClaimAnswerNotTakenIsNeverDeliveredOnceAnotherClaimHasIt) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string id = upload_id_of(
      service.curl("-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image/backgrounded"));
  ASSERT_FALSE(id.empty()) << service.output();
  const std::string claim = "/image/backgrounded/claim?upload_id=" + id;
  Socket stalled(service.port(), 1);  // the smallest receive buffer
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(stalled.send(pipelined + "GET " + claim + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(6500ms);
  Answer other = service.curl("", claim);
  for (int i = 0; i < 5 && other.status == 204; ++i) other = service.curl("", claim);
  EXPECT_EQ(other.status, 200u) << other.body << service.output();
  std::string first;
  stalled.read_to_close(first, 10s);
  EXPECT_EQ(first.find("delete_token"), std::string::npos) << "the outcome went to both claims";
}

// At the cap, on three workers, with every third connection sending part of a head (so that
// the busy ones share one worker) and the others silent: every newcomer takes the place of a
// silent one, whichever worker holds it, and no more places than newcomers are freed. Once
// busy connections alone refused one, a newcomer is served right after they have gone.
TEST(HostileClients, AtTheCapNewcomersTakeThePlacesOfSilentConnectionsOnAnyWorker) {
  auto service = on_processors(3, [] { return std::make_unique<LimitedService>(600, 600); });
  ASSERT_NE(service->port(), 0) << service->output();
  std::smatch m;
  const std::string out = service->output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Serving at most (\\d+) connections"))) << out;
  const std::size_t cap = std::stoul(m[1]);
  const std::string partial = "GET /healthz HTTP/1.1\r\nHost: x\r\n";

  std::vector<std::unique_ptr<Socket>> held;
  for (std::size_t i = 0; i < cap; ++i) {
    held.push_back(std::make_unique<Socket>(service->port()));
    ASSERT_TRUE(held.back()->connected());
    if (i % 3 == 0) held.back()->send(partial);
  }
  std::this_thread::sleep_for(1500ms);  // past the least silence a place is given for
  std::vector<std::unique_ptr<Socket>> newcomers;
  for (int i = 0; i < 6; ++i) {
    newcomers.push_back(std::make_unique<Socket>(service->port()));
    newcomers.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = read_answer(*newcomers.back(), 3s);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << "newcomer " << i;
  }
  // The newcomers stay: each took one place, and a silent connection gave it.
  std::size_t freed = 0, busy_freed = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    pollfd p{held[i]->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) continue;
    ++freed;
    if (i % 3 == 0) ++busy_freed;
  }
  EXPECT_EQ(freed, newcomers.size());
  EXPECT_EQ(busy_freed, 0u);

  held.clear();
  newcomers.clear();
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < cap; ++i) {
    held.push_back(std::make_unique<Socket>(service->port()));
    held.back()->send(partial);
  }
  std::this_thread::sleep_for(300ms);
  Socket refused(service->port());
  refused.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer;
  refused.read_to_close(answer, 3s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  held.clear();
  std::this_thread::sleep_for(300ms);
  Socket after(service->port());
  after.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  answer.clear();
  after.read_to_close(answer, 3s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
}

// The cap a LimitedService logs at start.
std::size_t cap_of(LimitedService& service) {
  std::smatch m;
  const std::string out = service.output();
  return std::regex_search(out, m, std::regex("Serving at most (\\d+) connections")) ? std::stoul(m[1]) : 0;
}

// The status line of a raw answer, or what came instead ("closed unanswered").
std::string status_line(const std::string& answer) {
  return answer.empty() ? "closed unanswered" : answer.substr(0, answer.find("\r\n"));
}

// Whether the server has closed the socket, or sent something on it, by now.
bool heard_from(Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// At the cap, held by connections part-way through their heads (the request line alone, or it
// and a header line, silent for longer than a newcomer needs to wait), newcomers that come in a
// burst are each answered: 200 in a place that came free, else 503; none is closed unanswered
// and no connection part-way through its head loses its place.
TEST(HostileClients, AtTheCapEveryNewcomerOfABurstIsAnsweredAndNoHeadBegunIsCut) {
  struct Case {
    std::string name, partial;
    std::size_t burst;
  };
  const std::vector<Case> cases = {
      {"request line and a header line", "GET /healthz HTTP/1.1\r\nHost: x\r\n", 50},
      {"request line alone", "GET /healthz HTTP/1.1\r\n", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedService service(600, 600);
    ASSERT_NE(service.port(), 0) << service.output();
    const std::size_t cap = cap_of(service);
    ASSERT_GT(cap, 1u) << service.output();
    std::vector<std::unique_ptr<Socket>> held;
    for (std::size_t i = 0; i + 1 < cap; ++i) {
      held.push_back(std::make_unique<Socket>(service.port()));
      ASSERT_TRUE(held.back()->send(c.partial));
    }
    std::this_thread::sleep_for(1500ms);  // past the least silence a place is given for
    std::vector<std::unique_ptr<Socket>> newcomers;
    for (std::size_t i = 0; i < c.burst; ++i) newcomers.push_back(std::make_unique<Socket>(service.port()));
    for (auto& n : newcomers) n->send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::map<std::string, std::size_t> answers;
    for (auto& n : newcomers) {
      std::string answer;
      n->read_to_close(answer, 3s);
      ++answers[status_line(answer)];
    }
    std::size_t cut = 0;
    for (auto& h : held) cut += heard_from(*h) ? 1 : 0;
    EXPECT_EQ(answers["closed unanswered"], 0u);
    EXPECT_GE(answers["HTTP/1.1 200 OK"], 1u);
    EXPECT_EQ(answers["HTTP/1.1 200 OK"] + answers["HTTP/1.1 503 Service Unavailable"], c.burst)
        << ::testing::PrintToString(answers);
    EXPECT_EQ(cut, 0u) << "connections part-way through their heads lost their places";
  }
}

// Under a hard limit of 600 descriptors, 180 threads connecting and resetting at the cap take
// no descriptor an honest request needs: 16 kept connections fetching a stored file get 200
// every time.
TEST(HostileClients, AConnectAndResetFloodAtTheCapTakesNoDescriptorOfTheRequestsServed) {
  LimitedService service(600, 600);
  ASSERT_NE(service.port(), 0) << service.output();
  test_media::TempFolder scratch("vex-hostile-flood");
  const auto path = scratch.path() / "small.bin";
  std::ofstream(path, std::ios::binary) << random_bytes(4096);
  const std::string alias =
      alias_of(curl_at(service.port(), "--max-time 30 -F " + quote("images[]=@" + path.string()), "/image"));
  ASSERT_FALSE(alias.empty()) << service.output();

  std::atomic<bool> done{false};
  std::atomic<std::size_t> honest{0}, failed{0}, floods{0};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Socket>> kept;
  for (int i = 0; i < 16; ++i) kept.push_back(std::make_unique<Socket>(service.port()));
  for (auto& k : kept) {
    threads.emplace_back([&, s = k.get()] {
      while (!done) {
        if (!s->send("GET /image/original/" + alias + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
        const std::string answer = read_answer(*s, 10s);
        ++honest;
        if (answer.rfind("HTTP/1.1 200 ", 0) != 0) {
          ++failed;
          std::lock_guard lock(failures_mutex);
          if (failures.size() < 5) failures.push_back(answer.substr(0, 300));
          break;
        }
      }
    });
  }
  for (int i = 0; i < 180; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        Socket s(service.port());
        ::linger abort{1, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ++floods;
      }
    });
  }
  std::this_thread::sleep_for(12s);
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(honest.load(), 100u);
  EXPECT_GT(floods.load(), 1000u);
  EXPECT_EQ(failed.load(), 0u) << ::testing::PrintToString(failures);
  EXPECT_EQ(count_of(service.output(), "Too many open files"), 0u);
  EXPECT_EQ(curl_at(service.port(), "--max-time 10", "/healthz").status, 200u);
}

// Every place at the cap held by a reader taking a large original at 2 KiB every 4 s: the
// newcomers are served in their places, slowest reader first, each cut logged with who it was.
TEST(HostileClients, ASlowReadFloodAtTheCapGivesItsPlacesToNewcomers) {
  LimitedService service(600, 600);
  ASSERT_NE(service.port(), 0) << service.output();
  const std::size_t cap = cap_of(service);
  test_media::TempFolder scratch("vex-hostile-slowflood");
  const auto path = scratch.path() / "large.bin";
  std::ofstream(path, std::ios::binary) << random_bytes(4 << 20);
  const std::string alias =
      alias_of(curl_at(service.port(), "--max-time 30 -F " + quote("images[]=@" + path.string()), "/image"));
  ASSERT_FALSE(alias.empty()) << service.output();

  std::vector<std::unique_ptr<Socket>> readers;
  for (std::size_t i = 0; i < cap; ++i) {
    readers.push_back(std::make_unique<Socket>(service.port(), 2048));
    ASSERT_TRUE(readers.back()->send("GET /image/original/" + alias + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::atomic<bool> done{false};
  std::thread pace([&] {
    char buf[2048];
    while (!done) {
      for (auto& r : readers) (void)::recv(r->fd(), buf, sizeof buf, MSG_DONTWAIT);
      for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(8s);  // the readers have shown their rate
  std::map<std::string, std::size_t> answers;
  for (int i = 0; i < 20; ++i) {
    Socket newcomer(service.port());
    newcomer.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer;
    newcomer.read_to_close(answer, 5s);
    ++answers[status_line(answer)];
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  pace.join();
  EXPECT_EQ(answers["HTTP/1.1 200 OK"], 20u) << ::testing::PrintToString(answers);
  const std::string log = service.output();
  // Each newcomer leaves after its answer, so a cut reader's place serves the next ones.
  EXPECT_GE(count_of(log, "Connection cut at the connection limit for a newcomer"), 1u);
  EXPECT_NE(log.find("request GET /image/original/" + alias), std::string::npos) << log;
}

// A claimant that reads its whole answer and then resets the connection has it: a claim half a
// second later finds the outcome already claimed.
TEST(HostileClients, AClaimAnswerReadWholeIsDeliveredWhateverTheClientDoesNext) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string id = upload_id_of(
        service.curl("-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image/backgrounded"));
    ASSERT_FALSE(id.empty()) << service.output();
    const std::string claim = "/image/backgrounded/claim?upload_id=" + id;
    std::string first;
    {
      Socket s(service.port());
      ASSERT_TRUE(s.send("GET " + claim + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      first = read_answer(s, 20s);
      ::linger abort{1, 0};
      ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ASSERT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
    ASSERT_NE(first.find("delete_token"), std::string::npos) << first;
    std::this_thread::sleep_for(500ms);
    expect_error(service.curl("", claim), 400, "already-claimed", "after the reset");
  }
}

// A head whose lines end with a bare LF is answered 400 however it arrives: in one write, or
// in two a moment apart.
TEST(HostileClients, ABareLineFeedHeadIsRefusedHoweverItArrives) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  const std::vector<std::vector<std::string>> writes = {
      {"GET /healthz HTTP/1.1\nHost: x\n\n"},
      {"GET /healthz HTTP/1.1\n", "Host: x\n\n"},
      {"GET /healthz HTTP/1.1\r\nHost: x\n", "\n"},
  };
  for (const auto& pieces : writes) {
    SCOPED_TRACE(pieces.size());
    Socket s(service.port());
    const auto start = Clock::now();
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(s.send(piece));
      std::this_thread::sleep_for(100ms);
    }
    std::string answer;
    s.read_to_close(answer, 10s);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // Empty lines before the request line, bare or not, are still skipped.
  Socket s(service.port());
  ASSERT_TRUE(s.send("\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answer;
  s.read_to_close(answer, 10s);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}
}  // namespace
}  // namespace vex::handlers
