// The request middleware over a live server: deadlines, the API token, request metrics,
// payload draining, and the server's body handling they rely on.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "http/api_token.h"
#include "http/deadline.h"
#include "http/json_body.h"
#include "http/json_response.h"
#include "http/payload.h"
#include "http/query.h"
#include "http/request_metrics.h"
#include "http_fixture.h"
#include "metrics/metrics.h"
#include "sync/runtime.h"

namespace vex::http {
namespace {

using namespace vex::http::testing;
using namespace std::chrono_literals;
using bhttp::verb;

// Waits on the executor of the calling coroutine. A wait of 0 ms still suspends, and the draining
// tests use that to give other tasks a turn. A cancelled wait throws, so the code after the call
// does not run.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Counts the /slow handlers that got past their wait. It is atomic because the server's threads
// raise it while a test reads it, and tests compare it with an earlier reading because it is never
// reset.
std::atomic<int> slow_finished{0};

// A source that yields the given chunks, waiting before each.
class SlowSource : public ResponseStream {
 public:
  SlowSource(std::vector<std::string> chunks, std::chrono::milliseconds wait, bool fail = false)
      : chunks_(std::move(chunks)), wait_(wait), fail_(fail) {}
  // The end is waited for as well: three chunks at 100 ms apiece take about 400 ms until the body
  // is over. With fail_ set, an error takes the place of the end, after the chunks have been given
  // out.
  boost::asio::awaitable<ResponseItem> next() override {
    co_await sleep_for(wait_);
    if (i_ < chunks_.size()) co_return ResponseItem(Bytes::copy_from(chunks_[i_++]));
    if (fail_) co_return ResponseItem(Err(Error(IoError::other("store failed"))));
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  std::chrono::milliseconds wait_;
  bool fail_;
  std::size_t i_ = 0;
};


// The application of the service's middleware order around a few test routes.
App middleware_app(std::optional<std::string> key) {
  App app;
  auto& root = app.routes();
  root.resource("/healthz").get([](Request&) -> boost::asio::awaitable<Response> {
    co_return Response(Status::ok);
  });
  root.resource("/slow").get([](Request&) -> boost::asio::awaitable<Response> {
    co_await sleep_for(300ms);
    ++slow_finished;
    co_return text_response(Status::ok, "slow");
  });
  root.resource("/echo").post([](Request& req) -> boost::asio::awaitable<Response> {
    // Taking the body moves it out of the request, so nothing is left for the draining middleware
    // to find.
    BodyPtr body = req.take_body();
    if (!body) co_return text_response(Status::ok, "no body");
    // Reads up to 16 MiB (1 << 24 bytes). The answer is 200 in either case; its text is the size,
    // or the message of the read error.
    auto all = co_await read_to_end(*body, 1 << 24);
    co_return text_response(Status::ok, all ? std::to_string(all->size()) : all.error().message());
  });
  // Leaves the body in the request untouched, which is what the draining tests need.
  root.resource("/ignore").post([](Request&) -> boost::asio::awaitable<Response> {
    co_return text_response(Status::ok, "ignored");
  });
  root.resource("/download").get([](Request& req) -> boost::asio::awaitable<Response> {
    auto q = read_query<UrlQuery>(req);
    // The error of a failed query is itself a finished response, so it is returned as it stands.
    if (!q) co_return std::move(q.error());
    co_return text_response(Status::ok, q->url);
  });
  root.resource("/original/{filename}").get([](Request&) -> boost::asio::awaitable<Response> {
    co_return text_response(Status::ok, "file");
  });
  root.resource("/set_not_found").post([](Request& req) -> boost::asio::awaitable<Response> {
    auto q = co_await read_json_alias_query(req);
    if (!q) co_return std::move(q.error());
    if (auto* p = std::get_if<AliasQuery::Proxy>(&q->value))
      co_return text_response(Status::ok, "proxy " + p->proxy);
    co_return text_response(Status::ok,
                            "alias " + std::get<AliasQuery::Alias>(q->value).alias.to_string());
  });
  root.resource("/stream").get([](Request&) -> boost::asio::awaitable<Response> {
    Response r(Status::ok);
    // This body needs about 400 ms, longer than the 150 ms deadline one test sets, while the
    // response object itself is ready at once.
    r.body = streaming_body(std::make_unique<SlowSource>(
        std::vector<std::string>{"a", "b", "c"}, 100ms));
    co_return r;
  });
  auto& internal = root.scope("/internal");
  // The check wraps this scope alone, so the other routes answer without a token.
  internal.wrap(api_token_check(std::move(key)));
  internal.resource("/purge").post([](Request&) -> boost::asio::awaitable<Response> {
    co_return text_response(Status::ok, "purged");
  });
  // Innermost first: deadline, metrics, draining.
  app.wrap(request_deadline());
  // Metrics sit outside the deadline so that the deadline's own answers, 400 for a malformed value
  // and 408 for an expired one, are counted too.
  app.wrap(request_metrics());
  app.wrap(drain_payloads());
  return app;
}

// Gives an absolute time as the header wants it, in nanoseconds since the Unix epoch. A negative
// offset such as -1s makes a deadline that has already passed.
std::string in_ns(std::chrono::system_clock::duration from_now) {
  auto t = std::chrono::system_clock::now() + from_now;
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Writes raw requests on one connection and reads the answers.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : s_(io_) {
    s_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void write(std::string_view text) { asio::write(s_, asio::buffer(text)); }
  // Beast may read past the end of one answer. The surplus stays in buf_, a member for that
  // reason, and the next call starts with it.
  Reply read() {
    bhttp::response_parser<bhttp::string_body> p;
    bhttp::read(s_, buf_, p);
    auto res = p.release();
    return Reply{res.result_int(), res.body(), res.base()};
  }
  // Returns whatever one read delivers, up to 4096 bytes, without parsing. It goes past buf_, so
  // bytes left there by an earlier read() do not show up here.
  std::string read_some() {
    std::string out(4096, '\0');
    out.resize(s_.read_some(asio::buffer(out)));
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket s_;
  boost::beast::flat_buffer buf_;
};

// GoogleTest builds the fixture anew for each test, so no connection or server state carries over.
// Process-wide state does: the metrics recorder, the log layers and slow_finished.
class Middleware : public ::testing::Test {
 protected:
  LiveServer live{[] { return middleware_app("key"); }};
  unsigned short port() { return live.port(); }
};

TEST_F(Middleware, DeadlineRefusesMalformedValues) {
  struct Case {
    std::string value;
    std::string msg;
  };
  // The two long numbers fail at different steps. The first fits a signed 128-bit integer but is
  // too far off for a timestamp; the second is one above the largest such integer, so it is
  // already refused as a number.
  const std::vector<Case> cases = {
      {"12x", "Invalid deadline format"},
      {"", "Invalid deadline format"},
      {"\xc3\xa9", "Invalid header string"},
      {"1000000000000000000000000000000", "Invalid deadline timestmap"},
      {"170141183460469231731687303715884105728", "Invalid deadline format"},  // 2^127
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The route itself answers 200, so a 400 can only come from the deadline check.
    Reply r = get(port(), "/healthz", {{"X-Request-Deadline", c.value}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"code":"parse-deadline","msg":")" + c.msg + "\"}");
  }
}

TEST_F(Middleware, DeadlineRacesTheHandler) {
  // A past deadline still lets a handler that needs no waiting answer.
  EXPECT_EQ(get(port(), "/healthz", {{"X-Request-Deadline", in_ns(-1s)}}).status, 200u);
  EXPECT_EQ(get(port(), "/healthz", {{"x-request-deadline", in_ns(1h)}}).status, 200u);

  const int finished_before = slow_finished.load();
  // The handler waits 300 ms against a deadline of 100 ms.
  Reply cut = get(port(), "/slow", {{"X-Request-Deadline", in_ns(100ms)}});
  EXPECT_EQ(cut.status, 408u);
  EXPECT_EQ(cut.body, R"({"code":"request-timeout","msg":"Deadline exceeded"})");
  // The handler was stopped at its wait: it never finishes.
  std::this_thread::sleep_for(400ms);
  // At least 500 ms have passed since the request was sent, so a handler left running would have
  // raised the counter after its 300 ms.
  EXPECT_EQ(slow_finished.load(), finished_before);
  // The same past deadline that /healthz survives ends /slow, because this handler has to wait.
  EXPECT_EQ(get(port(), "/slow", {{"X-Request-Deadline", in_ns(-1s)}}).status, 408u);
  // A response produced in time keeps its streamed body, which the deadline no longer bounds.
  EXPECT_EQ(get(port(), "/stream", {{"X-Request-Deadline", in_ns(150ms)}}).body, "abc");
  EXPECT_EQ(get(port(), "/slow").status, 200u);
}

TEST(ParseDeadline, Bounds) {
  // The second argument is the current time, and the result is what remains. 100 against 200 would
  // be -100 and is held at zero, while 250 against 200 leaves 50.
  EXPECT_EQ(parse_deadline("100", 200).value(), std::chrono::nanoseconds(0));
  EXPECT_EQ(parse_deadline("+250", 200).value(), std::chrono::nanoseconds(50));
  EXPECT_EQ(parse_deadline("-5", 0).value(), std::chrono::nanoseconds(0));
  // Far ahead but representable as a date: the timer never fires.
  EXPECT_EQ(parse_deadline("253402300799000000000", 0).value(), std::nullopt);
  // One second beyond the value accepted above, so the limit lies between the two.
  EXPECT_EQ(parse_deadline("253402300800000000000", 0).error(), ParseDeadlineError::Timestamp);
}

TEST_F(Middleware, ApiTokenCheck) {
  EXPECT_EQ(send(port(), verb::post, "/internal/purge", {{"X-API-TOKEN", "key"}}).body, "purged");
  // The wrong tokens cover a difference in the last byte ("kez"), a mere prefix of the key ("ke")
  // and no header at all. They must all give 401.
  Reply wrong = send(port(), verb::post, "/internal/purge", {{"x-api-token", "kez"}});
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, R"({"code":"invalid-api-token","msg":"Invalid API Key"})");
  EXPECT_EQ(send(port(), verb::post, "/internal/purge", {{"x-api-token", "ke"}}).status, 401u);
  EXPECT_EQ(send(port(), verb::post, "/internal/purge").status, 401u);
}

TEST(ApiToken, AnEmptyKeyMatchesNothing) {
  const std::optional<std::string> empty = "";
  EXPECT_FALSE(api_token_matches(std::string_view(""), empty));
  EXPECT_FALSE(api_token_matches(std::nullopt, empty));
  EXPECT_FALSE(api_token_matches(std::string_view("x"), empty));
  // No trimming and no case folding (the server itself strips blanks around header values).
  EXPECT_FALSE(api_token_matches(std::string_view("key "), std::string("key")));
  EXPECT_FALSE(api_token_matches(std::string_view("KEY"), std::string("key")));
  // Both sides are equal here, yet a token with a control byte is still no match.
  EXPECT_FALSE(api_token_matches(std::string_view("k\x01"), std::string("k\x01")));
  EXPECT_FALSE(api_token_matches(std::string_view(""), std::nullopt));
}

TEST_F(Middleware, QueryRefusalIsPlainText) {
  // A repeated field is an error; neither the first nor the last value wins.
  Reply r = get(port(), "/download?url=a&url=b");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Query deserialize error: duplicate field `url`");
  EXPECT_EQ(get(port(), "/download?url=a%20b").body, "a b");
}

TEST_F(Middleware, JsonAliasQueryBody) {
  struct Case {
    std::string type, body;
    unsigned status;
    std::string answer;  // the start of the body
  };
  const std::string none = "data did not match any variant of untagged enum AliasQuery";
  // The second case has both fields and shows that the proxy is tried before the alias, and that
  // parameters after the media type are accepted. For "{" only the prefix is fixed, since the
  // parser's own text follows it.
  const std::vector<Case> cases = {
      {"application/json", R"({"alias":"a.png"})", 200, "alias a.png"},
      {"application/json; charset=utf-8", R"({"proxy":"https://h/x.png","alias":"b"})", 200,
       "proxy https://h/x.png"},
      {"application/json", R"({"proxy":"nope"})", 400, "Json deserialize error: " + none},
      {"application/json", R"({"alias":5})", 400, "Json deserialize error: " + none},
      {"application/json", "{", 400, "Json deserialize error: "},
      {"text/plain", R"({"alias":"a"})", 415, "Content type error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = send(port(), verb::post, "/set_not_found", {{"content-type", c.type}}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer);
  }
  // One byte over the limit. Blanks are no JSON value either, so 413 instead of 400 shows that the
  // size is judged before the content.
  Reply big = send(port(), verb::post, "/set_not_found", {{"content-type", "application/json"}},
                   std::string(kJsonBodyLimit + 1, ' '));
  EXPECT_EQ(big.status, 413u);
}

// The series of the registry as "name label=value ...", with their counts.
std::map<std::string, std::uint64_t> series(const metrics::Registry& reg) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& smp : reg.snapshot()) {
    std::string key = smp.name;
    // Labels are appended in snapshot order, giving keys such as "vexilo.request.start
    // path=Some("/healthz")". The expected strings in the tests depend on that order.
    for (const auto& l : smp.labels) key += " " + l.key + "=" + l.value;
    // For a histogram this is the number of samples, not their sum.
    out[key] = smp.kind == metrics::Kind::Histogram ? smp.count : smp.counter;
  }
  return out;
}

TEST_F(Middleware, MetricsLabelThePatternAndStatus) {
  auto reg = std::make_shared<metrics::Registry>();
  // The recorder is global to the process. It must be set before the first request and taken out
  // again before the test ends, or later tests would record into this registry.
  metrics::set_recorder(reg);
  get(port(), "/healthz");
  get(port(), "/nothing/here");
  get(port(), "/original/a.png");
  get(port(), "/original/b.png");
  send(port(), verb::post, "/internal/purge");
  get(port(), "/healthz", {{"X-Request-Deadline", "12x"}});
  get(port(), "/slow", {{"X-Request-Deadline", in_ns(50ms)}});
  // A completion is recorded once the response has been written, which may be just after
  // the client has read it.
  auto completions = [&] {
    // Adds up the completions over all paths and statuses. The space after the name in the prefix
    // keeps out longer names that begin the same way.
    std::uint64_t n = 0;
    for (const auto& [k, v] : series(*reg))
      if (k.rfind("vexilo.request.complete ", 0) == 0) n += v;
    return n;
  };
  // Seven requests were sent above. The loop waits for their completions for 2 s at most (200
  // times 10 ms), and the checks below then report what is lacking.
  for (int i = 0; i < 200 && completions() < 7; ++i) std::this_thread::sleep_for(10ms);
  metrics::set_recorder(nullptr);

  auto s = series(*reg);
  const std::string hz = R"(path=Some("/healthz"))";
  // The start series has no status label, so the good request and the one refused for its deadline
  // fall together here and part only on completion.
  EXPECT_EQ(s["vexilo.request.start " + hz], 2u);
  EXPECT_EQ(s["vexilo.request.complete " + hz + " status=200 OK"], 1u);
  EXPECT_EQ(s["vexilo.request.timings " + hz + " status=200 OK"], 1u);
  EXPECT_EQ(s["vexilo.request.complete " + hz + " status=400 Bad Request"], 1u);
  // An unmatched path is recorded as None, not by its text, so arbitrary URLs cannot create new
  // series.
  EXPECT_EQ(s["vexilo.request.complete path=None status=404 Not Found"], 1u);
  // Two different file names count as one series, because the label is the route's pattern.
  EXPECT_EQ(s[R"(vexilo.request.complete path=Some("/original/{filename}") status=200 OK)"], 2u);
  EXPECT_EQ(s[R"(vexilo.request.complete path=Some("/internal/purge") status=401 Unauthorized)"], 1u);
  EXPECT_EQ(s[R"(vexilo.request.complete path=Some("/slow") status=408 Request Timeout)"], 1u);
  // The total shows that no request was counted twice or under a label not checked above.
  EXPECT_EQ(completions(), 7u);
}

TEST_F(Middleware, ClientGoneMidBodyIsCountedOnce) {
  auto reg = std::make_shared<metrics::Registry>();
  metrics::set_recorder(reg);
  {
    RawClient c(port());
    c.write("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the first bytes makes sure the response has begun. The client then leaves while
    // most of the 400 ms body is still to come.
    EXPECT_NE(c.read_some().find("200 OK"), std::string::npos);
  }  // gone before the body's end
  const std::string key = R"(vexilo.request.complete path=Some("/stream") status=200 OK)";
  // The lookup on the returned map inserts a zero for a missing key, so a series not yet recorded
  // simply reads as 0.
  for (int i = 0; i < 200 && series(*reg)[key] == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // the rest of the body would have been sent by now
  metrics::set_recorder(nullptr);
  auto s = series(*reg);
  EXPECT_EQ(s[key], 1u);
  // An interrupted request must not turn up a second time as one without a status.
  EXPECT_EQ(s[R"(vexilo.request.complete path=Some("/stream"))"], 0u);
}

TEST(StatusLabel, StandardAndUnknown) {
  EXPECT_EQ(status_label(200), "200 OK");
  EXPECT_EQ(status_label(404), "404 Not Found");
  // 299 has no registered reason phrase, so the label falls back to a fixed text.
  EXPECT_EQ(status_label(299), "299 <unknown status code>");
}

// The length is only what the head claims. Tests pass one larger than what they send to play a
// client that is not done. Header lines in `extra` must bring their own CRLF, since the last one
// here ends the head.
std::string post_head(std::string_view target, std::size_t length, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

TEST_F(Middleware, BodiesStreamAndUnreadOnesAreDrained) {
  LogCapture logs;
  RawClient c(port());
  // A handler that reads everything: no warning.
  const std::string big(300 * 1024, 'x');
  c.write(post_head("/echo", big.size()) + big);
  EXPECT_EQ(c.read().body, std::to_string(big.size()));
  EXPECT_EQ(logs.count(LogLevel::Warn, "Dropped unclosed payload, draining"), 0u);
  // Refused by the token check with a body that has arrived: the connection takes it in at
  // once, says nothing of it, and still serves the next request.
  c.write(post_head("/internal/purge", big.size()) + big);
  EXPECT_EQ(c.read().status, 401u);
  // Uses the same connection on purpose: any byte left over from the refused body would be taken
  // for the start of this request and spoil it.
  c.write(post_head("/echo", 3) + "abc");
  EXPECT_EQ(c.read().body, "3");
  EXPECT_EQ(logs.count(LogLevel::Warn, "Dropped unclosed payload, draining"), 0u);
  // A body with more to come than has arrived is not waited for: the answer closes the
  // connection.
  RawClient d(port());
  d.write(post_head("/internal/purge", 40'000'000) + "some");
  // 39,999,996 of the announced bytes never come, so an answer arriving at all proves that the
  // server did not wait for them.
  Reply refused = d.read();
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.header("connection"), "close");
  // Chunked bodies stream the same way.
  c.write("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // Three and two data bytes; the chunk sizes and line ends are not part of the body.
  EXPECT_EQ(c.read().body, "5");
}

// A body that has all arrived: one chunk, then its end.
class ArrivedBody : public BodyStream {
 public:
  boost::asio::awaitable<BodyItem> next() override {
    // exchange returns the old value, so the first call falls through to the chunk and later calls
    // report the end.
    if (std::exchange(done_, true)) co_return std::nullopt;
    co_return BodyItem(Bytes::copy_from(std::string_view("hello")));
  }

 private:
  bool done_ = false;
};

TEST_F(Middleware, DrainedPayloadsAreCountedInInfoLines) {
  LogCapture logs;
  // One connection: each body has arrived, and is taken in before the next request is read.
  RawClient c(port());
  for (int i = 0; i < 11; ++i) {
    c.write(post_head("/ignore", 5) + "hello");
    EXPECT_EQ(c.read().body, "ignored");
  }
  EXPECT_EQ(logs.count(LogLevel::Warn, "Dropped unclosed payload, draining"), 0u);
  // Bodies of another kind go to the draining task, which counts them as they end.
  rt::LocalSet set;
  set.block_on([&]() -> boost::asio::awaitable<void> {
    http::Middleware drain = drain_payloads();
    // The handler never takes the body, so it is still in the request when the request is
    // destroyed.
    const Handler ignore = [](Request&) -> boost::asio::awaitable<Response> { co_return Response(Status::ok); };
    for (int i = 0; i < 11; ++i) {
      {
        // The inner scope destroys the request with its unread body before the sleeps below, so
        // that the draining task has something to pick up in its turn.
        auto req = std::make_shared<Request>(RequestHead{}, std::make_unique<ArrivedBody>());
        co_await drain(*req, ignore);
      }
      for (int k = 0; k < 4; ++k) co_await sleep_for(0ms);  // the draining task takes its turn
    }
  }());
  auto drained_count = [&] {
    std::size_t n = 0;
    // One line may cover several drains, so the numbers in the lines are added up instead of
    // counting the lines.
    for (const auto& line : logs.lines(LogLevel::Info)) {
      unsigned k = 0;
      if (std::sscanf(line.c_str(), "Drained %u dropped payloads", &k) == 1) n += k;
    }
    return n;
  };
  // Each drain is counted with a later hand-over (the last one may miss its turn).
  EXPECT_GE(drained_count(), 10u) << ::testing::PrintToString(logs.lines(LogLevel::Info));
  // More than eleven would mean that a body was counted twice.
  EXPECT_LE(drained_count(), 11u);
  // One warning for each body of the second loop; the eleven sent over the connection gave none,
  // as checked above.
  EXPECT_EQ(logs.count(LogLevel::Warn, "Dropped unclosed payload, draining"), 11u);
}

// A request body from a client that stalled: it never ends.
class StalledBody : public BodyStream {
 public:
  explicit StalledBody(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  boost::asio::awaitable<BodyItem> next() override {
    // No clock reaches this time, so the wait ends only by cancellation. as_tuple hands that back
    // as a value instead of throwing, and the body then reads as ended.
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::nullopt;
  }

 private:
  boost::asio::steady_timer timer_;
};

TEST(PayloadDraining, StalledBodiesFillTheDrainsThenTheChannelThenAreDroppedUnread) {
  LogCapture logs;
  rt::LocalSet set;
  set.block_on([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    http::Middleware drain = drain_payloads();
    const Handler ignore = [](Request&) -> boost::asio::awaitable<Response> {
      co_return Response(Status::ok);
    };
    // 257 drains run, 256 bodies wait in the channel, the next 3 are dropped unread.
    for (std::size_t i = 0; i < 2 * kDrainCapacity + 1 + 3; ++i) {
      {
        // The body's timer needs the executor of the running loop, which is why it is fetched
        // inside the coroutine.
        auto req = std::make_shared<Request>(RequestHead{}, std::make_unique<StalledBody>(ex));
        co_await drain(*req, ignore);
      }
      // Without these turns the bodies would pile up in the channel before their drains had
      // started, and it would be full sooner than the counts below expect.
      for (int k = 0; k < 4; ++k) co_await sleep_for(0ms);  // the draining task takes its turn
    }
  }());
  // With a capacity of 256 the loop drops 2 * 256 + 1 + 3 = 516 bodies. Each gives the warning,
  // including the three that find the channel full and add an error.
  EXPECT_EQ(logs.count(LogLevel::Warn, "Dropped unclosed payload, draining"),
            2 * kDrainCapacity + 1 + 3);
  EXPECT_EQ(logs.count(LogLevel::Error, "Failed to send unclosed payload for draining"), 3u);
  EXPECT_TRUE(logs.lines(LogLevel::Info).empty());  // nothing has finished draining
}

TEST_F(Middleware, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  RawClient c(port());
  c.write(post_head("/echo", 4, "Expect: 100-continue\r\n"));
  // Read raw, because read() would take the interim answer for a complete response and its exact
  // bytes could not be compared.
  EXPECT_EQ(c.read_some(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.write("abcd");
  EXPECT_EQ(c.read().body, "4");
  // Refused before reading: no 100, a final answer, and the connection closes.
  RawClient d(port());
  d.write(post_head("/internal/purge", 4, "Expect: 100-continue\r\n"));
  // read() returns the first answer on the connection, so a 100 sent before the refusal would show
  // up here as the status.
  Reply r = d.read();
  EXPECT_EQ(r.status, 401u);
  // The client still owes four bytes, and on an open connection the server could not tell them
  // from the start of a new request.
  EXPECT_EQ(r.header("connection"), "close");
}

TEST(StreamingBody, ChunksTimeoutAndFailure) {
  LiveServer live([] {
    App app;
    auto stream = [](std::chrono::milliseconds wait, std::chrono::milliseconds limit, bool fail) {
      // Captures by copy, because the handler outlives the call that makes it and the parameters
      // would be gone.
      return [=](Request&) -> boost::asio::awaitable<Response> {
        Response r(Status::ok);
        r.body = streaming_body(std::make_unique<SlowSource>(
                                    std::vector<std::string>{"ab", "cd"}, wait, fail),
                                limit);
        co_return r;
      };
    };
    app.routes().resource("/ok").get(stream(1ms, 2s, false));
    // The source waits 2 s per chunk against a limit of 50 ms, so it is cut off before the first
    // chunk.
    app.routes().resource("/stalled").get(stream(2s, 50ms, false));
    app.routes().resource("/fails").get(stream(1ms, 2s, true));
    return app;
  });
  Reply ok = get(live.port(), "/ok");
  EXPECT_EQ(ok.body, "abcd");
  // The length of a streamed body is not known when the head is sent, hence the chunked coding.
  EXPECT_EQ(ok.header("transfer-encoding"), "chunked");
  // A body that ends in an error aborts the response: the client sees a cut-off body.
  EXPECT_THROW(get(live.port(), "/stalled"), boost::system::system_error);
  // Both chunks are sent before the source fails. Only the closing chunk is missing, and that is
  // enough for the client to see the body as incomplete.
  EXPECT_THROW(get(live.port(), "/fails"), boost::system::system_error);
}

TEST(JsonBodies, HashPageKeysAndDetails) {
  PageJson page;
  page.limit = 2;
  page.current = "c";
  page.next = "n";
  HashJson h;
  h.hex = "ab";
  h.aliases = {"x.png", "y.png", "z.png"};
  page.hashes.push_back(h);
  Response r = hash_page_response(page);
  // The keys come out in alphabetical order whatever the order of assignment. The missing details
  // are written as null.
  EXPECT_EQ(*r.text(),
            R"({"msg":"ok","page":{"current":"c","hashes":[{"aliases":["x.png","y.png","z.png"],)"
            R"("details":null,"hex":"ab"}],"limit":2,"next":"n"}})");
  PageJson empty;
  empty.limit = 20;
  // Unlike details, an unset current or next is left out altogether, while an empty list of hashes
  // is still written.
  EXPECT_EQ(empty.to_json().dump(), R"({"hashes":[],"limit":20})");
}

}  // namespace
}  // namespace vex::http
