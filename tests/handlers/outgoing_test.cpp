// The service's outgoing requests for URLs its callers name, against the service as a child
// process: reserved addresses are refused before any connection, a trickling origin is cut
// at the client timeout and its connection closed, a cancelled request closes its upstream
// connection, and every spelling of a proxied URL finds the one stored copy on every route.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handlers/upload_service.h"
#include "http_client/address.h"
#include "support/nginx.h"

namespace vex::handlers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "-H 'x-api-token: test-key'";
const std::string kRefused = R"({"code":"non-public-address","msg":"Connections to non-public addresses are refused"})";

// Counts the connections made to one address and port (never answers them).
class Listener {
 public:
  Listener(const std::string& address, unsigned short port) {
    std::optional<sockaddr_storage> at = http_client::socket_address(address, port);
    if (!at) return;
    fd_ = ::socket(at->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = at->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&*at), len) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stopping_) break;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~Listener() {
    if (fd_ < 0) return;
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The machine's own non-loopback interface addresses (link-local ones left out: a URL cannot
// name them without a zone).
std::vector<std::string> own_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (!std::string(text).starts_with("127.")) out.emplace_back(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
      out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string host_of(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// On its defaults the service refuses every reserved form of loopback and the machine's own
// addresses with 403 at once, and nothing reaches the listeners on them.
TEST(OutgoingAddresses, ReservedAndOwnAddressesAreRefusedBeforeAnyConnection) {
  Listener loopback("127.0.0.1", 0);
  ASSERT_TRUE(loopback.ok());
  const unsigned short port = loopback.port();
  std::vector<std::unique_ptr<Listener>> own;
  std::vector<std::string> addresses = {
      "127.0.0.1",       "127.1.2.3",         "0.0.0.0",           "::1",
      "::ffff:127.0.0.1", "::127.0.0.1",      "64:ff9b::127.0.0.1", "64:ff9b:1::7f00:1",
      "2002:7f00:1::1",  "2002:7f00:1:0:0:0:0:7f00"};
  for (const std::string& a : own_addresses()) {
    own.push_back(std::make_unique<Listener>(a, port));
    if (own.back()->ok()) addresses.push_back(a);
  }
  // The refusal is decided before a socket exists, so nothing below can leave the machine.
  for (const std::string& a : addresses) ASSERT_EQ(http_client::is_public_address(a), false) << a;

  Service service(Env{{"VEXILO__CLIENT__TIMEOUT", "5"}});
  ASSERT_NE(service.port(), 0) << service.output();
  for (const std::string& a : addresses) {
    const std::string url = "http://" + host_of(a) + ":" + std::to_string(port) + "/a.png";
    for (const std::string& path : {"/image/download?url=" + testing::query_escaped(url),
                                   "/image/download?backgrounded=true&url=" + testing::query_escaped(url),
                                   "/image/original?proxy=" + testing::query_escaped(url),
                                   "/image/process.webp?thumbnail=8&proxy=" + testing::query_escaped(url)}) {
      auto started = Clock::now();
      Answer got = service.curl("", path);
      EXPECT_EQ(got.status, 403u) << path;
      EXPECT_EQ(got.body, kRefused) << path;
      EXPECT_LT(Clock::now() - started, 4s) << path;  // refused, not a connect attempt timing out
    }
  }
  EXPECT_EQ(loopback.accepted(), 0);
  for (const auto& l : own) EXPECT_EQ(l->accepted(), 0);
}

// An origin on loopback that answers a long image body a few bytes a second, and prints
// "closed <path> <seconds>" once the client's side of a connection is gone.
const char* const kTrickleOrigin = R"PY(
import os, socket, threading, time
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
os.write(1, b"listening on %d ready\n" % srv.getsockname()[1])
def serve(c):
    start = time.monotonic()
    head = b""
    while b"\r\n\r\n" not in head:
        got = c.recv(4096)
        if not got:
            return
        head += got
    path = head.split(b" ")[1].decode()
    try:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n\x89PNG")
        c.settimeout(0.25)
        for _ in range(2400):
            try:
                if c.recv(1) == b"":
                    break
            except socket.timeout:
                pass
            c.sendall(b"\0")
    except OSError:
        pass
    os.write(1, ("closed %s %.1f\n" % (path, time.monotonic() - start)).encode())
    c.close()
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// Each line goes out in one write, so the port is read whole.
struct TrickleOrigin {
  testing::ServerProcess process{"/usr/bin/python3", {}, "listening on ", {"-c", kTrickleOrigin}};
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(process.port()) + path; }
};

// The client timeout bounds the whole transfer: a body that keeps coming, slowly, is cut at
// the deadline with the request's error, and the upstream connection is closed.
TEST(OutgoingDeadline, ATricklingOriginIsCutAtTheClientTimeout) {
  TrickleOrigin origin;
  ASSERT_NE(origin.process.port(), 0) << origin.process.output();
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}, {"VEXILO__CLIENT__TIMEOUT", "2"}});
  ASSERT_NE(service.port(), 0) << service.output();
  struct Route {
    std::string name;
    std::string path;
    std::string code;
  };
  const Route routes[] = {
      {"/inline", "/image/download?url=" + testing::query_escaped(origin.url("/inline")), "http-client-error"},
      {"/background", "/image/download?backgrounded=true&url=" + testing::query_escaped(origin.url("/background")),
       "http-client-error"},
      {"/proxied", "/image/original?proxy=" + testing::query_escaped(origin.url("/proxied")), "http-client-error"},
      {"/processed", "/image/process.webp?thumbnail=8&proxy=" + testing::query_escaped(origin.url("/processed")),
       "http-client-error"},
  };
  for (const Route& r : routes) {
    auto started = Clock::now();
    Answer got = service.curl("", r.path);
    auto took = Clock::now() - started;
    EXPECT_EQ(got.status, 500u) << r.name << ": " << got.body;
    EXPECT_NE(got.body.find(R"("code":")" + r.code + '"'), std::string::npos) << r.name << ": " << got.body;
    EXPECT_GE(took, 1900ms) << r.name;
    EXPECT_LT(took, 15s) << r.name;
    EXPECT_TRUE(origin.process.wait_for("closed " + r.name + " ")) << origin.process.output();
    EXPECT_EQ(service.curl(kToken, "/internal/aliases?proxy=" + testing::query_escaped(origin.url(r.name))).status,
              404u);
  }
}

// A request cancelled while its download runs (here by its own deadline header) ends the
// transfer at once: the upstream connection closes, long before the client timeout.
TEST(OutgoingDeadline, ACancelledRequestClosesItsUpstreamConnection) {
  TrickleOrigin origin;
  ASSERT_NE(origin.process.port(), 0) << origin.process.output();
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}, {"VEXILO__CLIENT__TIMEOUT", "60"}});
  ASSERT_NE(service.port(), 0) << service.output();
  for (const std::string name : {"/inline", "/proxied"}) {
    const std::string path = name == std::string("/inline")
                                 ? "/image/download?url=" + testing::query_escaped(origin.url(name))
                                 : "/image/original?proxy=" + testing::query_escaped(origin.url(name));
    auto deadline = std::chrono::system_clock::now() + 1500ms;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    auto started = Clock::now();
    Answer got = service.curl("-H 'X-Request-Deadline: " + std::to_string(ns) + "'", path);
    EXPECT_EQ(got.status, 408u) << name << ": " << got.body;
    EXPECT_TRUE(origin.process.wait_for("closed " + name + " ")) << origin.process.output();
    EXPECT_LT(Clock::now() - started, 30s) << name;
  }
}

// A client that goes away while its download or proxied fetch runs takes the transfer with it:
// the upstream connection closes within seconds, long before the client timeout, and the
// service goes on serving.
TEST(OutgoingDeadline, AClientThatGoesAwayClosesItsUpstreamConnection) {
  TrickleOrigin origin;
  ASSERT_NE(origin.process.port(), 0) << origin.process.output();
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}, {"VEXILO__CLIENT__TIMEOUT", "60"}});
  ASSERT_NE(service.port(), 0) << service.output();
  for (const std::string name : {"/gone-inline", "/gone-proxied", "/gone-processed"}) {
    const std::string url = testing::query_escaped(origin.url(name));
    const std::string path = name == std::string("/gone-inline")    ? "/image/download?url=" + url
                             : name == std::string("/gone-proxied") ? "/image/original?proxy=" + url
                                                                    : "/image/process.webp?thumbnail=8&proxy=" + url;
    auto started = Clock::now();
    service.curl("--max-time 1", path);  // the client gives up and closes its connection
    EXPECT_TRUE(origin.process.wait_for("closed " + name + " ")) << origin.process.output();
    EXPECT_LT(Clock::now() - started, 20s) << name;
  }
  EXPECT_EQ(service.curl("", "/healthz").status, 200u);
}

// Every spelling of one URL is one key: the first fetch relates it, every other spelling
// finds the same copy on the serving, HEAD, details and processing routes and on the
// management endpoints, and the origin is asked once.
TEST(ProxyKey, EverySpellingFindsTheSameMediaOnEveryRoute) {
  testing::Nginx nginx;
  nginx.put("c.png", test_media::Fixtures::get().bytes("png"));
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}});
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string port = std::to_string(nginx.port());
  const std::string plain = "http://127.0.0.1:" + port + "/c.png";
  const std::vector<std::string> spellings = {
      "HTTP://127.0.0.1:" + port + "/a/./b/../../c.png",
      plain,
      "http://127.0.0.1:" + port + "/%2e/c.png",
      "http://127.0.0.1:" + port + "/x/%2E%2e/%63.png",
      "hTTp://127.0.0.1:" + port + "/../c%2Epng",
      "http://127.0.0.1:" + port + "\\.\\c.png",
  };
  Answer first = service.curl("", "/image/original?proxy=" + testing::query_escaped(spellings[0]));
  ASSERT_EQ(first.status, 200u) << first.body;
  Answer aliases = service.curl(kToken, "/internal/aliases?proxy=" + testing::query_escaped(plain));
  ASSERT_EQ(aliases.status, 200u) << aliases.body;
  ASSERT_EQ(aliases.json()["aliases"].size(), 1u);
  const std::string alias = aliases.json()["aliases"][0];
  Answer identifier = service.curl(kToken, "/internal/identifier?alias=" + alias);
  ASSERT_EQ(identifier.status, 200u) << identifier.body;

  for (const std::string& s : spellings) {
    const std::string q = "proxy=" + testing::query_escaped(s);
    Answer served = service.curl("", "/image/original?" + q);
    EXPECT_EQ(served.status, 200u) << s;
    EXPECT_TRUE(served.body == first.body) << s;
    EXPECT_EQ(service.curl("-I", "/image/original?" + q).status, 200u) << s;
    EXPECT_EQ(service.curl("", "/image/details/original?" + q).status, 200u) << s;
    EXPECT_EQ(service.curl("", "/image/process.webp?thumbnail=8&" + q).status, 200u) << s;
    Answer found = service.curl(kToken, "/internal/aliases?" + q);
    EXPECT_EQ(found.status, 200u) << s << ": " << found.body;
    EXPECT_EQ(found.body, aliases.body) << s;
    EXPECT_EQ(service.curl(kToken, "/internal/identifier?" + q).body, identifier.body) << s;
  }
  EXPECT_EQ(nginx.requests_for("/c.png"), 1u);

  // Purge by another spelling reaches the one alias.
  Answer purged = service.curl(kToken + " -X POST", "/internal/purge?proxy=" + testing::query_escaped(spellings[4]));
  EXPECT_EQ(purged.status, 200u) << purged.body;
  EXPECT_EQ(purged.body, R"({"aliases":[")" + alias + R"("],"msg":"ok"})");

  // So does delete, for a second file fetched under one spelling and deleted under another.
  nginx.put("e.png", test_media::Fixtures::get().bytes("png"));
  const std::string fetched = "http://127.0.0.1:" + port + "/%65.png";
  ASSERT_EQ(service.curl("", "/image/original?proxy=" + testing::query_escaped(fetched)).status, 200u);
  const std::string other = "Http://127.0.0.1:" + port + "/d/x/../../e.png";
  Answer deleted = service.curl(kToken + " -X POST", "/internal/delete?proxy=" + testing::query_escaped(other));
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"msg":"ok"})");
}

}  // namespace
}  // namespace vex::handlers
