// Processed images end to end: the service's run sequence on its defaults (glisk repository
// and file store in temporary folders, a free loopback port), files uploaded through POST
// /image, then variants asked for with curl through GET, HEAD, the details route and the
// background route. Every magick run of the service goes through a wrapper on its PATH that
// writes the arguments to a log, so a test sees how many conversions ran; the queue pushes
// are read from the Prometheus endpoint. nginx on loopback is the origin of proxied media.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "repo/postgres/pg_test_db.h"
#include "support/media/media_fixtures.h"
#include "support/nginx.h"
#include "upload_service.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;
using test_media::quote;
using test_media::shell;

// The max-age of 604800 seconds is 7 days. The header is compared as one whole string, so a change
// in the order or spacing of its directives fails every check made through expect_cached.
constexpr const char* kCache = "public, max-age=604800, immutable";

// What curl saw with -i: status, headers (names in lower case) and body.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // Look names up in lower case, since parse_reply stores them that way. An absent header reads as
  // "", so comparing with "" also passes when the header was not sent; has() tells absent from
  // empty.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// Takes the output of curl run with -i or -I, where the headers come before the body, and splits
// it at the first empty line. With no empty line the whole text counts as head and the body stays
// "".
Reply parse_reply(const Answer& a) {
  Reply r;
  r.status = a.status;
  std::size_t end = a.body.find("\r\n\r\n");
  std::string head = a.body.substr(0, end);
  r.body = end == std::string::npos ? "" : a.body.substr(end + 4);
  // `at` sits on the line break that ends the previous line, so starting at the first break skips
  // the status line. With "HTTP/1.1 200 OK\r\nA: b" it starts at 15, the first header is read from
  // 17, and a missing next break makes that the last one.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // std::tolower is undefined for negative values, which a plain char can hold, so each
      // character goes through unsigned char first.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only the spaces after the colon are dropped. A header sent twice keeps its last value,
      // because the map holds one entry a name.
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  return r;
}

// A folder with a `magick` that logs its arguments, one run a line, then runs the real one.
class MagickLog {
 public:
  // The real tool is looked up on the test's own PATH, and the wrapper runs it by that path rather
  // than by name. By name it would find itself again, since its folder comes first in the
  // service's PATH.
  MagickLog() : dir_("vex-magick-log") {
    auto real = shell("command -v magick");
    std::string path = real.out.substr(0, real.out.find('\n'));
    EXPECT_FALSE(path.empty()) << "no magick on PATH";
    log_ = dir_.path() / "runs.log";
    std::ofstream{log_};
    const fs::path wrapper = dir_.path() / "magick";
    // "$*" joins the arguments with spaces into one log line, while "$@" hands them on unchanged
    // as separate arguments. `exec` replaces the shell, so the service gets the real tool's
    // streams and exit status. The temporary stream closes at the end of this statement, so the
    // script is complete on disk before anything runs it.
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << quote(log_.string()) << "\nexec "
                           << quote(path) << " \"$@\"\n";
    // Without the execute bit the PATH search would pass over this file to the real magick, and no
    // run would be logged.
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  // The folder goes in front of the inherited PATH so that the wrapper wins; the rest stays for
  // the service's other tools.
  std::string search_path() const { return dir_.path().string() + ":" + std::getenv("PATH"); }
  // The conversions of a processing chain that ran (every chain these tests use samples).
  int conversions() const {
    // The log is read afresh on each call and never reset, so the result is the total since
    // construction. Tests that share a service compare it with a count taken beforehand.
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(" -sample ") != std::string::npos) ++n;
    return n;
  }

 private:
  test_media::TempFolder dir_;
  fs::path log_;
};

// Returns the alias of the first uploaded file. On failure it records a test failure and returns
// "", because ASSERT macros cannot be used in a function that returns a value; the caller goes on
// running with an empty alias.
std::string upload(const Service& s, const std::string& fixture) {
  Answer a = s.upload(fixture);
  // With exceptions turned off, a body that is no JSON gives a discarded value, so a bad answer
  // ends in the failure message below instead of a thrown exception.
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 201 || j.is_discarded() || !j.contains("files") || j["files"].empty()) {
    ADD_FAILURE() << "upload failed: " << a.status << " " << a.body;
    return "";
  }
  return j["files"][0]["file"].get<std::string>();
}

// One service with the logging magick, storing under `root` (its own folders by default),
// and metrics on a port of its own.
struct Served {
  // The metrics port is picked before the service exists because the environment has to name it.
  // `magick` is declared first and so is ready when its search path is read here.
  explicit Served(Env extra = {}, const fs::path& root = {}) : metrics_port(testing::free_port()) {
    Env env = {{"PATH", magick.search_path()},
               {"VEXILO__METRICS__PROMETHEUS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port)}};
    // Files and repository move together under one root, so a second Served on the same root finds
    // the aliases and variants the first one left. ProcessReadOnly depends on this.
    if (!root.empty()) {
      env.push_back({"VEXILO__STORE__PATH", (root / "files").string()});
      env.push_back({"VEXILO__REPO__PATH", (root / "repo").string()});
    }
    for (auto& e : extra) env.push_back(std::move(e));
    service = std::make_unique<Service>(std::move(env));
  }
  // -i is required here: parse_reply needs the header lines in front of the body. `args` is placed
  // on curl's command line as it stands, so values with spaces must come already quoted.
  Reply get(const std::string& path, const std::string& args = "") const {
    return parse_reply(service->curl("-i " + args, path));
  }
  Reply head(const std::string& path, const std::string& args = "") const {
    return parse_reply(service->curl("-I " + args, path));
  }
  // The pushes onto the queue "process" that succeeded, from the Prometheus endpoint.
  int process_pushes() const {
    // Reads the counter from the text of the metrics page. The pattern needs the labels in exactly
    // this order, and no matching line counts as 0, which is the case a test sees before the first
    // push is reported.
    auto r = shell("curl -sS --max-time 30 http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics");
    std::smatch m;
    static const std::regex line(R"(vexilo_queue_push_total\{completed="true",queue="process"\} (\d+))");
    return std::regex_search(r.out, m, line) ? std::stoi(m[1]) : 0;
  }

  // The order of these members matters: they are destroyed in reverse, so the service goes before
  // the folder that holds its magick wrapper and log.
  MagickLog magick;
  unsigned short metrics_port;
  std::unique_ptr<Service> service;
};

// Checks the headers that a variant carries whether it was just generated, read from the store,
// cut to a range or asked for with HEAD. `context` only labels the failure messages.
void expect_cached(const Reply& r, const std::string& type, const std::string& context) {
  EXPECT_EQ(r.header("content-type"), type) << context;
  EXPECT_EQ(r.header("cache-control"), kCache) << context;
  EXPECT_EQ(r.header("accept-ranges"), "bytes") << context;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << context;
  EXPECT_TRUE(std::regex_match(r.header("last-modified"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << context << ": " << r.header("last-modified");
  EXPECT_FALSE(r.has("etag")) << context;
}

// A WebP file is a RIFF container: bytes 0 to 3 are "RIFF", 4 to 7 a size and 8 to 11 "WEBP". The
// length test comes first because compare() throws when its start lies past the end, and it also
// asks for content beyond that 12-byte header.
bool is_webp(const std::string& body) {
  return body.size() > 12 && body.compare(0, 4, "RIFF") == 0 && body.compare(8, 4, "WEBP") == 0;
}

// All tests of this suite share one service and one uploaded png, so conversions, pushes and
// stored variants carry over from test to test. Each test therefore takes counts relative to its
// start and uses thumbnail sizes of its own (32, 40, 24, 16, 20). A new test that reuses a size
// and format would find the variant already stored and miscount.
class ProcessServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both objects are created before the ASSERT, which returns from this function on failure, so
    // the upload below always has a string to fill and the teardown has both to delete.
    served = new Served();
    png = new std::string();
    ASSERT_NE(served->service->port(), 0) << served->service->output();
    *png = upload(*served->service, "png");
  }
  static void TearDownTestSuite() {
    delete served;
    delete png;
    served = nullptr;
    png = nullptr;
  }
  // For example, process("details/process.webp", "thumbnail=24") gives
  // "/image/details/process.webp?src=<alias>&thumbnail=24".
  static std::string process(const std::string& route, const std::string& query) {
    return "/image/" + route + "?src=" + *png + "&" + query;
  }
  static inline Served* served = nullptr;
  static inline std::string* png = nullptr;
};

TEST_F(ProcessServing, AFirstGetGeneratesOnceAndTheNextIsServedFromTheStore) {
  const int before = served->magick.conversions();
  Reply first = served->get(process("process.webp", "thumbnail=32"));
  EXPECT_EQ(first.status, 200u) << first.body;
  expect_cached(first, "image/webp", "generated");
  EXPECT_TRUE(is_webp(first.body));
  EXPECT_EQ(first.header("content-length"), std::to_string(first.body.size()));
  EXPECT_EQ(served->magick.conversions(), before + 1);

  // The same variant again, and with an operation the filters drop: the one stored file, no
  // new run. "jpg" and "jpeg" name one variant too.
  for (const std::string q : {"thumbnail=32", "thumbnail=32&foo=1"}) {
    Reply again = served->get(process("process.webp", q));
    EXPECT_EQ(again.status, 200u) << q;
    expect_cached(again, "image/webp", "stored " + q);
    EXPECT_EQ(again.body, first.body) << q;
    EXPECT_EQ(again.header("content-length"), std::to_string(first.body.size())) << q;
  }
  EXPECT_EQ(served->magick.conversions(), before + 1);
  Reply jpg = served->get(process("process.jpg", "thumbnail=32"));
  Reply jpeg = served->get(process("process.jpeg", "thumbnail=32"));
  EXPECT_EQ(jpg.status, 200u);
  EXPECT_EQ(jpg.header("content-type"), "image/jpeg");
  EXPECT_EQ(jpg.body, jpeg.body);
  // One run for webp and one for jpeg: the second of the two jpeg spellings found the file stored
  // by the first.
  EXPECT_EQ(served->magick.conversions(), before + 2);
}

TEST_F(ProcessServing, RangesOfAGeneratedAndOfAStoredVariant) {
  // The first request of a variant is answered from the generated bytes.
  Reply fresh = served->get(process("process.webp", "thumbnail=40"), "-H 'Range: bytes=0-0'");
  // The variant does not exist yet, so this shows that a range is honoured even on the request
  // that makes it.
  EXPECT_EQ(fresh.status, 206u) << fresh.body;
  expect_cached(fresh, "image/webp", "generated range");
  // The first byte of "RIFF", the start of a WebP file.
  EXPECT_EQ(fresh.body, "R");
  // The full body is fetched only after the ranged request, so as not to store the variant too
  // early. Its size is what the total in the first Content-Range is checked against.
  const std::string whole = served->get(process("process.webp", "thumbnail=40")).body;
  const std::size_t n = whole.size();
  // The cases below cut out bytes 2 to 5 and the last four. The sizes are unsigned, so on a
  // shorter body n - 4 could wrap around to a huge number.
  ASSERT_GT(n, 10u);
  EXPECT_EQ(fresh.header("content-range"), "bytes 0-0/" + std::to_string(n));

  struct Case {
    std::string range;
    unsigned status;
    std::string content_range;
    std::string body;
  };
  const std::string N = std::to_string(n);
  const std::vector<Case> cases = {
      {"bytes=0-0", 206, "bytes 0-0/" + N, whole.substr(0, 1)},
      {"bytes=2-5", 206, "bytes 2-5/" + N, whole.substr(2, 4)},
      {"bytes=-4", 206, "bytes " + std::to_string(n - 4) + "-" + std::to_string(n - 1) + "/" + N, whole.substr(n - 4)},
      {"bytes=" + N + "-", 416, "bytes */" + N, ""},
      {"bytes=0-1,3-4", 416, "", R"({"code":"range-not-satisfiable","msg":"Range header not satisfiable"})"},
      // A unit this service does not know is ignored.
      {"pages=1-2", 200, "", whole},
      {"not a range", 200, "", whole},
  };
  for (const auto& c : cases) {
    Reply r = served->get(process("process.webp", "thumbnail=40"), "-H " + quote("Range: " + c.range));
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // The JSON error is the one answer here without the variant's headers. The 416 with an empty
    // body still carries them, so it is checked too.
    if (c.body.empty() || c.body[0] != '{') {
      expect_cached(r, "image/webp", c.range);
    }
  }
}

TEST_F(ProcessServing, HeadReportsAStoredVariantAndCreatesNothing) {
  const int before = served->magick.conversions();
  // Relies on no earlier test having made size 24. The 404 must come from the lookup alone, which
  // the unchanged conversion count below confirms.
  Reply missing = served->head(process("process.webp", "thumbnail=24"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_FALSE(missing.has("content-type"));
  Reply details = served->get(process("details/process.webp", "thumbnail=24"));
  EXPECT_EQ(details.status, 404u);
  EXPECT_EQ(details.body, R"({"code":"alias-not-found","msg":"Requested a file that doesn't exist"})");
  EXPECT_EQ(served->magick.conversions(), before);

  // This GET creates the variant; the HEAD requests after it have something to report only because
  // of it.
  const std::string whole = served->get(process("process.webp", "thumbnail=24")).body;
  Reply stored = served->head(process("process.webp", "thumbnail=24"));
  EXPECT_EQ(stored.status, 200u);
  expect_cached(stored, "image/webp", "HEAD");
  EXPECT_EQ(stored.header("content-length"), std::to_string(whole.size()));
  Reply ranged = served->head(process("process.webp", "thumbnail=24"), "-H 'Range: bytes=0-0'");
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(ranged.header("content-range"), "bytes 0-0/" + std::to_string(whole.size()));
  // Both ends of a byte range are inclusive, so 0-0 is one byte. For a ranged HEAD the length is
  // that of the range, not of the file.
  EXPECT_EQ(ranged.header("content-length"), "1");
  // The offset equals the file's size, so it points one past the last byte, the smallest start
  // that cannot be satisfied.
  Reply beyond = served->head(process("process.webp", "thumbnail=24"),
                              "-H " + quote("Range: bytes=" + std::to_string(whole.size()) + "-"));
  EXPECT_EQ(beyond.status, 416u);
  expect_cached(beyond, "image/webp", "HEAD 416");
}

TEST_F(ProcessServing, DetailsOfAStoredVariantInTheirKeyOrder) {
  ASSERT_EQ(served->get(process("process.png", "thumbnail=16")).status, 200u);
  Answer a = served->service->curl("", process("details/process.png", "thumbnail=16"));
  EXPECT_EQ(a.status, 200u) << a.body;
  auto j = a.json();
  // The expected order is not alphabetical, so this check needs a.json() to keep the keys as the
  // document lists them; the default nlohmann::json, used in upload() above, sorts them.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "frames", "content_type", "created_at", "format"}));
  EXPECT_EQ(j["width"], 16);
  // The height depends on the shape of the png fixture, so a fixture with other proportions
  // changes this number.
  EXPECT_EQ(j["height"], 12);
  EXPECT_TRUE(j["frames"].is_null());
  EXPECT_EQ(j["content_type"], "image/png");
  EXPECT_EQ(j["format"], "Image");
  // A Range header changes nothing.
  EXPECT_EQ(served->service->curl("-H 'Range: bytes=0-0'", process("details/process.png", "thumbnail=16")).body,
            a.body);
}

TEST_F(ProcessServing, SourcesThatNameNothing) {
  struct Case {
    std::string path;
    bool head;
    unsigned status;
    std::string body;
  };
  const std::string unknown = "src=00000000-0000-4000-8000-000000000000.png&thumbnail=8";
  const std::string invalid_path = R"({"code":"invalid-process-path","msg":"Provided process path is invalid"})";
  // Under the default settings used here a fetch from loopback is refused with 403 (see the
  // outgoing request tests), so the 404 answers below also show that these routes only look the
  // URL up.
  const std::string proxy = "proxy=http://127.0.0.1:9/never.png&thumbnail=8";
  // The same bad source gets different answers by route. For the extension bmp, a GET is refused
  // with 400 even though the alias is unknown too, while a HEAD just reports 404. The background
  // route answers 400 for an unknown alias but 404 for an unknown URL. The value 1e400 is beyond
  // the largest double, about 1.8e308, and is refused like the written-out infinities.
  const std::vector<Case> cases = {
      {"/image/process.webp?" + unknown, false, 404, ""},
      {"/image/process.webp?" + unknown, true, 404, ""},
      {"/image/process.bmp?" + unknown, false, 400,
       R"({"code":"invalid-file-extension","msg":"Process endpoint was called with invalid extension"})"},
      {"/image/process.webp?" + proxy, true, 404, ""},
      {"/image/process.bmp?" + proxy, true, 404, ""},
      {"/image/details/process.webp?" + unknown, false, 404, R"({"msg":"No images associated with provided alias"})"},
      {"/image/details/process.webp?" + proxy, false, 404, R"({"msg":"No images associated with provided proxy url"})"},
      {"/image/process_backgrounded.webp?" + unknown, false, 400, ""},
      {"/image/process_backgrounded.webp?" + proxy, false, 404, ""},
      {"/image/process.webp?src=" + *png + "&Thumbnail=8", false, 400, invalid_path},
      // Values no tool can take are refused before any tool runs.
      {"/image/process.webp?src=" + *png + "&blur=NaN", false, 400, invalid_path},
      {"/image/process.webp?src=" + *png + "&blur=inf", false, 400, invalid_path},
      {"/image/process.webp?src=" + *png + "&blur=-Infinity", false, 400, invalid_path},
      {"/image/process.webp?src=" + *png + "&blur=1e400", false, 400, invalid_path},
      {"/image/process.webp?src=" + *png + "&resize=.a0", false, 400, invalid_path},
      {"/image/process.webp?src=" + *png + "&resize=mitchell.aa0", false, 400, invalid_path},
      {"/image/process.webp?thumbnail=8", false, 400,
       "Query deserialize error: data did not match any variant of untagged enum ProcessSource"},
  };
  for (const auto& c : cases) {
    Reply r = c.head ? served->head(c.path) : served->get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // A HEAD answer has no body, so only its status is compared.
    if (!c.head) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

TEST_F(ProcessServing, ABackgroundRequestQueuesOneJobThatMakesTheVariant) {
  const int conversions = served->magick.conversions();
  const int pushes = served->process_pushes();
  Answer queued = served->service->curl("", process("process_backgrounded.webp", "thumbnail=20"));
  EXPECT_EQ(queued.status, 202u);
  EXPECT_EQ(queued.body, "");
  // Read straight after the answer, without waiting: the push has to be counted by the time the
  // 202 arrives.
  EXPECT_EQ(served->process_pushes(), pushes + 1);

  // The process worker makes it; wait for it (bounded) through the details route.
  Answer details;
  // Up to 600 tries with a pause of 0.1 seconds allow at least 60 seconds. Polling the details
  // route does not disturb the counts, because that route never makes a variant; a GET of the
  // image would make it itself and hide a worker that did nothing.
  for (int i = 0; i < 600; ++i) {
    details = served->service->curl("", process("details/process.webp", "thumbnail=20"));
    if (details.status == 200) break;
    shell("sleep 0.1");
  }
  ASSERT_EQ(details.status, 200u) << details.body;
  EXPECT_EQ(details.json()["width"], 20);
  EXPECT_EQ(served->magick.conversions(), conversions + 1);

  // Existing now: acknowledged, nothing queued, served from the store.
  EXPECT_EQ(served->service->curl("", process("process_backgrounded.webp", "thumbnail=20")).status, 202u);
  EXPECT_EQ(served->process_pushes(), pushes + 1);
  // The served image together with an unchanged conversion count shows that the worker's file is
  // the one being used.
  EXPECT_EQ(served->get(process("process.webp", "thumbnail=20")).status, 200u);
  EXPECT_EQ(served->magick.conversions(), conversions + 1);
}

// Runs on a service of its own: a not-found image set on the shared one would change the empty 404
// answers that ProcessServing expects. It also lets the conversion counts below be absolute.
TEST(ProcessNotFoundImage, AnUnknownAliasGetsTheNotFoundImagesVariantWith404) {
  Served served;
  Service& s = *served.service;
  ASSERT_NE(s.port(), 0) << s.output();
  const std::string unknown = "/image/process.webp?src=00000000-0000-4000-8000-000000000000.png&thumbnail=";
  Reply bare = served.get(unknown + "16");
  EXPECT_EQ(bare.status, 404u);
  EXPECT_EQ(bare.body, "");
  EXPECT_FALSE(bare.has("cache-control"));

  const std::string image = upload(s, "png");
  Answer set = s.curl("-H 'x-api-token: test-key' -H 'Content-Type: application/json' -X POST --data-binary " +
                          quote(R"({"alias":")" + image + R"("})"),
                      "/internal/set_not_found");
  ASSERT_EQ(set.status, 201u) << set.body;
  // The same URL as the bare request above, so the difference in the answer comes from the setting
  // alone. The status stays 404 although the body is now a real, cacheable image.
  Reply first = served.get(unknown + "16");
  EXPECT_EQ(first.status, 404u);
  expect_cached(first, "image/webp", "not-found image");
  EXPECT_TRUE(is_webp(first.body));
  EXPECT_EQ(served.magick.conversions(), 1);
  Reply again = served.get(unknown + "16");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, first.body);
  Reply ranged = served.get(unknown + "16", "-H 'Range: bytes=0-0'");
  // A satisfied range takes the place of the 404: the status describes the part being sent, as for
  // an alias that exists.
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(served.magick.conversions(), 1);
  // It is the not-found image's own variant, and an existing alias is never replaced.
  EXPECT_EQ(served.get("/image/process.webp?src=" + image + "&thumbnail=16").body, first.body);
  EXPECT_EQ(served.get("/image/process.webp?src=" + image + "&thumbnail=16").status, 200u);
}

TEST(ProcessProxy, AUrlIsFetchedOnceByGetAndNeverByTheLookUpRoutes) {
  testing::Nginx nginx;
  nginx.put("image.png", test_media::Fixtures::get().bytes("png"));
  // nginx listens on loopback, an address the service refuses to fetch from unless this setting is
  // on.
  Served served(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}});
  ASSERT_NE(served.service->port(), 0) << served.service->output();
  const std::string q = "?proxy=" + testing::query_escaped(nginx.url("/image.png")) + "&thumbnail=";

  // These lookups must come before the first GET. Once the URL has been fetched they would find
  // the media, and the count of 0 requests would prove nothing.
  EXPECT_EQ(served.head("/image/process.webp" + q + "16").status, 404u);
  EXPECT_EQ(served.get("/image/details/process.webp" + q + "16").status, 404u);
  EXPECT_EQ(served.get("/image/process_backgrounded.webp" + q + "16").status, 404u);
  EXPECT_EQ(nginx.requests_for("/image.png"), 0u);

  Reply first = served.get("/image/process.webp" + q + "16");
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_TRUE(is_webp(first.body));
  EXPECT_EQ(served.get("/image/process.webp" + q + "16").body, first.body);
  // A new size needs a new conversion but no new fetch, since the original was kept by the first
  // GET. That is why the end counts are one request and two conversions.
  EXPECT_EQ(served.get("/image/process.webp" + q + "12").status, 200u);
  EXPECT_EQ(served.head("/image/process.webp" + q + "16").status, 200u);
  Answer details = served.service->curl("", "/image/details/process.webp" + q + "12");
  EXPECT_EQ(details.status, 200u) << details.body;
  EXPECT_EQ(details.json()["width"], 12);
  EXPECT_EQ(nginx.requests_for("/image.png"), 1u);
  EXPECT_EQ(served.magick.conversions(), 2);
}

TEST(ProcessReadOnly, StoredVariantsAreServedAndNothingIsMade) {
  test_media::TempFolder root("vex-process-ro");
  std::string alias;
  {
    Served writable({}, root.path());
    ASSERT_NE(writable.service->port(), 0) << writable.service->output();
    alias = upload(*writable.service, "png");
    ASSERT_EQ(writable.get("/image/process.webp?src=" + alias + "&thumbnail=16").status, 200u);
    // The repository's writes are durable at its flush, which a health check makes.
    ASSERT_EQ(writable.service->curl("", "/healthz").status, 200u);
  }
  Served ro(Env{{"VEXILO__SERVER__READ_ONLY", "true"}}, root.path());
  ASSERT_NE(ro.service->port(), 0) << ro.service->output();
  const std::string read_only = R"({"code":"read-only","msg":"vexilo is in read-only mode"})";
  struct Case {
    std::string path;
    bool head;
    unsigned status;
    std::string body;  // "" when not compared
  };
  const std::string stored = "?src=" + alias + "&thumbnail=16", missing = "?src=" + alias + "&thumbnail=17";
  // What decides is whether a request would have to make something. A stored variant is served,
  // and even the background route acknowledges it with 202 because nothing needs queueing. Size 17
  // was never made, so GET and background are refused, while HEAD, which creates nothing anyway,
  // answers its usual 404. The proxied GET is refused because its URL is not stored.
  const std::vector<Case> cases = {
      {"/image/process.webp" + stored, false, 200, ""},
      {"/image/process.webp" + stored, true, 200, ""},
      {"/image/details/process.webp" + stored, false, 200, ""},
      {"/image/process_backgrounded.webp" + stored, false, 202, ""},
      {"/image/process.webp" + missing, false, 400, read_only},
      {"/image/process.webp" + missing, true, 404, ""},
      {"/image/process_backgrounded.webp" + missing, false, 400, read_only},
      {"/image/process.webp?proxy=http://127.0.0.1:9/x.png", false, 400, read_only},
  };
  for (const auto& c : cases) {
    Reply r = c.head ? ro.head(c.path) : ro.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // This log belongs to the second Served, so the conversion made by the writable service is not
  // in it.
  EXPECT_EQ(ro.magick.conversions(), 0);
  EXPECT_EQ(ro.process_pushes(), 0);
}

// Media deleted while it or a variant of it is asked for is gone, not a server fault: each
// request racing the delete of its alias answers 200 (served before the delete) or 404, never 500.
void expect_served_or_not_found_while_deleted(Env env) {
  Served served(std::move(env));
  ASSERT_NE(served.service->port(), 0) << served.service->output();
  std::map<unsigned, int> answers;
  for (int round = 0; round < 12; ++round) {
    Answer a = served.service->upload("png");
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_EQ(a.status, 201u) << a.body;
    const std::string alias = j["files"][0]["file"], token = j["files"][0]["delete_token"];
    // Several variants at once, and the delete among them.
    std::string script;
    const std::string base = "http://127.0.0.1:" + std::to_string(served.service->port());
    // The sizes shift with the round: 20 to 25 in round 0, 31 to 36 in round 11. Each command ends
    // in "&", so all requests of a round run side by side, with the delete started after the
    // second variant.
    for (int size = 20; size < 26; ++size) {
      script += "curl -sS --max-time 60 -o /dev/null -w '%{http_code}\\n' " +
                quote(base + "/image/process.webp?src=" + alias + "&thumbnail=" + std::to_string(size + round)) + " & ";
      // No -w here, so the delete prints no status and stays out of the tally.
      if (size == 21) script += "curl -sS --max-time 60 -o /dev/null -X DELETE " + quote(base + "/image/delete/" + token + "/" + alias) + " & ";
      // The original, its headers and its details race the same delete.
      const std::string code = "curl -sS --max-time 60 -o /dev/null -w '%{http_code}\\n' ";
      if (size == 22) script += code + quote(base + "/image/original/" + alias) + " & ";
      if (size == 23) script += code + "-I " + quote(base + "/image/original/" + alias) + " & ";
      if (size == 24) script += code + quote(base + "/image/details/original/" + alias) + " & ";
    }
    // `wait` holds the shell until every background curl has ended, so the output has the status
    // lines of the whole round.
    auto r = shell(script + "wait");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ++answers[static_cast<unsigned>(std::stoul(line))];
  }
  for (const auto& [status, n] : answers) {
    EXPECT_TRUE(status == 200 || status == 404) << n << " answers " << status;
  }
  // Each round has 6 variants and 3 requests for the original, so 108 answers in all. The sum
  // catches requests that printed no status, which the loop above cannot see.
  EXPECT_EQ(answers[200] + answers[404], 12 * 9);
}

TEST(ProcessDeleteRace, AVariantAskedForWhileItsAliasIsDeletedIsServedOrNotFoundOnGlisk) {
  expect_served_or_not_found_while_deleted({});
}

TEST(ProcessDeleteRace, AVariantAskedForWhileItsAliasIsDeletedIsServedOrNotFoundOnPostgres) {
  testing::PgTestDb db;
  std::string url = testing::pg_server_url();
  // Keeps the server URL up to and including its last slash and puts the name of the test's
  // database in place of what followed.
  url = url.substr(0, url.rfind('/') + 1) + db.name();
  expect_served_or_not_found_while_deleted({{"VEXILO__REPO__TYPE", "postgres"}, {"VEXILO__REPO__URL", url}});
}

// Clients upload the same content and delete their own alias of it at once, so each upload
// meets the clean-up of the hash's last alias: every upload answered 201 keeps its alias (its
// original served, its delete answered 204), and an upload whose stored content is removed
// under it records its own file instead of failing. An upload whose brand-new record is
// removed before its alias names it may still fail, keeping nothing; that stays rare.
void expect_same_content_kept_while_deleted(Env env) {
  Served served(std::move(env));
  ASSERT_NE(served.service->port(), 0) << served.service->output();
  constexpr int kClients = 8, kRounds = 30;
  // One map for each client, so the threads count without a lock. The vector has its full size
  // before they start and is never resized, and the maps are added up only after every thread is
  // joined.
  std::vector<std::map<std::string, int>> tallies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        Answer a = served.service->upload("png");
        auto j = nlohmann::json::parse(a.body, nullptr, false);
        // A failed upload is tallied by its status and the round ends there, as there is no alias
        // to read or delete.
        if (a.status != 201 || j.is_discarded()) {
          ++tallies[c]["upload " + std::to_string(a.status)];
          continue;
        }
        const std::string alias = j["files"][0]["file"], token = j["files"][0]["delete_token"];
        // The original has to be asked for before the delete. Only this client knows the alias, so
        // anything but 200 means that another client's clean-up took the content away.
        ++tallies[c]["original " + std::to_string(served.get("/image/original/" + alias).status)];
        ++tallies[c]["delete " + std::to_string(served.service->curl("-X DELETE", "/image/delete/" + token + "/" + alias).status)];
      }
    });
  for (auto& t : clients) t.join();
  std::map<std::string, int> all;
  for (const auto& t : tallies)
    for (const auto& [what, n] : t) all[what] += n;
  // Looks a name up without adding it, so a result that never came up counts as 0.
  auto count = [&all](const std::string& what) { return all.count(what) ? all.at(what) : 0; };
  int uploaded = 0;
  for (const auto& [what, n] : all) {
    // rfind with position 0 tests for a prefix. Summing every "original" result, whatever its
    // status, gives the number of uploads answered 201, since each of them asks once.
    if (what.rfind("original ", 0) == 0) uploaded += n;
    // A failed upload may only be a 5xx; any other status, of an original or a delete as well, is
    // reported with its count.
    const bool expected = what == "original 200" || what == "delete 204" || what.rfind("upload 5", 0) == 0;
    EXPECT_TRUE(expected) << n << " x " << what;
  }
  EXPECT_EQ(count("original 200"), uploaded);
  EXPECT_EQ(count("delete 204"), uploaded);
  // Whole-number form of "at most 1 in 100". Of 8 * 30 = 240 uploads, 2 failures pass (200 <= 240)
  // and 3 do not (300 > 240).
  EXPECT_LE((kClients * kRounds - uploaded) * 100, kClients * kRounds) << "more than 1 in 100 uploads failed";
}

TEST(SameContentDeleteRace, EveryUploadAnswered201KeepsItsAliasOnGlisk) {
  expect_same_content_kept_while_deleted({});
}

TEST(SameContentDeleteRace, EveryUploadAnswered201KeepsItsAliasOnPostgres) {
  // Declared here rather than in the helper, so the database outlives the service, which is gone
  // when the helper returns.
  testing::PgTestDb db;
  std::string url = testing::pg_server_url();
  url = url.substr(0, url.rfind('/') + 1) + db.name();
  expect_same_content_kept_while_deleted({{"VEXILO__REPO__TYPE", "postgres"}, {"VEXILO__REPO__URL", url}});
}

}  // namespace
}  // namespace vex::handlers
