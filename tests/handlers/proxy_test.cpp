// Proxied originals against the service as a child process: a URL is fetched from nginx once,
// cached under a new alias and served from the copy afterwards; and originals behind an object
// store with a public endpoint are answered with a redirect to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "handlers/upload_service.h"
#include "store/s3rver_endpoint.h"
#include "support/nginx.h"

namespace vex::handlers {
namespace {

using test_media::Fixtures;

const std::string kToken = "-H 'x-api-token: test-key'";

TEST(ProxiedOriginal, IsFetchedOnceThenServedFromTheCachedCopy) {
  testing::Nginx nginx;
  nginx.put("p.png", Fixtures::get().bytes("png"));
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}});
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string query = "proxy=" + testing::query_escaped(nginx.url("/p.png"));

  // Not cached yet: HEAD and the details never fetch.
  EXPECT_EQ(service.curl("-I", "/image/original?" + query).status, 404u);
  Answer details = service.curl("", "/image/details/original?" + query);
  EXPECT_EQ(details.status, 404u);
  EXPECT_EQ(details.body, R"({"msg":"Provided proxy URL has not been cached"})");
  EXPECT_EQ(nginx.requests_for("/p.png"), 0u);

  // The stored copy is the ingested file (metadata stripped), served the same every time.
  Answer first = service.curl("", "/image/original?" + query);
  ASSERT_EQ(first.status, 200u) << first.body;
  ASSERT_TRUE(first.body.starts_with("\x89PNG\r\n"));
  EXPECT_EQ(nginx.requests_for("/p.png"), 1u);

  Answer aliases = service.curl(kToken, "/internal/aliases?" + query);
  ASSERT_EQ(aliases.status, 200u) << aliases.body;
  ASSERT_EQ(aliases.json()["aliases"].size(), 1u);
  const std::string alias = aliases.json()["aliases"][0];

  // Served from the copy: by proxy (a range applies to it too), by alias, HEAD and details.
  Answer second = service.curl("", "/image/original?" + query);
  EXPECT_EQ(second.status, 200u);
  EXPECT_TRUE(second.body == first.body);
  Answer ranged = service.curl("-H 'Range: bytes=0-7'", "/image/original?" + query);
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_TRUE(ranged.body == first.body.substr(0, 8));
  EXPECT_TRUE(service.curl("", "/image/original?alias=" + alias).body == first.body);
  EXPECT_EQ(service.curl("-I", "/image/original?" + query).status, 200u);
  EXPECT_EQ(service.curl("", "/image/details/original?" + query).status, 200u);
  EXPECT_EQ(nginx.requests_for("/p.png"), 1u);

  // A remote 404 relates nothing.
  const std::string missing = "proxy=" + testing::query_escaped(nginx.url("/gone.png"));
  Answer gone = service.curl("", "/image/original?" + missing);
  EXPECT_EQ(gone.status, 500u);
  EXPECT_EQ(gone.body, R"({"code":"download-file-error","msg":"Unable to download image, bad response 404 Not Found"})");
  EXPECT_EQ(service.curl(kToken, "/internal/aliases?" + missing).status, 404u);
}

// Concurrent first requests for one proxied URL (its origin slow enough for them to meet)
// share one fetch, one ingest and one alias, and are all served the same bytes.
TEST(ProxiedOriginal, ConcurrentFirstRequestsShareOneFetch) {
  const std::string png = Fixtures::get().bytes("png");
  // About two seconds for the file.
  testing::Nginx nginx("location = /p.png { limit_rate " + std::to_string(std::max<std::size_t>(png.size() / 2, 1)) + "; }");
  nginx.put("p.png", png);
  Service service(Env{{"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"}});
  ASSERT_NE(service.port(), 0) << service.output();
  const std::string query = "proxy=" + testing::query_escaped(nginx.url("/p.png"));
  const std::filesystem::path out = service.tmp() / "answers";
  std::filesystem::create_directories(out);
  constexpr int kClients = 20;
  std::string args;
  for (int i = 0; i < kClients; ++i)
    args += " -o " + quote((out / std::to_string(i)).string()) + " " + quote(service.url("/image/original?" + query));
  auto codes = test_media::shell("curl -sS --max-time 60 -Z --parallel-immediate --parallel-max " +
                                 std::to_string(kClients) + " -w '%{http_code}\\n'" + args).out;
  std::string expected;
  for (int i = 0; i < kClients; ++i) expected += "200\n";
  EXPECT_EQ(codes, expected) << service.output();
  const std::string first = test_media::shell("cat " + quote((out / "0").string())).out;
  EXPECT_TRUE(first.starts_with("\x89PNG\r\n"));
  for (int i = 1; i < kClients; ++i)
    EXPECT_TRUE(test_media::shell("cat " + quote((out / std::to_string(i)).string())).out == first) << i;
  EXPECT_EQ(nginx.requests_for("/p.png"), 1u);
  Answer aliases = service.curl(kToken, "/internal/aliases?" + query);
  ASSERT_EQ(aliases.status, 200u) << aliases.body;
  EXPECT_EQ(aliases.json()["aliases"].size(), 1u) << aliases.body;
}

// The service on a bucket of s3rver whose public endpoint is set: originals, by path and by
// query, are a 303 to the object's public URL (the endpoint with the identifier as its path),
// and nothing is streamed.
TEST(PublicEndpoint, OriginalsRedirectToThePublicUrl) {
  const std::string endpoint = testing::s3rver_endpoint();
  const std::string public_endpoint = "https://cdn.example.com";
  Service service(Env{{"VEXILO__STORE__TYPE", "object_storage"},
                   {"VEXILO__STORE__ENDPOINT", endpoint},
                   {"VEXILO__STORE__USE_PATH_STYLE", "true"},
                   {"VEXILO__STORE__BUCKET_NAME", "vexilo"},
                   {"VEXILO__STORE__REGION", "us-east-1"},
                   {"VEXILO__STORE__ACCESS_KEY", "S3RVER"},
                   {"VEXILO__STORE__SECRET_KEY", "S3RVER"},
                   {"VEXILO__STORE__PUBLIC_ENDPOINT", public_endpoint}});
  ASSERT_NE(service.port(), 0) << service.output();
  Answer up = service.upload("png");
  ASSERT_EQ(up.status, 201u) << up.body;
  const std::string file = up.json()["files"][0]["file"];
  Answer identifier = service.curl(kToken, "/internal/identifier?alias=" + file);
  ASSERT_EQ(identifier.status, 200u) << identifier.body;
  const std::string id = identifier.json()["identifier"];

  for (const std::string& path : {"/image/original/" + file, "/image/original?alias=" + file}) {
    Answer a = service.curl("-o /dev/null -D - -H 'Range: bytes=0-1'", path);
    EXPECT_EQ(a.status, 303u) << path;
    std::string head = a.body;
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string location_line = "location: " + public_endpoint + "/" + id;
    for (auto& c : location_line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find(location_line + "\r\n"), std::string::npos) << path << "\n" << a.body;
    EXPECT_EQ(head.find("content-range"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace vex::handlers
