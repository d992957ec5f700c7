// Serving originals end to end: the service's run sequence on its defaults (glisk repository
// and file store in a temporary folder, a free loopback port), files uploaded through POST
// /image, then read back by real clients: curl (headers, HEAD, ranges), Python's urllib,
// aria2c with four ranged connections, and ffprobe and ffmpeg over HTTP.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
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

// POST /image with one file; the alias of the answer's only entry ("" on failure).
std::string upload(Service& service, const fs::path& file) {
  Answer a = service.curl("-F " + quote("images[]=@" + file.string()), "/image");
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 201 || j.is_discarded() || !j.contains("files") || j["files"].empty()) {
    ADD_FAILURE() << "upload failed: " << a.status << " " << a.body << "\n" << service.output();
    return "";
  }
  return j["files"][0]["file"].get<std::string>();
}

// What curl saw: status, headers (names in lower case) and body.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

Reply curl(const fs::path& scratch, const std::string& args) {
  const fs::path head = scratch / "head.txt", body = scratch / "body.bin";
  fs::remove(head);
  fs::remove(body);
  shell("curl -sS -D " + quote(head.string()) + " -o " + quote(body.string()) + " " + args);
  Reply r;
  std::ifstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      r.status = std::stoi(line.substr(line.find(' ') + 1));
      r.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  // With -I curl writes the headers where the body would go; HEAD has no body.
  if (args.rfind("-I ", 0) != 0) r.body = test_media::read_file(body);
  return r;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

fs::path write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

constexpr const char* kCache = "public, max-age=604800, immutable";

// One server per suite, started with the suite's extra environment.
template <class Mode>
class Served : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Service(Mode::env());
    ASSERT_NE(server->port(), 0) << server->output();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline Service* server = nullptr;
  test_media::TempFolder scratch{"vex-serve-client"};
};

// In dummy mode any bytes are stored as they came, so the range table runs on exactly
// 1000 bytes, and large files need no media tool.
struct DummyMode {
  static Env env() { return {{"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"}}; }
};
using DummyServing = Served<DummyMode>;

TEST_F(DummyServing, TheRangeTableThroughCurl) {
  const std::string file = random_bytes(1000, 1);
  const std::string alias = upload(*server, write_file(scratch.path() / "thousand.bin", file));
  ASSERT_FALSE(alias.empty());
  const std::string url = quote(server->url("/image/original/" + alias));
  struct Case {
    std::string range;  // the Range header, "" for none
    int status;
    std::string content_range;
    std::string body;  // "json" for the range error
  };
  const std::vector<Case> cases = {
      {"", 200, "", file},
      {"bytes=0-99", 206, "bytes 0-99/1000", file.substr(0, 100)},
      {"bytes=990-", 206, "bytes 990-999/1000", file.substr(990)},
      {"bytes=-10", 206, "bytes 990-999/1000", file.substr(990)},
      {"bytes=-5000", 206, "bytes 0-999/1000", file},
      {"bytes=500-5000", 206, "bytes 500-999/1000", file.substr(500)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      {"bytes=0-1,5-6", 416, "", "json"},
      {"bytes=0-1, junk", 206, "bytes 0-1/1000", file.substr(0, 2)},
      {"bytes=5-3", 200, "", file},
      {"bytes=", 200, "", file},
      {"0-5", 200, "", file},
      // A unit this service does not know is ignored.
      {"items=0-5", 200, "", file},
      {"Bytes=0-5", 200, "", file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.empty() ? "(no Range)" : c.range);
    const std::string h = c.range.empty() ? "" : "-H " + quote("Range: " + c.range) + " ";
    Reply get = curl(scratch.path(), h + url);
    EXPECT_EQ(get.status, c.status);
    EXPECT_EQ(get.header("content-range"), c.content_range);
    if (c.body == "json") {
      EXPECT_EQ(get.body, R"({"code":"range-not-satisfiable","msg":"Range header not satisfiable"})");
      EXPECT_EQ(get.header("cache-control"), "");
    } else {
      EXPECT_EQ(get.body, c.body);
      EXPECT_EQ(get.header("cache-control"), kCache);
      EXPECT_EQ(get.header("accept-ranges"), "bytes");
      EXPECT_EQ(get.header("content-type"), "image/png");
      EXPECT_EQ(get.header("x-content-type-options"), "nosniff");
      EXPECT_FALSE(get.header("last-modified").empty());
    }
    Reply head = curl(scratch.path(), "-I " + h + url);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.header("content-range"), c.content_range);
    EXPECT_EQ(head.header("cache-control"), get.header("cache-control"));
    EXPECT_EQ(head.body, "");
  }
  // curl's own range option and Python's urllib agree with the table.
  EXPECT_EQ(curl(scratch.path(), "-r 0-99 " + url).body, file.substr(0, 100));
  EXPECT_EQ(curl(scratch.path(), "-r -10 " + url).body, file.substr(990));
  auto py = shell("python3 -c " +
                  quote("import sys, urllib.request, urllib.error\n"
                        "u = sys.argv[1]\n"
                        "for h in ['bytes=0-99', 'bytes=-5000', 'bytes=1000-']:\n"
                        "    try:\n"
                        "        r = urllib.request.urlopen(urllib.request.Request(u, headers={'Range': h}))\n"
                        "        print(r.status, r.headers['Content-Range'], len(r.read()))\n"
                        "    except urllib.error.HTTPError as e:\n"
                        "        print(e.code, e.headers['Content-Range'], len(e.read()))\n") +
                  " " + url);
  EXPECT_EQ(py.out, "206 bytes 0-99/1000 100\n206 bytes 0-999/1000 1000\n416 bytes */1000 0\n");
}

TEST_F(DummyServing, Aria2DownloadsALargeOriginalInFourRangedConnections) {
  const std::string file = random_bytes(24 << 20, 2);
  const std::string alias = upload(*server, write_file(scratch.path() / "large.bin", file));
  ASSERT_FALSE(alias.empty());
  auto r = shell("cd " + quote(scratch.path().string()) +
                 " && aria2c -q -x4 -s4 -k1M --allow-overwrite=true --auto-file-renaming=false"
                 " --log=aria2.log --log-level=debug -o got.bin " +
                 quote(server->url("/image/original/" + alias)) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(test_media::read_file(scratch.path() / "got.bin") == file);
  // It learnt the size from the first answer and fetched the rest in parallel ranges.
  const std::string log = test_media::read_file(scratch.path() / "aria2.log");
  std::size_t ranged = 0;
  for (auto at = log.find("\nRange: bytes="); at != std::string::npos; at = log.find("\nRange: bytes=", at + 1)) ++ranged;
  EXPECT_GE(ranged, 3u) << log.substr(0, 4000);
}

// Drops the stored files from the page cache, so that the next reads go to the disk.
void evict_stored_files(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root / "files")) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << entry.path();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// A file-store body goes from the file to the socket in pieces, from the event loop while the
// page cache holds them and from the blocking pool when it does not: the same bytes either
// way, for the whole file and for ranges that cross the pieces' edges.
TEST_F(DummyServing, AnOriginalComesByteForByteFromThePageCacheAndFromTheDisk) {
  const std::string file = random_bytes((5 << 20) + 123, 3);
  const std::string alias = upload(*server, write_file(scratch.path() / "five.bin", file));
  ASSERT_FALSE(alias.empty());
  const std::string url = quote(server->url("/image/original/" + alias));
  const std::uint64_t n = file.size();
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
      {0, 0}, {(1 << 20) - 1, 1 << 20}, {1000000, 3200000}, {4 << 20, n - 1}, {n - 1, n - 1}};
  for (const char* from : {"the page cache", "the disk"}) {
    if (std::string_view(from) == "the disk") evict_stored_files(server->root());
    Reply whole = curl(scratch.path(), url);
    EXPECT_EQ(whole.status, 200) << from;
    EXPECT_EQ(whole.header("content-length"), std::to_string(n)) << from;
    EXPECT_TRUE(whole.body == file) << from << ": " << whole.body.size() << " bytes";
    for (auto [first, last] : ranges) {
      Reply part = curl(scratch.path(), "-r " + std::to_string(first) + "-" + std::to_string(last) + " " + url);
      EXPECT_EQ(part.status, 206) << from << " " << first;
      EXPECT_EQ(part.header("content-range"), "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(n));
      EXPECT_TRUE(part.body == file.substr(first, last + 1 - first)) << from << ": bytes " << first << "-" << last;
    }
  }
}

TEST_F(DummyServing, UnknownAliasesAreBare404s) {
  for (const char* flag : {"", "-I "}) {
    Reply r = curl(scratch.path(), std::string(flag) + quote(server->url("/image/original/nothing-here.png")));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("cache-control"), "");
  }
  Reply d = curl(scratch.path(), quote(server->url("/image/details/original/nothing-here.png")));
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body, R"({"code":"alias-not-found","msg":"Requested a file that doesn't exist"})");
  Reply q = curl(scratch.path(), quote(server->url("/image/details/original?proxy=http://127.0.0.1:9/x.png")));
  EXPECT_EQ(q.status, 404);
  EXPECT_EQ(q.body, R"({"msg":"Provided proxy URL has not been cached"})");
  Reply hq = curl(scratch.path(), "-I " + quote(server->url("/image/original?proxy=http://127.0.0.1:9/x.png")));
  EXPECT_EQ(hq.status, 404);
  Reply bad = curl(scratch.path(), quote(server->url("/image/details/original?proxy=not-a-url")));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Query deserialize error: data did not match any variant of untagged enum AliasQuery");
}

// Its own server: setting the not-found image changes what unknown aliases get.
struct NotFoundMode : DummyMode {};
using NotFoundServing = Served<NotFoundMode>;

TEST_F(NotFoundServing, UnknownAliasesGetTheNotFoundImageWithStatus404) {
  const std::string image = random_bytes(300, 3);
  const std::string alias = upload(*server, write_file(scratch.path() / "nf.bin", image));
  ASSERT_FALSE(alias.empty());
  Answer set = server->curl("-H 'x-api-token: test-key' -H 'Content-Type: application/json' -d " +
                                quote(R"({"alias":")" + alias + R"("})"),
                            "/internal/set_not_found");
  ASSERT_EQ(set.status, 201u) << set.body;
  const std::string url = quote(server->url("/image/original/never-uploaded.png"));
  Reply got = curl(scratch.path(), url);
  EXPECT_EQ(got.status, 404);
  EXPECT_TRUE(got.body == image);
  EXPECT_EQ(got.header("cache-control"), kCache);
  EXPECT_EQ(got.header("content-type"), "image/png");
  Reply one = curl(scratch.path(), "-H 'Range: bytes=0-0' " + url);
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, image.substr(0, 1));
  // HEAD and the details never stand it in.
  EXPECT_EQ(curl(scratch.path(), "-I " + url).status, 404);
  EXPECT_EQ(curl(scratch.path(), quote(server->url("/image/details/original/never-uploaded.png"))).status, 404);
}

// Real media in the normal mode: details generated on first use, real clients reading it.
struct NormalMode {
  static Env env() { return {}; }
};
using MediaServing = Served<NormalMode>;

TEST_F(MediaServing, APngIsServedWithItsHeadersAndDetails) {
  const std::string alias = upload(*server, test_media::Fixtures::get().path("png"));
  ASSERT_FALSE(alias.empty());
  Reply get = curl(scratch.path(), quote(server->url("/image/original/" + alias)));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "image/png");
  EXPECT_EQ(get.header("cache-control"), kCache);
  EXPECT_EQ(get.header("accept-ranges"), "bytes");
  EXPECT_TRUE(std::regex_match(get.header("last-modified"),
                               std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << get.header("last-modified");
  EXPECT_EQ(get.body.substr(1, 3), "PNG");
  Reply head = curl(scratch.path(), "-I " + quote(server->url("/image/original/" + alias)));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("last-modified"), get.header("last-modified"));
  EXPECT_EQ(head.header("content-type"), "image/png");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));

  // The query forms answer as the path forms.
  EXPECT_EQ(curl(scratch.path(), "-I " + quote(server->url("/image/original?alias=" + alias))).header("last-modified"),
            get.header("last-modified"));

  Reply details = curl(scratch.path(), quote(server->url("/image/details/original/" + alias)));
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.header("content-type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      details.body, std::regex(R"(\{"width":64,"height":48,"frames":null,"content_type":"image/png","created_at":"[^"]+","format":"Image"\})")))
      << details.body;
  EXPECT_EQ(curl(scratch.path(), quote(server->url("/image/details/original?alias=" + alias))).body, details.body);
}

// Its own server: the test removes the stored files under it.
struct HeadMode : NormalMode {};
using HeadServing = Served<HeadMode>;

// Every route with both methods: HEAD answers GET's status and headers (Date aside), with
// and without a range, and once the stored files are gone.
TEST_F(HeadServing, HeadAnswersTheHeadersOfGetOnEveryRouteWithBoth) {
  const std::string alias = upload(*server, test_media::Fixtures::get().path("png"));
  ASSERT_FALSE(alias.empty());
  const std::vector<std::string> routes = {"/image/original/" + alias, "/image/original?alias=" + alias,
                                           "/image/process.webp?src=" + alias + "&thumbnail=16"};
  const std::vector<std::string> ranges = {"", "-H 'Range: bytes=0-9' ", "-H 'Range: bytes=100000-' ",
                                           "-H 'Range: bytes=0-1,4-5' "};
  auto compare = [&](const std::string& stage, std::vector<int> statuses) {
    for (const std::string& route : routes)
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        SCOPED_TRACE(stage + ": " + ranges[i] + route);
        const std::string url = quote(server->url(route));
        Reply get = curl(scratch.path(), ranges[i] + url);
        Reply head = curl(scratch.path(), "-I " + ranges[i] + url);
        EXPECT_EQ(get.status, statuses[i]) << get.body;
        get.headers.erase("date");
        head.headers.erase("date");
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.headers, get.headers);
        if (get.status == 200) {
          EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
        }
      }
  };
  // The first GET of the variant generates it; every answer after that reads what is stored.
  ASSERT_EQ(curl(scratch.path(), quote(server->url(routes[2]))).status, 200);
  compare("stored", {200, 206, 416, 416});
  // wget's check of a link reads the length from HEAD.
  auto spider = shell("wget --spider -S " + quote(server->url(routes[0])) + " 2>&1");
  EXPECT_NE(spider.out.find("Length: "), std::string::npos) << spider.out;
  EXPECT_EQ(spider.out.find("Length: unspecified"), std::string::npos) << spider.out;

  for (const auto& entry : fs::recursive_directory_iterator(server->root() / "files"))
    if (entry.is_regular_file()) fs::remove(entry.path());
  compare("files gone", {500, 500, 500, 416});
}

// A download resumed with If-Range gets the rest only of the file it began: a name whose
// file was replaced answers the whole new file with 200, so that no client splices two files.
TEST(IfRange, AResumeAfterTheNameWasReplacedGetsTheWholeNewFile) {
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  test_media::TempFolder scratch{"vex-serve-client"};
  const std::string token = "-H 'x-api-token: test-key' ";
  ASSERT_EQ(service.import("png-480", "same.png").status, 201u);
  const std::string url = quote(service.url("/image/original/same.png"));
  Reply begun = curl(scratch.path(), "-r 0-99 " + url);
  ASSERT_EQ(begun.status, 206) << begun.body;
  const std::string first_modified = begun.header("last-modified");

  ASSERT_EQ(service.curl("-X POST " + token, "/internal/purge?alias=same.png").status, 200u);
  // Last-Modified counts whole seconds: the second file is made in a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(service.import("png", "same.png").status, 201u);
  Reply whole = curl(scratch.path(), url);
  ASSERT_EQ(whole.status, 200);
  ASSERT_NE(whole.header("last-modified"), first_modified);

  Reply resumed = curl(scratch.path(), "-r 100- -H " + quote("If-Range: " + first_modified) + " " + url);
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.header("content-range"), "");
  EXPECT_TRUE(resumed.body == whole.body) << resumed.body.size() << " bytes";
  Reply current = curl(scratch.path(), "-r 100- -H " + quote("If-Range: " + whole.header("last-modified")) + " " + url);
  EXPECT_EQ(current.status, 206);
  EXPECT_TRUE(current.body == whole.body.substr(100));
}

// Every route that serves ranges honours If-Range and ignores a unit it does not know:
// originals by alias (path and query), a proxied original, and a processed variant both when
// it is generated and once it is stored.
TEST(IfRange, EveryRangedRouteHonoursTheValidatorAndIgnoresUnknownUnits) {
  testing::Nginx nginx;
  nginx.put("p.png", test_media::Fixtures::get().bytes("png"));
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}});
  ASSERT_NE(service.port(), 0) << service.output();
  test_media::TempFolder scratch{"vex-serve-client"};
  const std::string alias = upload(service, test_media::Fixtures::get().path("png"));
  ASSERT_FALSE(alias.empty());
  const std::string old_date = "-H 'If-Range: Thu, 01 Jan 1970 00:00:00 GMT' ";
  const std::vector<std::string> routes = {"/image/original/" + alias, "/image/original?alias=" + alias,
                                           "/image/original?proxy=" + testing::query_escaped(nginx.url("/p.png")),
                                           "/image/process.webp?src=" + alias + "&thumbnail=16"};
  for (const std::string& route : routes) {
    SCOPED_TRACE(route);
    const std::string url = quote(service.url(route));
    // The first request fetches the proxied URL, or generates the variant.
    Reply other = curl(scratch.path(), "-r 0-9 " + old_date + url);
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(other.header("content-range"), "");
    EXPECT_EQ(other.header("content-length"), std::to_string(other.body.size()));
    const std::string file = other.body;
    const std::string modified = other.header("last-modified");
    ASSERT_FALSE(modified.empty());
    EXPECT_TRUE(curl(scratch.path(), url).body == file);

    const std::string same = "-H " + quote("If-Range: " + modified) + " ";
    Reply part = curl(scratch.path(), "-r 0-9 " + same + url);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 0-9/" + std::to_string(file.size()));
    EXPECT_TRUE(part.body == file.substr(0, 10));
    struct Case {
      std::string args;
      int status;
    };
    for (const Case& c : {Case{"-r 0-9 " + same, 206}, Case{"-r 0-9 " + old_date, 200},
                          Case{"-r 0-9 -H 'If-Range: \"some-tag\"' ", 200}, Case{"-H 'Range: items=0-9' ", 200},
                          Case{"-H 'Range: items=0-9' " + same, 200}}) {
      SCOPED_TRACE(c.args);
      Reply got = curl(scratch.path(), c.args + url);
      EXPECT_EQ(got.status, c.status);
      if (c.status == 200) EXPECT_TRUE(got.body == file) << got.body.size() << " bytes";
      Reply head = curl(scratch.path(), "-I " + c.args + url);
      EXPECT_EQ(head.status, c.status);
      EXPECT_EQ(head.header("content-length"), got.header("content-length"));
    }
  }
}

TEST_F(MediaServing, FfprobeAndFfmpegReadAnUploadedMp4OverHttp) {
  const std::string alias = upload(*server, test_media::Fixtures::get().path("mp4-h264-aac"));
  ASSERT_FALSE(alias.empty());
  const std::string url = quote(server->url("/image/original/" + alias));
  auto probe = shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + url + " 2>&1");
  EXPECT_EQ(probe.status, 0) << probe.out;
  EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.out;
  const fs::path frame = scratch.path() / "frame.png";
  auto still = shell("ffmpeg -nostdin -v error -ss 0.5 -i " + url + " -frames:v 1 -y " + quote(frame.string()) + " 2>&1");
  EXPECT_EQ(still.status, 0) << still.out;
  EXPECT_TRUE(fs::exists(frame));
  Reply details = curl(scratch.path(), quote(server->url("/image/details/original/" + alias)));
  EXPECT_NE(details.body.find(R"("format":"Video")"), std::string::npos) << details.body;
}

// A stored file whose details were lost (as after an upgrade) on PostgreSQL: many first
// uses at once each generate the details, only one record is kept, and every request is
// served with the recorded details.
TEST(DetailsOnPostgres, ConcurrentFirstUsesOfAFileWithoutDetailsAllAnswer200) {
  vex::testing::PgTestDb db;
  const std::string server_url = vex::testing::pg_server_url();
  Service service({{"VEXILO__REPO__TYPE", "postgres"},
                   {"VEXILO__REPO__URL", server_url.substr(0, server_url.rfind('/') + 1) + db.name()}});
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string alias = upload(service, test_media::Fixtures::get().path("png"));
  ASSERT_FALSE(alias.empty());
  auto admin = db.admin();
  test_media::TempFolder scratch{"vex-serve-client"};
  for (int round = 0; round < 3; ++round) {
    vex::testing::pg_exec(admin.get(), "DELETE FROM details");
    std::string urls;
    for (int i = 0; i < 12; ++i) {
      const char* route = i % 2 ? "/image/details/original/" : "/image/original/";
      urls += " -o /dev/null " + quote(service.url(route + alias));
    }
    auto r = shell("curl -sS --no-progress-meter -Z --parallel-immediate --parallel-max 12 -w '%{http_code}\\n'" + urls);
    std::string expected;
    for (int i = 0; i < 12; ++i) expected += "200\n";
    EXPECT_EQ(r.out, expected) << "round " << round << "\n" << service.output();
    EXPECT_EQ(vex::testing::pg_exec(admin.get(), "SELECT count(*) FROM details"),
              (std::vector<std::vector<std::string>>{{"1"}}));
  }
  Reply details = curl(scratch.path(), quote(service.url("/image/details/original/" + alias)));
  EXPECT_NE(details.body.find(R"("width":64,"height":48)"), std::string::npos) << details.body;
}

// A graceful stop says when it begins, how many requests it waits for, and when it cuts the
// ones that outlast its wait (here 2 s): a download throttled by its client is cut short.
TEST(GracefulStop, SaysWhatItWaitsForAndWhatItCuts) {
  Service service({{"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"}, {"VEX_TEST_SHUTDOWN_TIMEOUT_MS", "2000"}});
  ASSERT_NE(service.port(), 0) << service.output();
  test_media::TempFolder scratch{"vex-serve-client"};
  const std::string file = random_bytes(16 << 20, 4);
  const std::string alias = upload(service, write_file(scratch.path() / "large.bin", file));
  ASSERT_FALSE(alias.empty());
  const fs::path got = scratch.path() / "got.bin";
  // 256 KiB/s: about a minute for the whole file, far longer than the stop waits. What the
  // socket buffers held when the server ended is not waited for.
  auto download = std::async(std::launch::async, [&] {
    return shell("curl -sS --max-time 10 --limit-rate 256K -o " + quote(got.string()) + " " +
                 quote(service.url("/image/original/" + alias)) + " 2>&1");
  });
  for (int i = 0; i < 600 && (!fs::exists(got) || fs::file_size(got) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(got) && fs::file_size(got) > 0) << service.output();
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.output();
  auto r = download.get();
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_LT(fs::file_size(got), file.size());
  const std::string out = service.output();
  for (const char* line : {"Stopping gracefully: no new connections; requests in flight have 2000 ms to finish",
                           "Requests in flight at the stop: 1",
                           "WARN vexilo::http::server: Graceful stop ran out of its 2000 ms; requests cut in flight: 1"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
}

// Each worker opens its connections on its own loop, where they wait idle for the server's
// word between requests: a stop still ends the process at once, whichever signal it is.
TEST(ServeOnPostgres, StopsAtOnceWithConnectionsIdleOnEveryWorker) {
  const std::string server_url = vex::testing::pg_server_url();
  for (int sig : {SIGTERM, SIGINT}) {
    vex::testing::PgTestDb db;  // each service its own: the records name files in its store
    Service service({{"VEXILO__REPO__TYPE", "postgres"},
                     {"VEXILO__REPO__URL", server_url.substr(0, server_url.rfind('/') + 1) + db.name()}});
    ASSERT_NE(service.port(), 0) << service.output();
    const std::string alias = upload(service, test_media::Fixtures::get().path("png"));
    ASSERT_FALSE(alias.empty());
    std::string urls, expected;
    for (int i = 0; i < 96; ++i) {
      urls += " -o /dev/null " + quote(service.url("/image/original/" + alias));
      expected += "200\n";
    }
    auto r = shell("curl -sS --no-progress-meter -Z --parallel-immediate --parallel-max 48 -w '%{http_code}\\n'" + urls);
    EXPECT_EQ(r.out, expected) << service.output();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.stop(sig), 0) << service.output();
    // A guard against a hang (a connection's read keeping a worker's loop alive), with room
    // for a loaded machine: it stops well within a second alone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << service.output();
  }
}

}  // namespace
}  // namespace vex::handlers
