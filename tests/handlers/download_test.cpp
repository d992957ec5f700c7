// Download from a URL against the service as a child process, with nginx on loopback as the
// remote origin: inline and backgrounded, the remote's failures, the size limit, and the
// refusal of other schemes and of non-public addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "handlers/upload_service.h"
#include "support/nginx.h"

namespace vex::handlers {
namespace {

using test_media::Fixtures;

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The PNG fixture grown to exactly `size` bytes with a text chunk before its end chunk: still
// a valid image.
std::string png_of_size(std::size_t size) {
  std::string png = Fixtures::get().bytes("png");
  const std::size_t overhead = 12;  // length, type, CRC
  std::string body = "tEXt" + std::string("Comment") + '\0' + std::string(size - png.size() - overhead - 8, 'x');
  std::string chunk = be32(static_cast<std::uint32_t>(body.size() - 4)) + body + be32(crc32(body));
  png.insert(png.size() - 12, chunk);
  return png;
}

constexpr std::size_t kMiB = 1 << 20;

// One service that may fetch from loopback, with a 1 MiB size limit, and one nginx.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx("location = /moved { return 302 /moved.png; }");
    nginx_->put("a.png", Fixtures::get().bytes("png"));
    nginx_->put("moved.png", Fixtures::get().bytes("png"));
    nginx_->put("bg.png", Fixtures::get().bytes("png"));
    nginx_->put("exact.png", png_of_size(kMiB));
    nginx_->put("over.png", png_of_size(kMiB + 1));
    service_ = new Service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}, {"VEXILO__MEDIA__MAX_FILE_SIZE", "1"}});
  }
  static void TearDownTestSuite() {
    delete service_;
    delete nginx_;
  }
  void SetUp() override { ASSERT_NE(service_->port(), 0) << service_->output(); }

  static Answer download(const std::string& url, const std::string& extra = "") {
    return service_->curl("", "/image/download?url=" + testing::query_escaped(url) + extra);
  }

  static inline Service* service_ = nullptr;
  static inline testing::Nginx* nginx_ = nullptr;
};

void expect_one_file(const Answer& a, unsigned status, const std::string& context) {
  ASSERT_EQ(a.status, status) << context << ": " << a.body;
  auto j = a.json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "msg"})) << context;
  EXPECT_EQ(j["msg"], "ok");
  ASSERT_EQ(j["files"].size(), 1u) << context;
  const auto& f = j["files"][0];
  EXPECT_TRUE(std::regex_match(f["delete_token"].get<std::string>(), kUuid)) << context;
  EXPECT_EQ(f["details"]["content_type"], "image/png") << context;
  EXPECT_EQ(f["details"]["width"], 64) << context;
}

TEST_F(DownloadTest, InlineDownloadsAnswerLikeAnUploadAndServeTheSameBytes) {
  for (const char* extra : {"", "&backgrounded=false"}) {
    Answer a = download(nginx_->url("/a.png"), extra);
    expect_one_file(a, 201, std::string("inline") + extra);
    if (a.status != 201) continue;
    std::string file = a.json()["files"][0]["file"];
    Answer served = service_->curl("", "/image/original/" + file);
    EXPECT_EQ(served.status, 200u);
    EXPECT_TRUE(served.body.starts_with("\x89PNG\r\n")) << served.body.size();
  }
  // A redirect is followed; two downloads of one URL are two uploads.
  Answer moved = download(nginx_->url("/moved"));
  expect_one_file(moved, 201, "redirect");
  EXPECT_EQ(nginx_->requests_for("/moved.png"), 1u);
  EXPECT_EQ(nginx_->requests_for("/a.png"), 2u);
}

TEST_F(DownloadTest, BackgroundedDownloadIsClaimedOnce) {
  Answer a = download(nginx_->url("/bg.png"), "&backgrounded=true");
  ASSERT_EQ(a.status, 202u) << a.body;
  auto j = a.json();
  EXPECT_EQ(j.begin().key(), "msg");
  ASSERT_EQ(j["uploads"].size(), 1u);
  std::string id = j["uploads"][0]["upload_id"];
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  Answer claimed = service_->curl("", "/image/backgrounded/claim?upload_id=" + id);
  for (int i = 0; i < 5 && claimed.status == 204; ++i)
    claimed = service_->curl("", "/image/backgrounded/claim?upload_id=" + id);
  expect_one_file(claimed, 200, "claim");
  expect_error(service_->curl("", "/image/backgrounded/claim?upload_id=" + id), 400, "already-claimed", "again");
}

TEST_F(DownloadTest, RemoteFailuresAndTheSizeLimit) {
  Answer missing = download(nginx_->url("/missing.png"));
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body, R"({"code":"download-file-error","msg":"Unable to download image, bad response 404 Not Found"})");
  Answer missing_bg = download(nginx_->url("/missing.png"), "&backgrounded=true");
  EXPECT_EQ(missing_bg.body, missing.body);

  // Exactly the limit passes the fetch and the validation; one byte more is cut off.
  expect_one_file(download(nginx_->url("/exact.png")), 201, "exact limit");
  Answer over = download(nginx_->url("/over.png"));
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, R"({"code":"validate-file-size","msg":"Resonse body larger than size limit"})");
  // Backgrounded, the same limit cuts the fetch off while the raw bytes are stored: the
  // answer is the limit's, as inline, not the store's failure to write.
  Answer over_bg = download(nginx_->url("/over.png"), "&backgrounded=true");
  EXPECT_EQ(over_bg.status, 400u);
  EXPECT_EQ(over_bg.body, over.body);
}

// A URL the service does not fetch from is the client's mistake, on every route that takes
// one: 400 "invalid-url" before anything is fetched, and no ERROR line.
TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
  auto error_lines = [] {
    const std::string out = service_->output();
    std::size_t n = 0;
    for (std::size_t at = out.find("ERROR"); at != std::string::npos; at = out.find("ERROR", at + 1)) ++n;
    return n;
  };
  const std::size_t errors = error_lines();
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url",
                                std::string("\0\1", 2)}) {
    const std::string escaped = testing::query_escaped(url);
    for (const std::string& path : {"/image/download?url=" + escaped, "/image/original?proxy=" + escaped,
                                    "/image/process.webp?thumbnail=8&proxy=" + escaped}) {
      Answer a = service_->curl("", path);
      // Text that is no URL at all may already fail the query's own reading (a 400 too).
      if (a.body.starts_with("Query deserialize error"))
        EXPECT_EQ(a.status, 400u) << path;
      else
        expect_error(a, 400, "invalid-url", path);
      EXPECT_EQ(a.body.find("root:"), std::string::npos);
    }
  }
  EXPECT_EQ(error_lines(), errors) << service_->output();
  Answer query = service_->curl("", "/image/download?url=x&backgrounded=yes");
  EXPECT_EQ(query.status, 400u);
  EXPECT_EQ(query.body, "Query deserialize error: provided string was not `true` or `false`");
}

// The service on its defaults: loopback (and every other non-public address) is refused
// before any connection is made, in both modes.
TEST(DownloadDefaults, NonPublicAddressesAreRefused) {
  testing::Nginx nginx;
  nginx.put("a.png", Fixtures::get().bytes("png"));
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string port = std::to_string(nginx.port());
  for (const std::string& url : {nginx.url("/a.png"), "http://localhost:" + port + "/a.png",
                                "http://[::1]:" + port + "/a.png", "http://[::ffff:127.0.0.1]:" + port + "/a.png",
                                "http://0.0.0.0:" + port + "/a.png", "http://2130706433:" + port + "/a.png"}) {
    for (const char* mode : {"", "&backgrounded=true"}) {
      Answer a = service.curl("", "/image/download?url=" + testing::query_escaped(url) + mode);
      EXPECT_EQ(a.status, 403u) << url << mode;
      EXPECT_EQ(a.body, R"({"code":"non-public-address","msg":"Connections to non-public addresses are refused"})")
          << url << mode;
    }
  }
  Answer proxy = service.curl("", "/image/original?proxy=" + testing::query_escaped(nginx.url("/a.png")));
  EXPECT_EQ(proxy.status, 403u) << proxy.body;
  EXPECT_EQ(nginx.requests_for("/a.png"), 0u);
}

TEST(DownloadReadOnly, NothingIsFetched) {
  testing::Nginx nginx;
  nginx.put("a.png", Fixtures::get().bytes("png"));
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}, {"VEXILO__SERVER__READ_ONLY", "true"}});
  ASSERT_NE(service.port(), 0) << service.output();
  for (const std::string& path : {"/image/download?url=" + testing::query_escaped(nginx.url("/a.png")),
                                 "/image/download?backgrounded=true&url=" + testing::query_escaped(nginx.url("/a.png")),
                                 "/image/original?proxy=" + testing::query_escaped(nginx.url("/a.png"))}) {
    Answer a = service.curl("", path);
    EXPECT_EQ(a.status, 400u) << path;
    EXPECT_EQ(a.body, R"({"code":"read-only","msg":"vexilo is in read-only mode"})") << path;
  }
  EXPECT_EQ(nginx.requests_for("/a.png"), 0u);
}

}  // namespace
}  // namespace vex::handlers
