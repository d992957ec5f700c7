// The object store against a scripted HTTP server on a loopback port: the answers a real S3
// peer does not give on demand (any status, broken bodies, missing headers, slow parts),
// the requests as they reach the wire, and the metrics of each send.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <set>
#include <map>
#include <regex>

#include "core/error.h"
#include "http_client/test_server.h"
#include "metrics/metrics.h"
#include "store/object_store/object_store.h"
#include "support/mem_repo.h"
#include "sync/test_util.h"

namespace vex::store {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run_local;
using Item = Result<Bytes, IoError>;

const MediaType kPng = MediaType::from_static("image/png");
// Only the version digit is pinned, to 4. The first digit of the fourth group, where a UUID keeps
// its variant, may be any hex digit here.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

// Records every histogram sample as (name, "complete" label).
class SendRecorder final : public metrics::Recorder {
 public:
  // Counters and gauges are dropped, because the tests look at histogram samples only.
  void increment_counter(std::string_view, const metrics::Labels&, std::uint64_t) override {}
  void set_gauge(std::string_view, const metrics::Labels&, double) override {}
  void increment_gauge(std::string_view, const metrics::Labels&, double) override {}
  // The measured value is dropped, since timings differ from run to run. A sample without a
  // "complete" label is kept with an empty string, so it still counts in labels_of and shows up as
  // a mismatch against "true" or "false".
  void record_histogram(std::string_view name, const metrics::Labels& labels, double) override {
    std::lock_guard lock(mu_);
    std::string complete;
    for (const auto& l : labels)
      if (l.key == "complete") complete = l.value;
    samples_.emplace_back(std::string(name), complete);
  }
  // Returns a copy made under the lock, so callers can walk the samples while sends go on
  // recording.
  std::vector<std::pair<std::string, std::string>> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  // Keeps the order in which samples were recorded, so a test can compare the whole sequence of
  // labels. It takes no lock itself: samples() locks mu_, and locking a std::mutex twice on one
  // thread is undefined.
  std::vector<std::string> labels_of(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, c] : samples())
      if (n == name) out.push_back(c);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> samples_;
};

// Builds a whole response whose Content-Length always matches the body. Each extra header must
// bring its own "\r\n", because the code adds only the blank line after them. For example,
// reply(404, "Not Found") gives "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n".
std::string reply(unsigned status, std::string_view reason, std::string_view body = {},
                  std::string_view headers = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// Lists the messages from the outermost error down to its root cause, so at(0) is the store's own
// sentence and at(1) is the reason below it.
std::vector<std::string> chain(const ErrorBase& e) {
  std::vector<std::string> out;
  for (const ErrorBase* cur = &e; cur; cur = cur->cause()) out.push_back(cur->message());
  return out;
}

// Holds a server thread until the test lets it go on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool is_open = false;
  void open() {
    {
      std::lock_guard lock(m);
      is_open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    // The predicate covers both a spurious wake-up and an open() that ran before this thread began
    // to wait.
    cv.wait(lock, [&] { return is_open; });
  }
};

// Members are destroyed in reverse order, so the server goes before the script, the mutex and the
// gate that its handler uses. Keep those three declared above it. The handler runs on server
// threads, while the test body drives the store through run_local on its own thread.
struct ObjectStoreFake : ::testing::Test {
  // Declared before the server: opened when a test ends, so no server thread stays held.
  Gate gate;
  std::mutex mu;
  std::function<std::string(const SeenRequest&, int)> script = [](const SeenRequest&, int) {
    return reply(200, "OK");
  };
  // The script is copied under the lock and called after the lock is released. A script may block
  // in gate.wait(); if it ran with mu held, answer() and the handlers of other connections would
  // block with it.
  TestServer server{[this](const SeenRequest& r, int fd) {
    std::function<std::string(const SeenRequest&, int)> s;
    {
      std::lock_guard lock(mu);
      s = script;
    }
    return s(r, fd);
  }};
  std::shared_ptr<testing::MemRepo> repo = testing::MemRepo::make();
  std::shared_ptr<SendRecorder> recorder = std::make_shared<SendRecorder>();

  // The recorder has to be in place before a test sends anything, because the expectations compare
  // complete lists of samples. The destructor takes it out again so that one test's samples do not
  // mix with the next one's.
  ObjectStoreFake() { metrics::set_recorder(recorder); }

  // Saves, then keeps the runtime turning until `parts` part sends have finished: part tasks
  // left running after a failure must not outlive the runtime that drives them.
  StoreResult<Identifier> save_then_settle(const ObjectStore& store, IoStream s, std::size_t parts) {
    return run_local([&]() -> awaitable<StoreResult<Identifier>> {
      StoreResult<Identifier> out = co_await store.save_stream(std::move(s), MediaType::from_static("image/png"));
      // Opened after the save has returned and before the loop. Parts held at the gate can finish
      // only now, and the loop waits for their samples, so opening it later would hang. It also
      // means that a save which waits for held parts cannot return at all.
      gate.open();
      while (recorder->labels_of("vexilo.object-storage.create-upload-part-request").size() < parts) {
        co_await testing::sleep_for(std::chrono::milliseconds(1));
      }
      co_return out;
    }());
  }
  // Opening the gate comes first, before any member is destroyed, so that handlers still waiting
  // in it can run to their end.
  ~ObjectStoreFake() override {
    gate.open();
    metrics::set_recorder(nullptr);
  }

  // Takes effect for requests that reach the handler afterwards; one already being answered goes
  // on with the copy it took. Scripts often capture test locals by reference, so those must live
  // as long as requests can still arrive.
  void answer(std::function<std::string(const SeenRequest&, int)> f) {
    std::lock_guard lock(mu);
    script = std::move(f);
  }

  // The number 15 is the lifetime of a presigned URL and reappears on the wire as
  // X-Amz-Expires=15. An empty endpoint means the scripted server. The store uses the fixture's
  // current repo, so failures set on it later reach the store as well.
  ObjectStore build(std::uint64_t client_timeout = 30, std::string endpoint = {}) {
    auto url = config::Url::parse(endpoint.empty() ? server.url() : endpoint);
    auto setup = run_local(ObjectStore::build(*url, "vexilo", s3::UrlStyle::Path, "us-east-1", "S3RVER", "S3RVER",
                                              std::nullopt, 15, client_timeout, std::nullopt, repo));
    if (!setup.has_value()) ADD_FAILURE() << setup.error().log_form();
    auto client = http_client::build_client();
    return std::move(setup).value().attach_client(*client);
  }
};

// ---- construction

TEST_F(ObjectStoreFake, BuildResumesTheKeyPositionOrRefusesAStoredOne) {
  // Each call puts a new repo into the fixture, so a stored position or a failure from an earlier
  // step does not leak into the next one. An absent value leaves "last-path" unset, which differs
  // from storing zero bytes.
  auto build_from = [&](std::optional<std::vector<std::uint8_t>> stored) {
    repo = testing::MemRepo::make();
    if (stored) EXPECT_TRUE(run_local(repo->set("last-path", Bytes::from_vector(*stored))).has_value());
    auto url = config::Url::parse(server.url());
    return run_local(ObjectStore::build(*url, "vexilo", s3::UrlStyle::Path, "us-east-1", "S3RVER", "S3RVER",
                                        std::nullopt, 15, 30, std::nullopt, repo));
  };
  // Each segment of the position takes two bytes, so three bytes cannot be split into segments and
  // the build is refused instead of starting over at the beginning.
  auto odd = build_from(std::vector<std::uint8_t>{0, 1, 0});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(chain(odd.error()),
            (std::vector<std::string>{"Error in object store", "Failed to generate path", "Invalid segment length"}));
  EXPECT_EQ(Error(StoreError(odd.error())).error_code(), "parse-path-error");
  // A stored value of zero bytes is a valid position and does not give the length error above.
  auto empty = build_from(std::vector<std::uint8_t>{});
  ASSERT_TRUE(empty.has_value());
  // The bytes 0,1 and 0,5 are the segments 1 and 5, high byte first. The next key moves the last
  // segment on by one, which gives 001/006/ before the random name.
  auto resumed = build_from(std::vector<std::uint8_t>{0, 1, 0, 5});
  ASSERT_TRUE(resumed.has_value());
  ObjectStore store = std::move(resumed).value().attach_client(*http_client::build_client());
  auto key = run_local(store.next_file());
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(std::regex_match(*key, std::regex("001/006/" + kUuid))) << *key;
  repo->fail("get", RepoError(RepoError::Canceled{}));
  // Calls build directly, because build_from would replace the repo and lose the failure just set.
  // The position is read during the build, so the repo's error appears here and not at the first
  // save.
  auto unreadable = run_local(ObjectStore::build(*config::Url::parse(server.url()), "vexilo", s3::UrlStyle::Path,
                                                 "r", "a", "s", std::nullopt, 15, 30, std::nullopt, repo));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is<StoreError::Repo>());
}

TEST_F(ObjectStoreFake, PublicUrlsAreThePublicEndpointWithTheIdentifierAsPath) {
  // Only the public endpoint varies. The internal endpoint is still the test server's, so a public
  // URL derived from that one by mistake would show in the comparisons.
  auto with_public = [&](std::optional<std::string> public_endpoint) {
    std::optional<config::Url> pe;
    if (public_endpoint) pe = *config::Url::parse(*public_endpoint);
    auto setup = run_local(ObjectStore::build(*config::Url::parse(server.url()), "vexilo", s3::UrlStyle::Path,
                                              "us-east-1", "a", "s", std::nullopt, 15, 30, pe, repo));
    return std::move(setup).value().attach_client(*http_client::build_client());
  };
  EXPECT_FALSE(with_public(std::nullopt).public_url("000/x").has_value());
  // The endpoint's own path is replaced by the identifier while its query is kept, so
  // /ignored/path goes and ?v=1 stays.
  auto url = with_public("https://cdn.example.com/ignored/path?v=1").public_url("001/042/abc");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->str(), "https://cdn.example.com/001/042/abc?v=1");
  // The port is kept, and the identifier is escaped as a path. An unescaped # would start a
  // fragment and cut the key off after "a b".
  EXPECT_EQ(with_public("http://cdn.example.com:8080").public_url("a b#c")->str(), "http://cdn.example.com:8080/a%20b%23c");
}

// ---- status, kinds, messages and codes

TEST_F(ObjectStoreFake, RejectedStatusesGiveThePinnedErrors) {
  ObjectStore store = build();
  // Only 404 becomes ObjectNotFound; the other statuses are ObjectStore errors. The reason text in
  // the message comes from the status code and not from the peer: 599 arrives with "Whatever" but
  // is reported as <unknown status code>.
  struct Row {
    unsigned status;
    std::string reason;
    std::string message;
    bool not_found;
  } rows[] = {
      {300, "Multiple Choices", "Invalid status: 300 Multiple Choices\n<Error/>", false},
      {403, "Forbidden", "Invalid status: 403 Forbidden\n<Error/>", false},
      {404, "Not Found", "Invalid status: 404 Not Found\n<Error/>", true},
      {416, "Range Not Satisfiable", "Invalid status: 416 Range Not Satisfiable\n<Error/>", false},
      {500, "Internal Server Error", "Invalid status: 500 Internal Server Error\n<Error/>", false},
      {599, "Whatever", "Invalid status: 599 <unknown status code>\n<Error/>", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    answer([&](const SeenRequest&, int) { return reply(r.status, r.reason, "<Error/>"); });
    StoreResult<IoStream> got = run_local(store.to_stream("000/x", std::nullopt, std::nullopt));
    ASSERT_FALSE(got.has_value());
    const StoreError& e = got.error();
    EXPECT_EQ(e.is<StoreError::ObjectNotFound>(), r.not_found);
    EXPECT_EQ(e.is<StoreError::ObjectStore>(), !r.not_found);
    EXPECT_EQ(chain(e), (std::vector<std::string>{
                            r.not_found ? "Requested object is not found" : "Error in object store", r.message}));
    EXPECT_EQ(Error(StoreError(e)).error_code(), r.not_found ? "not-found" : "object-request-error");
    const ObjectError* inner = r.not_found ? &e.get_if<StoreError::ObjectNotFound>()->error
                                           : &e.get_if<StoreError::ObjectStore>()->error;
    // The log form has the bare status and the quoted body, without the reason text that message()
    // adds.
    EXPECT_EQ(inner->log_form(), "Status(" + std::to_string(r.status) + ", \"<Error/>\")");
  }
  // HEAD answers carry no body: nothing after the line break.
  answer([](const SeenRequest&, int) { return reply(403, "Forbidden"); });
  StoreResult<void> health = run_local(store.health_check());
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(chain(health.error()), (std::vector<std::string>{"Error in object store", "Invalid status: 403 Forbidden\n"}));
  // Samples from both ends of the success range. Together with the 300 row above they place the
  // boundary between 299 and 300.
  for (unsigned ok : {200u, 204u, 206u, 299u}) {
    answer([&](const SeenRequest&, int) { return reply(ok, "Fine"); });
    EXPECT_TRUE(run_local(store.health_check()).has_value()) << ok;
    EXPECT_TRUE(run_local(store.remove("000/x")).has_value()) << ok;
  }
}

// A redirect from the bucket endpoint is its status error, never followed: a presigned
// request must not go to whatever host the answer names.
TEST_F(ObjectStoreFake, RedirectsAreStatusErrorsAndNotFollowed) {
  // Answers 200 so that a client which did follow the redirect would report success, and the
  // failure checks below would catch it as well as the connection count.
  TestServer elsewhere([](const SeenRequest&, int) { return reply(200, "OK", "taken"); });
  ObjectStore store = build();
  struct Row {
    unsigned status;
    std::string reason;
  } rows[] = {{301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
              {307, "Temporary Redirect"}, {308, "Permanent Redirect"}};
  // Every code is tried with GET, PUT, DELETE and HEAD, because HTTP clients often treat redirects
  // differently by method and code: 303 usually turns into a GET, while 307 and 308 repeat the
  // method.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    answer([&](const SeenRequest&, int) {
      return reply(r.status, r.reason, "<Moved/>", "Location: " + elsewhere.url("/vexilo/000/x") + "\r\n");
    });
    const std::string message = "Invalid status: " + std::to_string(r.status) + " " + r.reason;
    StoreResult<IoStream> got = run_local(store.to_stream("000/x", std::nullopt, std::nullopt));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<StoreError::ObjectStore>());
    EXPECT_EQ(chain(got.error()), (std::vector<std::string>{"Error in object store", message + "\n<Moved/>"}));
    StoreResult<Identifier> saved = run_local(store.save_bytes(Bytes::from_static("abc"), kPng));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(chain(saved.error()), (std::vector<std::string>{"Error in object store", message + "\n<Moved/>"}));
    StoreResult<void> removed = run_local(store.remove("000/x"));
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().is<StoreError::ObjectStore>());
    StoreResult<void> health = run_local(store.health_check());
    ASSERT_FALSE(health.has_value());
    EXPECT_EQ(chain(health.error()), (std::vector<std::string>{"Error in object store", message + "\n"}));
  }
  // Counts connections and not requests, so even opening a socket to the redirect target would
  // fail the test.
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(ObjectStoreFake, ErrorBodiesAreCappedRedactedAndDecoded) {
  ObjectStore store = build();
  // The echo puts the token and the signature near the front and pads the body past 100 KiB, so
  // one answer tests both redaction and the cap. The separators are &amp; because the query is
  // quoted inside XML, and redaction has to find the values in that form.
  std::string echo = "<Error><Code>SignatureDoesNotMatch</Code><CanonicalRequest>GET /vexilo/000/x "
                     "X-Amz-Credential=S3RVER%2F20240102&amp;X-Amz-Security-Token=live%2Btoken&amp;"
                     "X-Amz-Signature=0123abcd</CanonicalRequest>" +
                     std::string(100 * 1024, 'x') + "</Error>";
  answer([&](const SeenRequest&, int) { return reply(403, "Forbidden", echo, "Content-Type: application/xml\r\n"); });
  StoreResult<IoStream> got = run_local(store.to_stream("000/x", std::nullopt, std::nullopt));
  ASSERT_FALSE(got.has_value());
  std::string text = chain(got.error()).at(1);
  // "live" is the start of the token value and 0123abcd is the signature. The parameter name stays
  // with REDACTED in place of its value, so the message still shows which parameters were sent.
  EXPECT_EQ(text.find("live"), std::string::npos);
  EXPECT_EQ(text.find("0123abcd"), std::string::npos);
  EXPECT_NE(text.find("X-Amz-Security-Token=REDACTED"), std::string::npos);
  // The cap applies to the body text, so the status line is added on top of it in the bound.
  EXPECT_LE(text.size(), std::string("Invalid status: 403 Forbidden\n").size() + s3::kErrorBodyCap);

  // The byte E9 is é in Latin-1. It must arrive as the UTF-8 pair C3 A9, which shows that the
  // charset of the answer's Content-Type is used for decoding.
  answer([](const SeenRequest&, int) {
    return reply(500, "Internal Server Error", "caf\xE9", "Content-Type: text/plain; charset=latin1\r\n");
  });
  got = run_local(store.to_stream("000/x", std::nullopt, std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(chain(got.error()).at(1), "Invalid status: 500 Internal Server Error\ncaf\xC3\xA9");

  // A 404 whose body breaks off is a failed read, not a missing object.
  answer([&](const SeenRequest&, int fd) {
    std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\npartial";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    gate.wait();
    ::shutdown(fd, SHUT_RDWR);
    return std::string();
  });
  // Sending and reading the error body are done as two steps so that the gate can be opened
  // between them. to_stream does both in one call, and its body read would wait for a close that
  // cannot come before the gate opens.
  StoreError broken = run_local([&]() -> awaitable<StoreError> {
    auto sent = co_await store.send(store.get_object_request("000/x", {}, {}).value(), "test");
    gate.open();
    co_return co_await status_error(std::move(sent).value());
  }());
  EXPECT_TRUE(broken.is<StoreError::ObjectStore>());
  EXPECT_EQ(chain(broken).at(1), "Error in request response");
}

// ---- length and removal

TEST_F(ObjectStoreFake, LengthIsAPlainUnsignedDecimal) {
  ObjectStore store = build();
  // A leading plus sign is accepted and the largest 64-bit value still fits. One more than that
  // overflows and counts as invalid, as do a unit suffix, an inner space and a missing header.
  // None of these may quietly become zero or a shortened number.
  struct Row {
    std::string header;
    std::optional<std::uint64_t> len;
  } rows[] = {
      {"Content-Length: 0\r\n", 0},
      {"Content-Length: +5\r\n", 5},
      {"Content-Length: 18446744073709551615\r\n", UINT64_MAX},
      {"Content-Length: 18446744073709551616\r\n", {}},
      {"Content-Length: 5kb\r\n", {}},
      {"Content-Length: 1 2\r\n", {}},
      {"", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.header);
    // The head is written by hand because reply() would add a Content-Length of its own next to
    // the one under test.
    answer([&](const SeenRequest&, int) { return "HTTP/1.1 200 OK\r\n" + r.header + "\r\n"; });
    StoreResult<std::uint64_t> got = run_local(store.len("000/x"));
    if (r.len) {
      ASSERT_TRUE(got.has_value()) << got.error().log_form();
      EXPECT_EQ(*got, *r.len);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(chain(got.error()), (std::vector<std::string>{"Error in object store", "Invalid length"}));
    }
  }
  answer([](const SeenRequest&, int) { return reply(404, "Not Found"); });
  StoreResult<std::uint64_t> missing = run_local(store.len("000/x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<StoreError::ObjectNotFound>());
  // Removing an object that is not there is reported as ObjectNotFound and not treated as already
  // done.
  StoreResult<void> removed = run_local(store.remove("000/x"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().is<StoreError::ObjectNotFound>());
}

// ---- what goes on the wire

TEST_F(ObjectStoreFake, RequestsCarryTheirMethodsPathsHeadersAndRange) {
  // The order of calls fixes the indexes used below: 0 is the PUT, 1 to 4 are the four downloads,
  // 5 is the HEAD for the length, 6 the DELETE and 7 the bucket check.
  ObjectStore store = build();
  StoreResult<Identifier> id = run_local(store.save_bytes(Bytes::from_static("hello"), kPng));
  ASSERT_TRUE(id.has_value()) << id.error().log_form();
  EXPECT_TRUE(std::regex_match(*id, std::regex("000/" + kUuid))) << *id;
  using O = std::optional<std::uint64_t>;
  // The last byte in a Range header is inclusive. Start 100 with length 50 gives 100 + 50 - 1 =
  // 149, and a length of 10 without a start gives 0-9. With neither value the header is still
  // sent, as bytes=0-.
  for (auto [start, len] : {std::pair<O, O>{}, {100, O{}}, {100, 50}, {O{}, 10}}) {
    auto s = run_local(store.to_stream(*id, start, len));
    ASSERT_TRUE(s.has_value());
  }
  StoreResult<std::uint64_t> length = run_local(store.len(*id));
  ASSERT_TRUE(length.has_value());
  // The default script answers with an empty body, and reply() turns that into Content-Length: 0.
  EXPECT_EQ(*length, 0u);
  ASSERT_TRUE(run_local(store.remove(*id)).has_value());
  ASSERT_TRUE(run_local(store.health_check()).has_value());

  std::vector<SeenRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 8u);
  std::string object = "/vexilo/" + *id + "?";
  EXPECT_TRUE(seen[0].head.starts_with("PUT " + object));
  EXPECT_EQ(seen[0].header("content-type"), "image/png");
  EXPECT_EQ(seen[0].header("content-length"), "5");
  EXPECT_EQ(seen[0].body, "hello");
  // Signature Version 4 lists the signed headers in sorted order, joined by semicolons, which are
  // escaped as %3B in the query.
  EXPECT_NE(seen[0].target().find("X-Amz-SignedHeaders=content-length%3Bcontent-type%3Bhost&"), std::string::npos);
  EXPECT_NE(seen[0].target().find("&X-Amz-Expires=15&"), std::string::npos);
  EXPECT_EQ(seen[1].header("range"), "bytes=0-");
  EXPECT_EQ(seen[2].header("range"), "bytes=100-");
  EXPECT_EQ(seen[3].header("range"), "bytes=100-149");
  EXPECT_EQ(seen[4].header("range"), "bytes=0-9");
  EXPECT_TRUE(seen[5].head.starts_with("HEAD " + object));
  EXPECT_TRUE(seen[6].head.starts_with("DELETE " + object));
  EXPECT_TRUE(seen[7].head.starts_with("HEAD /vexilo/?"));
  // The host is a signed header, so a port that is not the default must appear in it exactly as it
  // was signed.
  EXPECT_EQ(seen[7].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(ObjectStoreFake, NothingIsSentForAnEmptyRangeARefusedKeyOrAFailedKey) {
  ObjectStore store = build();
  // A zero length has no Range form: start 10 would end at 10 + 0 - 1 = 9, before it begins. The
  // store answers with a stream that ends at its first read, without asking the peer.
  auto empty = run_local(store.to_stream("000/x", 10, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(run_local((*empty)->next()).has_value());
  // These keys would step out of the bucket's path, be changed by path normalisation or name the
  // bucket itself. They are refused while the request is being built, so nothing is signed for
  // them.
  for (Identifier bad : {"../other-bucket/x", "/000/x", "000/./x", ""}) {
    auto s = run_local(store.to_stream(bad, std::nullopt, std::nullopt));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(chain(s.error()).at(1), "Failed to generate request");
    EXPECT_FALSE(run_local(store.remove(bad)).has_value());
  }
  // The new position is stored before the object is sent. If that write fails, the save must stop
  // there, since an upload without a stored position could see its position handed out again after
  // a restart.
  repo->fail("set", RepoError(RepoError::Canceled{}));
  StoreResult<Identifier> saved = run_local(store.save_bytes(Bytes::from_static("x"), kPng));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is<StoreError::Repo>());
  EXPECT_TRUE(server.requests().empty());
  // The failed position is skipped, never handed out again.
  repo->clear_failure("set");
  // The first position of a new repo is 000, as the wire test shows. It was used up by the failed
  // save, so this one gets the next, 001/000.
  saved = run_local(store.save_bytes(Bytes::from_static("x"), kPng));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->starts_with("001/000/")) << *saved;
}

// ---- download stream and metrics

TEST_F(ObjectStoreFake, DownloadStreamsPiecesThenOneIoErrorWhenTheBodyBreaks) {
  // The gate opens after to_stream has returned, so the head is accepted first and the break falls
  // inside the body. Of the promised 100 bytes 40 arrive; they must reach the reader before the
  // error does.
  ObjectStore store = build();
  answer([&](const SeenRequest&, int fd) {
    std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a');
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    gate.wait();
    ::shutdown(fd, SHUT_RDWR);
    return std::string();
  });
  std::string bytes;
  std::vector<IoError> errors;
  run_local([&]() -> awaitable<void> {
    auto got = co_await store.to_stream("000/x", 0, 100);
    gate.open();
    // Plain ASSERT macros use a bare return, which a coroutine does not allow.
    CO_ASSERT_TRUE(got.has_value());
    // The loop goes on after an error until the stream reports its end. A stream that repeated the
    // error would fail the size check below or not end at all.
    while (auto item = co_await (*got)->next()) {
      if (item->has_value()) bytes += item->value().view();
      else errors.push_back(item->error());
    }
  }());
  EXPECT_EQ(bytes, std::string(40, 'a'));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind(), IoErrorKind::Other);
  EXPECT_FALSE(errors[0].message().empty());
}

TEST_F(ObjectStoreFake, MetricsAreRecordedOnceWithTheCompleteLabel) {
  ObjectStore store = build();
  // The body is 300 KiB so that it does not arrive as a single piece; otherwise reading one piece
  // could already be the whole download. The braces around each case matter, since the stream's
  // sample is expected after the stream has been dropped.
  answer([](const SeenRequest&, int) { return reply(200, "OK", std::string(300 * 1024, 'z')); });
  // Read to the end, then dropped: true.
  {
    auto s = run_local(store.to_stream("000/x", std::nullopt, std::nullopt));
    ASSERT_TRUE(s.has_value());
    run_local([&]() -> awaitable<void> {
      while (co_await (*s)->next()) {
      }
    }());
  }
  // Dropped after its first piece: false.
  {
    auto s = run_local(store.to_stream("000/x", std::nullopt, std::nullopt));
    ASSERT_TRUE(s.has_value());
    run_local([&]() -> awaitable<void> { (void)co_await (*s)->next(); }());
  }
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.get-object-request.stream"),
            (std::vector<std::string>{"true", "false"}));
  // A missing object: the send is recorded, no stream is.
  answer([](const SeenRequest&, int) { return reply(404, "Not Found"); });
  EXPECT_FALSE(run_local(store.to_stream("000/x", std::nullopt, std::nullopt)).has_value());
  // Three sends, two answered 200 and one 404. For the send itself, "complete" means that it came
  // to an outcome, whatever the status or the later fate of the stream.
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.get-object-request"),
            (std::vector<std::string>{"true", "true", "true"}));
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.get-object-request.stream").size(), 2u);
  // A send that fails is complete too.
  ObjectStore unreachable = build(30, "http://127.0.0.1:1/");
  StoreResult<void> h = run_local(unreachable.health_check());
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(chain(h.error()).at(1), "Error making request");
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.head-bucket-request"), (std::vector<std::string>{"true"}));
  EXPECT_FALSE(run_local(store.save_bytes(Bytes::from_static("a"), kPng)).has_value());  // still answered 404
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.put-object-request"), (std::vector<std::string>{"true"}));
}

TEST_F(ObjectStoreFake, TheTimeLimitEndsASendWithoutAnswer) {
  // The answer is held back until after health_check has returned, so the time limit is the only
  // thing that can end the send. The sample is still labelled "true", because a timeout is an
  // outcome as well.
  answer([&](const SeenRequest&, int) {
    gate.wait();
    return reply(200, "OK");
  });
  ObjectStore store = build(1);
  StoreResult<void> h = run_local(store.health_check());
  gate.open();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(chain(h.error()).at(1), "Error making request");
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.head-bucket-request"), (std::vector<std::string>{"true"}));
}


// ---- streamed saves and multipart uploads

// A body of `n` bytes in pieces of `piece` bytes, optionally failing after `fail_after`.
struct Body final : rivlet::Stream<Item> {
  Body(std::uint64_t n, std::size_t piece, std::optional<std::uint64_t> fail_after = {})
      : left(n), piece(piece), fail_after(fail_after) {}
  awaitable<std::optional<Item>> next() override {
    if (fail_after && sent >= *fail_after) {
      fail_after.reset();
      left = 0;
      co_return Item(Err(IoError::other("reader broke")));
    }
    if (left == 0) co_return std::nullopt;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    std::string bytes(k, '\0');
    // Each byte depends on its place in the whole body and not in its piece: position 9 holds 279
    // % 253 = 26 however the body is cut. The pattern repeats every 253 bytes, which no
    // power-of-two piece size lines up with, so moved or repeated blocks change the digest.
    for (std::size_t i = 0; i < k; ++i) bytes[i] = static_cast<char>((sent + i) * 31 % 253);
    sent += k;
    left -= k;
    co_return Item(Bytes::from_string(std::move(bytes)));
  }
  std::uint64_t left;
  std::size_t piece;
  std::optional<std::uint64_t> fail_after;
  std::uint64_t sent = 0;
};

IoStream body(std::uint64_t n, std::size_t piece = 4096, std::optional<std::uint64_t> fail_after = {}) {
  return std::make_unique<Body>(n, piece, fail_after);
}

// Returns the value as sent, still percent-encoded, or an empty string when the name is absent.
// Looking for ?name= or &name= keeps a longer parameter that ends in the same letters from
// matching, and both forms have the same length, so one offset serves. For the last parameter find
// gives npos, and substr stops at the end.
std::string query_value(const SeenRequest& r, std::string_view name) {
  std::string t = r.target();
  std::string key = "?" + std::string(name) + "=";
  auto at = t.find(key);
  if (at == std::string::npos) at = t.find("&" + std::string(name) + "=");
  if (at == std::string::npos) return {};
  at += key.size();
  return t.substr(at, t.find('&', at) - at);
}

// The order of the tests matters: creating and completing an upload are both POST, so ?uploads=1
// is checked first and any other POST counts as "complete". A PUT without a part number or a
// DELETE without an upload id falls through to the bare method name.
std::string kind_of(const SeenRequest& r) {
  std::string method = r.head.substr(0, r.head.find(' '));
  if (method == "POST" && r.target().find("?uploads=1&") != std::string::npos) return "create";
  if (method == "PUT" && r.target().find("partNumber=") != std::string::npos) return "part " + query_value(r, "partNumber");
  if (method == "POST") return "complete";
  if (method == "DELETE" && r.target().find("uploadId=") != std::string::npos) return "abort";
  return method;
}

// The upload id contains a slash, a plus and an equals sign on purpose, so a part URL that fails
// to escape any of them is noticed.
const std::string kCreated =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/"
    "2006-03-01/\"><Bucket>vexilo</Bucket><Key>k</Key><UploadId>up/1+=</UploadId></InitiateMultipartUploadResult>";

// A bucket that takes every multipart step; `part` may answer a part itself.
std::function<std::string(const SeenRequest&, int)> multipart_peer(
    std::function<std::optional<std::string>(int part, const SeenRequest&)> part = {},
    std::string complete = reply(200, "OK", "<CompleteMultipartUploadResult/>"),
    std::string abort = reply(204, "No Content")) {
  return [=](const SeenRequest& r, int fd) -> std::string {
    std::string k = kind_of(r);
    if (k == "create") return reply(200, "OK", kCreated, "Content-Type: application/xml\r\n");
    if (k.starts_with("part ")) {
      int n = std::stoi(k.substr(5));
      if (part)
        if (auto answer = part(n, r)) return *answer;
      return reply(200, "OK", "", "ETag: \"etag" + std::to_string(n) + "\"\r\n");
    }
    if (k == "complete") return complete;
    if (k == "abort") {
      if (abort.empty()) ::shutdown(fd, SHUT_RDWR);
      return abort;
    }
    return reply(200, "OK");
  };
}

std::vector<std::string> kinds(const std::vector<SeenRequest>& seen) {
  std::vector<std::string> out;
  for (const SeenRequest& r : seen) out.push_back(kind_of(r));
  return out;
}

// One byte below CHUNK_SIZE is the longest body that still goes out as a single PUT. Its length is
// known by then, so it is sent as Content-Length and without chunked transfer encoding.
TEST_F(ObjectStoreFake, ABodyBelowTheChunkSizeIsOnePut) {
  ObjectStore store = build();
  StoreResult<Identifier> id = run_local(store.save_stream(body(CHUNK_SIZE - 1), kPng));
  ASSERT_TRUE(id.has_value()) << id.error().log_form();
  std::vector<SeenRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("PUT /vexilo/" + *id + "?"));
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(CHUNK_SIZE - 1));
  EXPECT_EQ(seen[0].header("transfer-encoding"), "");
  // The metric name begins with vexilo.object-store here, while save_bytes records its PUT under
  // vexilo.object-storage. The two names are separate series, so keep the difference when changing
  // either path.
  EXPECT_EQ(recorder->labels_of("vexilo.object-store.put-object-request"), (std::vector<std::string>{"true"}));
  // An empty body too, and a reader.
  id = run_local(store.save_stream(body(0), kPng));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(server.requests().back().header("content-length"), "0");
  // A stream that fails before the chunk size makes no key and sends nothing.
  auto calls = repo->calls("set");
  StoreResult<Identifier> failed = run_local(store.save_stream(body(CHUNK_SIZE, 4096, 5 << 20), kPng));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(chain(failed.error()), (std::vector<std::string>{"Error in object store", "IO Error", "reader broke"}));
  EXPECT_EQ(repo->calls("set"), calls);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A body of exactly CHUNK_SIZE already takes the multipart path. It gives two parts, a full one
// and an empty one, because the store does not know that the body has ended when it closes the
// first part.
TEST_F(ObjectStoreFake, MultipartRequestsOnTheWire) {
  answer(multipart_peer());
  ObjectStore store = build();
  StoreResult<Identifier> id = run_local(store.save_stream(body(CHUNK_SIZE), kPng));
  ASSERT_TRUE(id.has_value()) << id.error().log_form();
  std::vector<SeenRequest> seen = server.requests();
  std::vector<std::string> k = kinds(seen);
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0], "create");
  // Parts are sent side by side and may arrive in either order, so they are compared as a set.
  // Only the create request in front and the completion at the end have a fixed place.
  EXPECT_EQ(std::set<std::string>(k.begin() + 1, k.begin() + 3), (std::set<std::string>{"part 1", "part 2"}));
  EXPECT_EQ(k[3], "complete");
  EXPECT_EQ(seen[0].header("content-type"), "image/png");
  EXPECT_TRUE(seen[0].head.starts_with("POST /vexilo/" + *id + "?uploads=1&"));
  for (int i = 1; i <= 2; ++i) {
    const SeenRequest& part = kinds(seen)[1] == "part " + std::to_string(i) ? seen[1] : seen[2];
    EXPECT_EQ(query_value(part, "uploadId"), "up%2F1%2B%3D");
    EXPECT_EQ(part.header("content-type"), "application/octet-stream");
    EXPECT_EQ(part.body.size(), i == 1 ? CHUNK_SIZE : 0u);
    EXPECT_EQ(part.header("content-length"), std::to_string(part.body.size()));
    // The signed headers leave in name order.
    std::size_t l = part.head.find("\r\ncontent-length:"), m = part.head.find("\r\ncontent-md5:"),
                t = part.head.find("\r\ncontent-type:");
    EXPECT_TRUE(l < m && m < t) << part.head;
    // The digest, checked by Python's hashlib over the bytes that arrived.
    std::string file = ::testing::TempDir() + "/part-" + std::to_string(i);
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // Python opens the file.
    std::ofstream(file, std::ios::binary) << part.body;
    std::string cmd = "/usr/bin/python3 -c \"import base64,hashlib,sys; "
                      "print(base64.b64encode(hashlib.md5(open(sys.argv[1],'rb').read()).digest()).decode())\" " + file;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    // print ends its output with a newline and fgets keeps it, so one is added to the header
    // before comparing.
    EXPECT_EQ(part.header("content-md5") + "\n", buf);
  }
  EXPECT_EQ(seen[3].header("content-type"), "application/octet-stream");
  // The parts must be listed by ascending number whatever order their answers came in, each with
  // the ETag its own answer carried. The quotation marks belong to the ETag and are escaped for
  // XML.
  EXPECT_EQ(seen[3].body,
            "<CompleteMultipartUpload><Part><ETag>&quot;etag1&quot;</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><ETag>&quot;etag2&quot;</ETag><PartNumber>2</PartNumber></Part></CompleteMultipartUpload>");
  EXPECT_EQ(seen[3].header("content-length"), std::to_string(seen[3].body.size()));
  EXPECT_EQ(recorder->labels_of("vexilo.object-store.create-multipart-request"), (std::vector<std::string>{"true"}));
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.create-upload-part-request").size(), 2u);
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.complete-multipart-request"), (std::vector<std::string>{"true"}));
}

TEST_F(ObjectStoreFake, PartsFollowTheChunksOfTheBody) {
  answer(multipart_peer());
  ObjectStore store = build();
  // A part closes once it holds at least CHUNK_SIZE bytes, and incoming pieces are not split. A
  // single 20 MiB piece is therefore one 20 MiB part. In the last row the first piece is already
  // larger than a chunk and goes out whole, which leaves CHUNK_SIZE + 64 KiB less that piece, or 1
  // byte.
  struct Row {
    std::uint64_t length;
    std::size_t piece;
    std::vector<std::uint64_t> parts;
  } rows[] = {
      {CHUNK_SIZE, 4096, {CHUNK_SIZE, 0}},
      {CHUNK_SIZE + 1, 4096, {CHUNK_SIZE, 1}},
      {3 * CHUNK_SIZE, 4096, {CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE, 0}},
      {20 << 20, 20 << 20, {20 << 20, 0}},
      {CHUNK_SIZE + (64 << 10), CHUNK_SIZE - 1 + (64 << 10), {CHUNK_SIZE - 1 + (64 << 10), 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    std::size_t before = server.requests().size();
    StoreResult<Identifier> id = run_local(store.save_stream(body(r.length, r.piece), kPng));
    ASSERT_TRUE(id.has_value()) << id.error().log_form();
    std::vector<SeenRequest> seen = server.requests();
    // Keyed by part number, so the sizes come out in part order even when the requests arrived in
    // another. `before` skips the requests of earlier rows, since the server keeps them all.
    std::map<int, std::uint64_t> sizes;
    for (std::size_t i = before; i < seen.size(); ++i) {
      std::string k = kind_of(seen[i]);
      if (k.starts_with("part ")) sizes[std::stoi(k.substr(5))] = seen[i].body.size();
    }
    std::vector<std::uint64_t> got;
    for (auto& [n, size] : sizes) got.push_back(size);
    EXPECT_EQ(got, r.parts);
    EXPECT_EQ(kind_of(seen.back()), "complete");
  }
}

TEST_F(ObjectStoreFake, TheLowestFailedPartIsReportedAfterTheOnesBeforeItAndOneAbortFollows) {
  // Part 1 is held until part 2 has been answered 500.
  std::atomic<bool> second_failed{false};
  // Part 2 opens the gate while its 500 is still being prepared, and only then can part 1 be
  // answered. The save must take in part 1's success before it reports part 2's error. The body
  // makes three parts, which is the count given to save_then_settle.
  answer(multipart_peer([&](int n, const SeenRequest&) -> std::optional<std::string> {
    if (n == 2) {
      second_failed = true;
      gate.open();
      return reply(500, "Internal Server Error", "part two broke");
    }
    if (n == 1) gate.wait();
    return std::nullopt;
  }));
  ObjectStore store = build();
  StoreResult<Identifier> id = save_then_settle(store, body(2 * CHUNK_SIZE + 10, 1 << 20), 3);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(second_failed);
  EXPECT_EQ(chain(id.error()),
            (std::vector<std::string>{"Error in object store", "Invalid status: 500 Internal Server Error\npart two broke"}));
  std::vector<std::string> k = kinds(server.requests());
  EXPECT_EQ(std::count(k.begin(), k.end(), "abort"), 1);
  EXPECT_EQ(std::count(k.begin(), k.end(), "complete"), 0);
  // The abort must be the last request: a part that reached the bucket after it could leave stored
  // data behind for an upload that has been given up.
  EXPECT_EQ(k.back(), "abort");
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.abort-multipart-request"), (std::vector<std::string>{"true"}));
}

TEST_F(ObjectStoreFake, AReadErrorAbortsAtOnceWithoutWaitingForRunningParts) {
  std::atomic<int> parts_waiting{0};
  // The gate is opened by save_then_settle only after the save has returned. If the save waited
  // for its running parts before aborting, neither side could go on and the test would hang.
  answer([&, peer = multipart_peer([&](int, const SeenRequest&) -> std::optional<std::string> {
            ++parts_waiting;
            gate.wait();  // held until the save has returned
            return std::nullopt;
          })](const SeenRequest& r, int fd) { return peer(r, fd); });
  ObjectStore store = build();
  // The reader fails after two full chunks and a little more. Two parts are running by then, and
  // the bytes collected for a third are dropped without being sent, so the count to settle is 2.
  StoreResult<Identifier> id = save_then_settle(store, body(3 * CHUNK_SIZE, 1 << 20, 2 * CHUNK_SIZE + 5), 2);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(chain(id.error()), (std::vector<std::string>{"Error in object store", "IO Error", "reader broke"}));
  std::vector<std::string> k = kinds(server.requests());
  EXPECT_EQ(std::count(k.begin(), k.end(), "abort"), 1);
  EXPECT_EQ(std::count(k.begin(), k.end(), "complete"), 0);
}

TEST_F(ObjectStoreFake, CreateAnswersWithoutAnUploadIdOrWithAnErrorStartNoPartAndNoAbort) {
  ObjectStore store = build();
  // The expected chain may be shorter than the real one, because deeper parser messages are not
  // pinned. The real chain is cut to the expected length; one that is too short still fails the
  // comparison.
  struct Row {
    std::string create;
    std::vector<std::string> chain;
  } rows[] = {
      {reply(200, "OK", ""), {"Error in object store", "Failed to parse xml"}},
      {reply(200, "OK", "<InitiateMultipartUploadResult><Key>k</Key></InitiateMultipartUploadResult>"),
       {"Error in object store", "Failed to parse xml", "missing field `UploadId`"}},
      {reply(404, "Not Found", "no bucket"), {"Requested object is not found", "Invalid status: 404 Not Found\nno bucket"}},
      {reply(500, "Internal Server Error"), {"Error in object store", "Invalid status: 500 Internal Server Error\n"}},
  };
  for (const Row& r : rows) {
    answer([&](const SeenRequest&, int) { return r.create; });
    auto before = server.requests().size();
    StoreResult<Identifier> id = run_local(store.save_stream(body(CHUNK_SIZE + 1, 1 << 20), kPng));
    ASSERT_FALSE(id.has_value());
    std::vector<std::string> got = chain(id.error());
    got.resize(std::min(got.size(), r.chain.size()));
    EXPECT_EQ(got, r.chain);
    // Exactly one more request, the create itself. Without an upload id there is nothing that a
    // part or an abort could refer to.
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST_F(ObjectStoreFake, CompletionAndAbortOutcomes) {
  // Any 2xx completes the upload, and its body is not examined, even when it contains an Error
  // element. When completion fails, an abort answered with an error status leaves the completion's
  // error in place.
  struct Row {
    std::string complete, abort;
    bool ok, not_found;
    std::string second;
  } rows[] = {
      {reply(200, "OK", "<Error>ignored</Error>"), "", true, false, ""},
      {reply(204, "No Content"), "", true, false, ""},
      {reply(404, "Not Found"), reply(500, "Internal Server Error"), false, true, "Invalid status: 404 Not Found\n"},
      {reply(500, "Internal Server Error"), reply(403, "Forbidden"), false, false,
       "Invalid status: 500 Internal Server Error\n"},
      // An abort that gets no answer: its own error replaces the completion's.
      {reply(500, "Internal Server Error"), "", false, false, "Error making request"},
  };
  ObjectStore store = build();
  for (const Row& r : rows) {
    answer(multipart_peer({}, r.complete, r.abort));
    StoreResult<Identifier> id = run_local(store.save_stream(body(CHUNK_SIZE), kPng));
    EXPECT_EQ(id.has_value(), r.ok) << r.complete;
    if (!r.ok) {
      EXPECT_EQ(id.error().is<StoreError::ObjectNotFound>(), r.not_found);
      EXPECT_EQ(chain(id.error()).at(1), r.second);
    }
  }
  // One abort for each of the three failed rows, including the one that got no answer, and none
  // for the two that succeeded.
  EXPECT_EQ(recorder->labels_of("vexilo.object-storage.abort-multipart-request").size(), 3u);
}

TEST_F(ObjectStoreFake, PartsInFlightAreBounded) {
  std::mutex m;
  int in_flight = 0, most = 0;
  // The gate opens only when kPartsInFlight parts are held at once, so a store that sends fewer
  // side by side would hang here, and one that sends more can push `most` above the limit. The
  // upload has 8 parts, so the constant must not be larger than that.
  answer(multipart_peer([&](int, const SeenRequest&) -> std::optional<std::string> {
    {
      std::lock_guard lock(m);
      most = std::max(most, ++in_flight);
      if (in_flight == static_cast<int>(kPartsInFlight)) gate.open();
    }
    gate.wait();
    // The count goes down before the answer is returned. The client cannot start a replacement
    // until it has that answer, so a finished part and its successor are not counted together. The
    // first lock is released before the wait, otherwise no other part could be counted.
    std::lock_guard lock(m);
    --in_flight;
    return std::nullopt;
  }));
  ObjectStore store = build();
  StoreResult<Identifier> id = run_local(store.save_stream(body(7 * CHUNK_SIZE + 1, 1 << 20), kPng));
  ASSERT_TRUE(id.has_value()) << id.error().log_form();
  EXPECT_EQ(most, static_cast<int>(kPartsInFlight));
  std::vector<std::string> k = kinds(server.requests());
  EXPECT_EQ(std::count_if(k.begin(), k.end(), [](const std::string& s) { return s.starts_with("part "); }), 8);
  EXPECT_NE(server.requests().back().body.find("<PartNumber>8</PartNumber></Part></CompleteMultipartUpload>"),
            std::string::npos);
}

TEST_F(ObjectStoreFake, PartAnswersWithoutAUsableEtagFail) {
  // Three unusable answers: no ETag at all, one with bytes outside ASCII and one with a control
  // character. The value has to be repeated in the completion request, so the save fails instead
  // of completing with a missing or altered tag.
  for (std::string etag : {std::string(), std::string("ETag: \"caf\xC3\xA9\"\r\n"), std::string("ETag: \"a\x01\"\r\n")}) {
    answer(multipart_peer([&](int, const SeenRequest&) -> std::optional<std::string> { return reply(200, "OK", "", etag); }));
    ObjectStore store = build();
    StoreResult<Identifier> id = run_local(store.save_stream(body(CHUNK_SIZE), kPng));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(chain(id.error()), (std::vector<std::string>{"Error in object store", "Invalid etag response"}));
  }
}

}  // namespace
}  // namespace vex::store
