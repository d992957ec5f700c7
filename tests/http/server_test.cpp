// Server lifecycle: binding errors, and the signals over a real process; the framing of
// request bodies against the test server as a child process: trailers are bounded like a
// head and refused, never thrown, and a body's idle cut counts the bytes that move.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "http_fixture.h"
#include "support/child_watch.h"
#include "support/raw_socket.h"

namespace vex::http {
namespace {

using namespace vex::http::testing;

App healthz_app() {
  App app;
  app.routes().resource("/healthz").get([](Request&) -> boost::asio::awaitable<Response> {
    Response ok(Status::ok);
    co_return ok;
  });
  return app;
}

TEST(Server, AddressInUseFailsTheBind) {
  LiveServer first(healthz_app);
  Server second(healthz_app);
  auto r = second.bind({asio::ip::make_address("127.0.0.1"), first.port()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::AddrInUse) << r.error().message();
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  LiveServer live(healthz_app);
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), live.port()});
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/healthz", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[bhttp::field::content_length], "0");
  }
}

// A streamed body of fixed chunks.
class Chunks final : public ResponseStream {
 public:
  explicit Chunks(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<ResponseItem> next() override {
    if (i_ == chunks_.size()) co_return std::nullopt;
    co_return ResponseItem(Bytes::from_string(chunks_[i_++]));
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t i_ = 0;
};

// GET /n/{announced}: the body "abc" + "def" streamed with the Content-Length announced.
App length_app() {
  App app;
  app.routes().resource("/n/{announced}").get([](Request& req) -> boost::asio::awaitable<Response> {
    Response r(Status::ok);
    if (auto n = req.param("announced"); n && *n != "none") r.head.set(bhttp::field::content_length, *n);
    r.body = ResponseBodyPtr(std::make_unique<Chunks>(std::vector<std::string>{"abc", "def"}));
    co_return r;
  });
  return app;
}

TEST(Server, AStreamedBodyWithAnnouncedLengthIsFramedByItAndAMismatchClosesTheConnection) {
  LiveServer live(length_app);
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), live.port()});
  boost::beast::flat_buffer buf;
  for (const char* target : {"/n/6", "/n/none", "/n/6"}) {  // keep-alive survives both framings
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.body(), "abcdef");
    const bool announced = std::string_view(target) == "/n/6";
    EXPECT_EQ(res.chunked(), !announced);
    EXPECT_EQ(res[bhttp::field::content_length], announced ? "6" : "");
  }
  // Announced too short: the first 4 bytes, then the connection ends; too long: 6 of 8 bytes.
  for (auto [target, expect] : {std::pair{"/n/4", "abcd"}, std::pair{"/n/8", "abcdef"}}) {
    tcp::socket c(io);
    c.connect({asio::ip::make_address("127.0.0.1"), live.port()});
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(c, req);
    std::string raw;
    boost::system::error_code ec;
    for (char chunk[256];;) {
      std::size_t n = c.read_some(asio::buffer(chunk), ec);
      raw.append(chunk, n);
      if (ec) break;
    }
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), expect);
  }
}

// A streamed body that gives one chunk, then throws.
class FailingChunks final : public ResponseStream {
 public:
  boost::asio::awaitable<ResponseItem> next() override {
    if (given_++ == 0) co_return ResponseItem(Bytes::from_string("abc"));
    throw std::runtime_error("the body failed");
  }

 private:
  int given_ = 0;
};

asio::awaitable<void> pause() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> throw_at_once() {
  throw std::runtime_error("thrown before any suspension");
  co_return;
}

// Waits far longer than any test; a client's departure is what ends it.
asio::awaitable<bool> wait_long() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::seconds(60));
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

// How many /watched handlers have ended, by return or cancellation.
std::atomic<int> watched_ended{0};
struct CountsItsEnd {
  ~CountsItsEnd() { watched_ended.fetch_add(1); }
};

// Routes that throw at each stage of a request's life.
App throwing_app() {
  App app;
  Scope& r = app.routes();
  r.resource("/healthz").get([](Request&) -> asio::awaitable<Response> { co_return Response(Status::ok); });
  r.resource("/before").get([](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("thrown before the first suspension");
    co_return Response(Status::ok);
  });
  r.resource("/after").get([](Request&) -> asio::awaitable<Response> {
    co_await pause();
    throw std::runtime_error("thrown after a suspension");
  });
  // A task of its own (as a span's instrumented step is), failing before it first suspends.
  r.resource("/nested").get([](Request&) -> asio::awaitable<Response> {
    co_await asio::co_spawn(co_await asio::this_coro::executor, throw_at_once(), asio::use_awaitable);
    co_return Response(Status::ok);
  });
  // An exception that escapes every frame into the worker's loop.
  r.resource("/escaping").get([](Request&) -> asio::awaitable<Response> {
    asio::post(co_await asio::this_coro::executor, [] { throw std::runtime_error("escaped into the loop"); });
    co_await pause();
    co_return text_response(Status::ok, "still here");
  });
  r.resource("/body").get([](Request&) -> asio::awaitable<Response> {
    Response res(Status::ok);
    res.body = ResponseBodyPtr(std::make_unique<FailingChunks>());
    co_return res;
  });
  // Watches its client before its first suspension, in the handler and in a nested task; the
  // client has gone by then.
  r.resource("/watched").get([](Request& req) -> asio::awaitable<Response> {
    const CountsItsEnd counted;
    co_await req.client_watch().watched(wait_long());
    co_return Response(Status::ok);
  });
  r.resource("/watched-nested").get([](Request& req) -> asio::awaitable<Response> {
    auto inner = [](Request::ClientWatch watch) -> asio::awaitable<void> {
      const CountsItsEnd counted;
      co_await watch.watched(wait_long());
    };
    co_await asio::co_spawn(co_await asio::this_coro::executor, inner(req.client_watch()), asio::use_awaitable);
    co_return Response(Status::ok);
  });
  return app;
}

// Sends a GET and ends the connection at once: closed, half-closed, or reset.
void send_and_leave(unsigned short port, const std::string& target, int how) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  if (how == 1) {
    s.shutdown(tcp::socket::shutdown_send);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (how == 2) s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// No exception of a request ends the server, whatever stage of the request it comes from: the
// request fails alone (500 while nothing was sent, a cut response after), and the server goes
// on answering on every worker.
TEST(Server, AnExceptionAtAnyStageOfARequestFailsThatRequestAlone) {
  LogCapture logs;
  LiveServer live(throwing_app);
  for (const char* target : {"/before", "/after", "/nested"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(live.port(), target).status, 500u);
  }
  Reply escaped = get(live.port(), "/escaping");
  EXPECT_EQ(escaped.status, 200u);
  EXPECT_EQ(escaped.body, "still here");
  EXPECT_THROW(get(live.port(), "/body"), boost::system::system_error);  // cut after "abc"
  // A client that closes or resets ends its handler, long before the handler's own wait.
  watched_ended.store(0);
  for (const char* target : {"/watched", "/watched-nested"}) {
    for (int how : {0, 2}) send_and_leave(live.port(), target, how);
  }
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (watched_ended.load() < 4 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(watched_ended.load(), 4);
  for (const char* target : {"/watched", "/watched-nested"}) send_and_leave(live.port(), target, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get(live.port(), "/healthz").status, 200u);  // both workers
  bool loop_logged = false;
  for (const auto& line : logs.lines(LogLevel::Error))
    loop_logged = loop_logged || line == "A task of the worker failed: escaped into the loop";
  EXPECT_TRUE(loop_logged);
}

std::atomic<Server*> stopping_server{nullptr};

// A route whose step stops the server and then throws into the worker's loop.
App stop_then_throw_app() {
  App app;
  app.routes().resource("/stop-then-throw").get([](Request&) -> asio::awaitable<Response> {
    asio::post(co_await asio::this_coro::executor, [] {
      stopping_server.load()->stop(false);
      throw std::runtime_error("escaped after the stop");
    });
    co_await wait_long();
    co_return Response(Status::ok);
  });
  return app;
}

// An exception that escapes into a worker's loop after a stop landed there leaves the stop in
// force: the worker ends and wait() returns.
TEST(Server, AStopThatLandedBeforeAnExceptionInTheLoopStillEndsTheServer) {
  LogCapture logs;
  auto server = std::make_unique<Server>(stop_then_throw_app);
  ASSERT_TRUE(server->bind({asio::ip::make_address("127.0.0.1"), 0}));
  stopping_server.store(server.get());
  server->start();
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()});
  asio::write(s, asio::buffer(std::string("GET /stop-then-throw HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> waited = returned->get_future();
  std::thread([at = server.get(), returned] {
    at->wait();
    returned->set_value();
  }).detach();
  const bool ended = waited.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "wait() still waits a minute after the stop";
  if (!ended) (void)server.release();  // its worker runs on: destroying it would wait for ever
  bool logged = false;
  for (const auto& line : logs.lines(LogLevel::Error))
    logged = logged || line == "A task of the worker failed: escaped after the stop";
  EXPECT_TRUE(logged);
}

// The test server binary, started as a child with its port read from its output.
struct Child {
  pid_t pid = -1;
  unsigned short port = 0;
};

Child start_child() {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(VEX_HTTP_TEST_SERVER, VEX_HTTP_TEST_SERVER, nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  unsigned port = 0;
  EXPECT_EQ(std::fscanf(f, "%u", &port), 1);
  std::fclose(f);
  c.port = static_cast<unsigned short>(port);
  return c;
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Server, SigtermLetsARunningRequestFinish) {
  Child c = start_child();
  ASSERT_EQ(get(c.port, "/healthz").status, 200u);
  auto slow = std::async(std::launch::async, [&] { return get(c.port, "/slow"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the request is running
  kill(c.pid, SIGTERM);
  Reply r = slow.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(exit_status(c.pid), 0);
}

// A forced stop right after the start can reach a worker before its thread runs its
// io_context (whose restart would undo a plain stop): every worker still ends.
TEST(Server, ForcedStopRightAfterTheStartEndsEveryWorker) {
  for (int round = 0; round < 200; ++round) {
    ServerSettings settings;
    settings.workers = 8;
    Server server(healthz_app, settings);
    ASSERT_TRUE(server.bind({asio::ip::make_address("127.0.0.1"), 0}));
    server.start();
    server.stop(false);
    auto waited = std::async(std::launch::async, [&server] { server.wait(); });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "round " << round;
  }
}

TEST(Server, SigintStopsAtOnceAndExitsZero) {
  Child c = start_child();
  ASSERT_EQ(get(c.port, "/healthz").status, 200u);
  kill(c.pid, SIGINT);
  EXPECT_EQ(exit_status(c.pid), 0);
}

// Ends the child at the end of a test that did not stop it (a failed assertion).
struct KillAtEnd {
  pid_t pid;
  ~KillAtEnd() {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The descriptors the process holds.
std::size_t descriptors_of(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

constexpr std::string_view kChunkedEcho =
    "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";

// The answer to a chunked body "hello" whose trailer is sent with the head, or after a pause.
std::string echo_with_trailer(unsigned short port, const std::string& trailer, bool late) {
  vex::testing::Socket s(port);
  std::string answer;
  if (late) {
    s.send(std::string(kChunkedEcho));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the body is being read
    s.send("0\r\n" + trailer + "\r\n");
  } else {
    s.send(std::string(kChunkedEcho) + "0\r\n" + trailer + "\r\n");
  }
  s.read_to_close(answer, std::chrono::seconds(20));
  return answer;
}

TEST(Server, ATrailerIsBoundedLikeAHeadAndRefusedNeverThrown) {
  Child c = start_child();
  KillAtEnd end{c.pid};
  const std::string large = "X-T: " + std::string(70000, 'a') + "\r\n";
  std::string near_limit;
  while (near_limit.size() < 40 * 1024) near_limit += "X-" + std::to_string(near_limit.size()) + ": " + std::string(90, 'b') + "\r\n";
  struct Case {
    const char* name;
    std::string trailer;
    std::string status;
  } cases[] = {
      {"a small trailer", "X-T: ok\r\n", "HTTP/1.1 200 "},
      {"no trailer", "", "HTTP/1.1 200 "},
      {"one field of 70,000 bytes", large, "HTTP/1.1 400 "},
      {"small fields past the head limit", near_limit, "HTTP/1.1 400 "},
  };
  for (const Case& k : cases) {
    for (bool late : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (late ? ", sent late" : ", sent with the head"));
      const std::string answer = echo_with_trailer(c.port, k.trailer, late);
      EXPECT_EQ(answer.rfind(k.status, 0), 0u) << answer.substr(0, 200);
      if (k.status == "HTTP/1.1 200 ") EXPECT_EQ(answer.substr(answer.size() - 1), "5") << answer;
      ASSERT_EQ(get(c.port, "/healthz").status, 200u);
    }
  }

  // Fifty of the large trailers sent ahead of any read, each client leaving after its answer:
  // every connection is answered and released.
  const std::size_t before = descriptors_of(c.pid);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(echo_with_trailer(c.port, large, false).rfind("HTTP/1.1 400 ", 0), 0u) << i;
  std::size_t after = descriptors_of(c.pid);
  for (int i = 0; i < 100 && after > before; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    after = descriptors_of(c.pid);
  EXPECT_LE(after, before);

  // 64 MiB of 100-byte trailer fields: refused where the trailer passes the head's limit,
  // with the memory of the server bounded.
  const std::uint64_t rss_before = vex::testing::status_bytes(c.pid, "VmRSS");
  {
    vex::testing::Socket s(c.port);
    ASSERT_TRUE(s.send(std::string(kChunkedEcho) + "0\r\n"));
    std::string answer;
    const std::string field = "X-Field: " + std::string(89, 'c') + "\r\n";
    const std::uint64_t sent = s.pump(field, 64ull << 20, answer);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_LT(sent, 32ull << 20);
  }
  const std::uint64_t rss_after = vex::testing::status_bytes(c.pid, "VmRSS");
  EXPECT_LT(rss_after, rss_before + (16ull << 20)) << rss_before << " -> " << rss_after;
  EXPECT_EQ(get(c.port, "/healthz").status, 200u);

  kill(c.pid, SIGTERM);
  EXPECT_EQ(exit_status(c.pid), 0);
}

// One byte of body every 2 s, in one-byte chunks, for longer than the idle cut (5 s): each
// byte that moves renews the stall mark, and the body is read to its end.
TEST(Server, ABodyOfOneByteChunksIsNotCutWhileItsBytesMove) {
  Child c = start_child();
  KillAtEnd end{c.pid};
  vex::testing::Socket s(c.port);
  ASSERT_TRUE(s.send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(s.send("1\r\nx\r\n")) << i;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ASSERT_TRUE(s.send("0\r\n\r\n"));
  std::string answer;
  s.read_to_close(answer, std::chrono::seconds(10));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 1), "5") << answer;
  kill(c.pid, SIGTERM);
  EXPECT_EQ(exit_status(c.pid), 0);
}

}  // namespace
}  // namespace vex::http
