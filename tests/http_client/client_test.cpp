/*
 * Drives the client against local servers and checks what reaches the wire, what comes back and
 * what the trace records. The plain HTTP tests script a TestServer with a handler, run a coroutine
 * to its end through block_on, and then look at the result and, where it matters, at the requests
 * the server recorded. The ClientTest fixture registers a SpanLog for the length of each test, so
 * fields of closed request spans can be read afterwards. Chunks supplies request bodies piece by
 * piece, and TlsServer runs the openssl tool as an HTTPS peer.
 */
#include "http_client/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/version.h"
#include "http_client/test_server.h"
#include "support/block_on.h"
#include "trace/trace.h"

namespace vex::http_client {
namespace {

namespace asio = boost::asio;
using vex::testing::block_on;

// Keeps every "HTTP request" span's fields as they were when it closed.
class SpanLog final : public trace::Layer {
 public:
  // Spans of other targets are left out, so the tests can count on one entry in closed for each
  // request.
  bool enabled(const trace::Callsite& cs) const override {
    return std::string_view(cs.target) == "vexilo::http_client";
  }
  // Fields are rendered at close and not at open, so values that are known late, such as the
  // status code, are included. The lock covers closed, and readers in the tests take it too.
  void on_close(const trace::SpanData& s) override {
    std::lock_guard lock(mu);
    std::map<std::string, std::string> f;
    for (auto& [k, v] : s.fields()) f[k] = trace::render(v);
    closed.push_back({s.callsite().name, std::move(f)});
  }
  std::mutex mu;
  // Entries stand in the order in which the spans closed, so index 0 is the request that finished
  // first.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> closed;
};

class ClientTest : public ::testing::Test {
 protected:
  // The layer is registered for one test at a time; without the removal it would go on collecting
  // spans from later tests.
  void SetUp() override { trace::add_layer(spans); }
  void TearDown() override { trace::remove_layer(spans.get()); }

  Client client(ClientOptions o = {}) {
    auto c = build_client(o);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::shared_ptr<SpanLog> spans = std::make_shared<SpanLog>();
};

// A stream of fixed chunks, for request bodies.
class Chunks final : public rivlet::Stream<Result<Bytes, DynError>> {
 public:
  // With fail_at_end the stream yields its parts, then one error, then the end. For {"ab"} that is
  // "ab", the error "disk went away" and nullopt.
  explicit Chunks(std::vector<std::string> parts, bool fail_at_end = false)
      : parts_(std::move(parts)), fail_(fail_at_end) {}
  asio::awaitable<std::optional<Result<Bytes, DynError>>> next() override {
    // Yield to the io_context first, so the client sees a body that is not ready at once.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    if (i_ < parts_.size()) co_return Result<Bytes, DynError>(Bytes::copy_from(parts_[i_++]));
    if (fail_) {
      // Cleared first so that the error is given once and the next call reports the end.
      fail_ = false;
      co_return Result<Bytes, DynError>(Err(DynError::msg("disk went away")));
    }
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> parts_;
  std::size_t i_ = 0;
  bool fail_;
};

TEST_F(ClientTest, SendsUserAgentStreamsBodyAndReusesTheConnection) {
  TestServer server([](const SeenRequest& r, int) {
    return http_ok("hello " + r.target(), "X-Reply: yes\r\n");
  });
  auto c = client();
  auto [first, second, status, header] = block_on([&]() -> asio::awaitable<std::tuple<std::string, std::string, unsigned, std::string>> {
    auto r1 = co_await c.get(server.url("/a")).send();
    EXPECT_TRUE(r1.has_value());
    // The first body is read to its end before the second request starts, since an HTTP/1.1
    // connection is free for reuse only then. The single connection counted below depends on this
    // order.
    auto b1 = co_await r1->bytes();
    auto r2 = co_await c.get(server.url("/b")).header("X-Custom", "1").send();
    auto b2 = co_await r2->bytes();
    // The server sends X-Reply and the lookup asks for x-reply, so this also checks that header
    // names match without regard to case.
    co_return std::make_tuple(b1->to_string(), b2->to_string(), r2->status(),
                              std::string(r2->header("x-reply").value_or("")));
  }());
  EXPECT_EQ(first, "hello /a");
  EXPECT_EQ(second, "hello /b");
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(header, "yes");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.header("user-agent"), "vexilo v0.5.0-main");
  EXPECT_EQ(seen[1].header("x-custom"), "1");
  EXPECT_EQ(server.connections(), 1);

  std::lock_guard lock(spans->mu);
  ASSERT_EQ(spans->closed.size(), 2u);
  // Indexing the map with a field that was not recorded yields an empty string, so a missing field
  // shows up as a mismatch below.
  auto& f = spans->closed[0].second;
  EXPECT_EQ(spans->closed[0].first, "HTTP request");
  EXPECT_EQ(f["http.request.method"], "GET");
  EXPECT_EQ(f["url.scheme"], "http");
  EXPECT_EQ(f["server.address"], "127.0.0.1");
  EXPECT_EQ(f["server.port"], std::to_string(server.port()));
  EXPECT_EQ(f["user_agent.original"], kUserAgent);
  EXPECT_EQ(f["http.response.status_code"], "200");
}

TEST_F(ClientTest, LargeBodyArrivesWholeThroughASlowConsumer) {
  std::string big(8 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime that does not line up with power-of-two buffer
  // sizes, so a lost, doubled or swapped block changes the result. Byte 2, for example, is 262 %
  // 251 = 11.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  TestServer server([&](const SeenRequest&, int) { return http_ok(big); });
  auto c = client();
  std::string got = block_on([&]() -> asio::awaitable<std::string> {
    auto r = co_await c.get(server.url()).send();
    auto body = r->body();
    std::string out;
    asio::steady_timer t(co_await asio::this_coro::executor);
    int n = 0;
    while (auto item = co_await body->next()) {
      EXPECT_TRUE(item->has_value());
      out.append(item->value().view());
      if (++n % 16 == 0) {  // fall behind now and then, so the transfer pauses
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return out;
  }());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(got == big);
}

TEST_F(ClientTest, StreamsRequestBodiesWithAndWithoutLength) {
  TestServer server([](const SeenRequest& r, int) { return http_ok(std::to_string(r.body.size())); });
  auto c = client();
  // Takes the builder by value because sending consumes it. A failed send returns 0, which can't
  // equal the expected 200.
  auto run = [&](RequestBuilder b) {
    return block_on([&]() -> asio::awaitable<unsigned> {
      auto r = co_await std::move(b).send();
      EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
      co_return r.has_value() ? r->status() : 0;
    }());
  };
  // No length is given, so the body has to go out with chunked transfer encoding.
  EXPECT_EQ(run(c.post(server.url("/chunked")).body(std::make_unique<Chunks>(std::vector<std::string>{"ab", "cd", "ef"}))), 200u);
  // The length passed must be the sum of the parts: "xyz" and "w" make 3 + 1 = 4, which is sent as
  // Content-Length.
  EXPECT_EQ(run(c.put(server.url("/sized")).body(std::make_unique<Chunks>(std::vector<std::string>{"xyz", "w"}), 4)), 200u);
  EXPECT_EQ(run(c.post(server.url("/bytes")).body(Bytes::copy_from(std::string_view("0123456789")))), 200u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, "abcdef");
  EXPECT_EQ(seen[0].header("transfer-encoding"), "chunked");
  EXPECT_TRUE(seen[1].head.starts_with("PUT "));
  EXPECT_EQ(seen[1].body, "xyzw");
  EXPECT_EQ(seen[1].header("content-length"), "4");
  EXPECT_EQ(seen[2].body, "0123456789");
  // An Expect header would make the client hold back the body for an interim answer, so none may
  // be sent here.
  EXPECT_EQ(seen[2].header("expect"), "");
}

TEST_F(ClientTest, AFailingRequestBodyFailsTheSend) {
  TestServer server([](const SeenRequest&, int) { return http_ok(""); });
  auto c = client();
  // The stream breaks after "ab" has been handed over, so the failure comes in the middle of the
  // upload. The error must be of kind Body and still carry the stream's own message.
  auto r = block_on(c.post(server.url()).body(std::make_unique<Chunks>(std::vector<std::string>{"ab"}, true)).send());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Body);
  EXPECT_NE(r.error().message().find("disk went away"), std::string::npos);
}

TEST_F(ClientTest, OnlyHttpAndHttpsAreFetchedRedirectsIncluded) {
  TestServer server([](const SeenRequest& r, int) -> std::string {
    std::string t = r.target();
    if (t == "/to-file") return "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n";
    // A relative Location is resolved against the URL that was asked for, so this redirect stays
    // on the same server and must be followed.
    if (t == "/to-ok") return "HTTP/1.1 301 Moved\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n";
    return http_ok("fine");
  });
  auto c = client();
  struct Case {
    std::string url;
    bool ok;
  };
  // The first two URLs have a refused scheme from the start; /to-file reaches one only through a
  // redirect, so the scheme has to be checked on each hop.
  for (const Case& k : {Case{"file:///etc/passwd", false}, Case{"ftp://127.0.0.1/x", false},
                        Case{server.url("/to-file"), false}, Case{server.url("/to-ok"), true}}) {
    auto body = block_on([&]() -> asio::awaitable<Result<Bytes, ClientError>> {
      auto r = co_await c.get(k.url).send();
      if (!r.has_value()) co_return Err(r.error());
      co_return co_await r->bytes();
    }());
    EXPECT_EQ(body.has_value(), k.ok) << k.url;
    if (k.ok) {
      EXPECT_EQ(body->to_string(), "fine");
    } else {
      // Lines of /etc/passwd start with a user name such as root:, so finding that text would mean
      // the file had been read.
      EXPECT_EQ(body.error().message().find("root:"), std::string::npos);
    }
  }
}

TEST_F(ClientTest, UnreachableHostFailsOnTheSpanAndTheClientKeepsWorking) {
  // A port that was just bound and closed again refuses connections.
  int port;
  {
    // The inner scope ends the server, and with it the listening socket, while the port number is
    // kept.
    TestServer gone([](const SeenRequest&, int) { return std::string(); });
    port = gone.port();
  }
  TestServer server([](const SeenRequest&, int) { return http_ok("up"); });
  auto c = client();
  // The query holds made-up credentials, so that the checks below can look for them in the error
  // message and in the span.
  std::string bad = "http://127.0.0.1:" + std::to_string(port) + "/media.png?X-Amz-Signature=s3cr3t&token=t0k3n";
  auto [err, ok] = block_on([&]() -> asio::awaitable<std::pair<std::optional<ClientError>, std::string>> {
    auto r1 = co_await c.get(bad).send();
    std::optional<ClientError> e;
    if (!r1.has_value()) e = r1.error();
    // Goes through the same client straight after the failure, so a broken connect must leave
    // nothing behind that spoils the next request.
    auto r2 = co_await c.get(server.url()).send();
    auto b = co_await r2->bytes();
    co_return std::make_pair(e, b->to_string());
  }());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ClientError::Kind::Connect);
  EXPECT_EQ(err->message().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(ok, "up");

  std::lock_guard lock(spans->mu);
  // A failed send closes its span too, so there are two, the failed one first.
  ASSERT_EQ(spans->closed.size(), 2u);
  auto& f = spans->closed[0].second;
  EXPECT_EQ(f["otel.status_code"], "ERROR");
  EXPECT_EQ(f["error.message"], err->message());
  // No response arrived, so the status field must be absent and not just empty or zero.
  EXPECT_EQ(f.count("http.response.status_code"), 0u);
  // Neither the path nor the signature may appear in any field, whatever its name, since traces
  // are often kept and read more widely than requests.
  for (auto& [k, v] : f) {
    EXPECT_EQ(v.find("s3cr3t"), std::string::npos) << k;
    EXPECT_EQ(v.find("media.png"), std::string::npos) << k;
  }
  EXPECT_EQ(spans->closed[1].second["http.response.status_code"], "200");
}

TEST_F(ClientTest, AStalledResponseFailsAfterTheStallTimeout) {
  TestServer server([](const SeenRequest&, int fd) {
    // Promises 100 bytes and delivers the 7 of "partial", written to the socket directly because a
    // handler's returned string comes too late for a pause in mid-body.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Sleeps well past the stall limit of 1 second. If the server gave up first, the client would
    // see a cut-off body instead of a timeout.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return std::string();
  });
  ClientOptions o;
  o.stall_timeout = std::chrono::seconds(1);
  auto c = client(o);
  auto body = block_on([&]() -> asio::awaitable<Result<Bytes, ClientError>> {
    // The headers arrive in time, so the send succeeds and the stall surfaces only when the body
    // is read.
    auto r = co_await c.get(server.url()).send();
    EXPECT_TRUE(r.has_value());
    co_return co_await r->bytes();
  }());
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().is_timeout()) << body.error().message();
}

TEST_F(ClientTest, DroppedResponsesAndCanceledSendsLeaveTheClientUsable) {
  std::string big(4 << 20, 'x');
  TestServer server([&](const SeenRequest& r, int) -> std::string {
    if (r.target() == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return http_ok("late");
    }
    return http_ok(r.target() == "/big" ? big : "small");
  });
  auto c = client();
  auto [canceled, after] = block_on([&]() -> asio::awaitable<std::pair<bool, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    {
      // Leaving this block destroys the response and its body with most of the 4 MiB still to
      // come.
      auto r = co_await c.get(server.url("/big")).send();
      auto body = r->body();
      auto first = co_await body->next();  // then drop the rest mid-transfer
      EXPECT_TRUE(first && first->has_value());
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // The operator takes whichever side finishes first and cancels the other. The timer fires
    // after 20 ms and the server answers after 300 ms, so the timer, alternative 1, has to win.
    auto raced = co_await (c.get(server.url("/slow")).send() || t.async_wait(asio::use_awaitable));
    bool was_canceled = raced.index() == 1;
    // Comes after both a dropped body and a canceled send, so it fails if either leaves the client
    // in a bad state.
    auto r = co_await c.get(server.url("/small")).send();
    auto b = co_await r->bytes();
    co_return std::make_pair(was_canceled, b->to_string());
  }());
  EXPECT_TRUE(canceled);
  EXPECT_EQ(after, "small");
}

TEST_F(ClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  TestServer server([](const SeenRequest&, int) { return http_ok(""); });
  auto c = client();
  // Sent as it stands, the line break would end X-A and start a second header, X-Injected. The
  // send must fail before anything reaches the server.
  auto r = block_on(c.get(server.url()).header("X-A", "1\r\nX-Injected: 2").send());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(server.requests().empty());
}

// A TLS server (openssl s_server) whose certificate, signed by a CA made for the test, names
// only the address 127.0.0.1.
class TlsServer {
 public:
  // Creates the CA and the server certificate, starts openssl on a port the kernel picks, and
  // learns that port from the child's output. Reading blocks until the child announces the port,
  // so a test can connect as soon as the constructor returns.
  TlsServer() {
    char tmpl[] = "/tmp/vex-tls-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    dir_ = ::mkdtemp(tmpl);
    std::string d = dir_;
    std::string script =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=vexilo-test-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile ext.cnf";
    // The parentheses make the redirection cover the whole chain of commands and not just the last
    // one.
    EXPECT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
               (d + "/server.pem").c_str(), "-key", (d + "/server.key").c_str(), "-www", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1) {
      if (c == '\n') {
        if (line.starts_with("ACCEPT")) break;
        line.clear();
      } else {
        line += c;
      }
    }
    // The read end stays open until the destructor, because a child that writes to a pipe without
    // a reader is killed by SIGPIPE.
    out_ = out[0];
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }
  // Waits for the child after the signal, so that no zombie is left and the key files are removed
  // only once their user is gone.
  ~TlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    std::filesystem::remove_all(dir_);
  }
  std::string ca() const { return dir_ + "/ca.pem"; }
  int port() const { return port_; }

 private:
  std::string dir_;
  pid_t pid_;
  int out_;
  int port_;
};

TEST_F(ClientTest, TlsChecksTheCertificateAndTheHostName) {
  TlsServer tls;
  ClientOptions trusting;
  trusting.ca_file = tls.ca();
  struct Case {
    const char* host;
    bool trust_ca;
    bool ok;
  };
  // The cases change one thing at a time: the second drops the trust in the CA, and the third
  // keeps it but reaches the same server under a name that the certificate does not list.
  for (const Case& k : {Case{"127.0.0.1", true, true}, Case{"127.0.0.1", false, false},
                        Case{"localhost", true, false}}) {
    // A new client for each case keeps a connection accepted under one set of options from being
    // reused under another.
    auto c = client(k.trust_ca ? trusting : ClientOptions{});
    auto r = block_on(c.get("https://" + std::string(k.host) + ":" + std::to_string(tls.port()) + "/").send());
    EXPECT_EQ(r.has_value(), k.ok) << k.host << " " << k.trust_ca;
    if (r.has_value()) {
      EXPECT_EQ(r->status(), 200u);
    } else {
      // The kind must be Tls, which tells a rejected certificate from a server that could not be
      // reached.
      EXPECT_EQ(r.error().kind(), ClientError::Kind::Tls) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace vex::http_client
