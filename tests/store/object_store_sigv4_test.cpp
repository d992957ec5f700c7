// The signing and XML layer of the object store, offline: the published AWS examples, and a
// table of the store's own requests presigned again by botocore (tests/store/
// object_store_sigv4_oracle.py, Debian's python3-botocore) and compared string by string.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "store/object_store/body_text.h"
#include "store/object_store/sigv4.h"

namespace vex::store::s3 {
namespace {

std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Bucket bucket(std::string_view endpoint, UrlStyle style, std::string name = "vexilo",
              std::string region = "us-east-1") {
  auto url = config::Url::parse(endpoint);
  EXPECT_TRUE(url.has_value()) << endpoint;
  auto b = Bucket::make(*url, style, std::move(name), std::move(region));
  EXPECT_TRUE(b.has_value()) << endpoint << ": " << (b.has_value() ? "" : b.error().message());
  return std::move(b).value();
}

TEST(SigV4, PublishedPresignedGetExample) {
  Bucket b = bucket("https://s3.amazonaws.com", UrlStyle::VirtualHost, "examplebucket");
  Credentials c("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt);
  auto action = object_action(b, Operation::GetObject, "test.txt");
  ASSERT_TRUE(action.has_value());
  Presigned p = presign(*action, b, c, at(2013, 5, 24, 0, 0, 0), 86400);
  EXPECT_EQ(p.signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(p.url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, PublishedSigningKeyDerivation) {
  auto k = hmac_sha256("AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215");
  auto view = [](const std::array<unsigned char, 32>& a) {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
  };
  k = hmac_sha256(view(k), "us-east-1");
  k = hmac_sha256(view(k), "iam");
  k = hmac_sha256(view(k), "aws4_request");
  EXPECT_EQ(hex::encode(std::span<const std::uint8_t>(k.data(), k.size())),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// ---- the oracle table

struct OracleCase {
  std::string name;
  Bucket bucket;
  Action action;
  std::string key;
  Credentials credentials;
  std::chrono::system_clock::time_point now;
  std::uint64_t expires;
};

std::string run_oracle(const nlohmann::json& cases) {
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/sigv4-cases.json", out = dir + "/sigv4-answers.json";
  std::ofstream(in) << cases.dump();
  std::string cmd = "/usr/bin/python3 " VEX_SOURCE_DIR "/tests/store/object_store_sigv4_oracle.py < " + in +
                    " > " + out;
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "the botocore oracle failed (is python3-botocore installed? scripts/setup.sh installs it)";
  std::ostringstream ss;
  ss << std::ifstream(out).rdbuf();
  return ss.str();
}

TEST(SigV4, EveryActionMatchesBotocore) {
  Bucket path = bucket("http://127.0.0.1:4568", UrlStyle::Path);
  Bucket nested = bucket("http://127.0.0.1:9000/s3/", UrlStyle::Path, "media-bucket", "eu-west-1");
  Bucket vhost = bucket("https://storage.example.com", UrlStyle::VirtualHost, "media", "auto");
  Bucket vhost_port = bucket("http://localhost:8333/base/", UrlStyle::VirtualHost, "pics", "us-west-2");
  Bucket https_default = bucket("https://s3.example.net:443", UrlStyle::Path, "b", "ap-south-1");
  Credentials plain("S3RVER", "S3RVER", std::nullopt);
  Credentials token("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "tok/en+=with/slash");
  const std::string key = "001/042/0f8fad5b-d9cb-469f-a165-70867728950e";
  auto now = at(2024, 1, 2, 3, 4, 5);

  std::vector<OracleCase> cases;
  auto add = [&](std::string name, const Bucket& b, Result<Action, S3Error> a, std::string k, const Credentials& c,
                 std::uint64_t expires = 15) {
    ASSERT_TRUE(a.has_value()) << name;
    cases.push_back({std::move(name), b, std::move(a).value(), std::move(k), c, now, expires});
  };
  auto with = [](Result<Action, S3Error> a, std::vector<std::pair<std::string, std::string>> headers) {
    for (auto& [n, v] : headers) a->put_header(n, v);
    return a;
  };
  add("head-bucket path", path, head_bucket(path), "", plain);
  add("head-bucket vhost", vhost, head_bucket(vhost), "", token);
  add("head-bucket nested endpoint", nested, head_bucket(nested), "", plain);
  add("put png", path, with(object_action(path, Operation::PutObject, key), {{"content-type", "image/png"}, {"content-length", "5"}}), key, token);
  add("put with parameters", vhost, with(object_action(vhost, Operation::PutObject, key), {{"content-type", "text/plain; charset=utf-8"}, {"content-length", "0"}}), key, plain);
  add("put non-default port vhost", vhost_port, with(object_action(vhost_port, Operation::PutObject, key), {{"content-type", "video/mp4"}, {"content-length", "20971520"}}), key, token);
  add("create multipart", path, with(object_action(path, Operation::CreateMultipartUpload, key), {{"content-type", "image/webp"}}), key, plain);
  add("create multipart vhost token", vhost, with(object_action(vhost, Operation::CreateMultipartUpload, key), {{"content-type", "image/avif"}}), key, token);
  add("upload part 1", path, with(upload_part(path, key, 1, "2~abc/DEF+ghi="), {{"content-type", "application/octet-stream"}, {"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"content-length", "8388608"}}), key, plain);
  add("upload part 10000", vhost, with(upload_part(vhost, key, 10000, "upload+id/with=chars"), {{"content-type", "application/octet-stream"}, {"content-md5", "XrY7u+Ae7tCTyyK7j1rNww=="}, {"content-length", "0"}}), key, token);
  add("upload part nested", nested, with(upload_part(nested, key, 2, "x"), {{"content-length", "3"}, {"content-md5", "rL0Y20zC+Fzt72VPzMSk2A=="}, {"content-type", "application/octet-stream"}}), key, plain);
  add("complete", path, with(with_upload_id(path, Operation::CompleteMultipartUpload, key, "2~abc/DEF+ghi="), {{"content-type", "application/octet-stream"}}), key, token);
  add("complete vhost port", vhost_port, with(with_upload_id(vhost_port, Operation::CompleteMultipartUpload, key, "id"), {{"content-type", "application/octet-stream"}}), key, plain);
  add("abort", path, with_upload_id(path, Operation::AbortMultipartUpload, key, "2~abc/DEF+ghi="), key, plain);
  add("abort vhost token", vhost, with_upload_id(vhost, Operation::AbortMultipartUpload, key, "u"), key, token);
  add("get", path, object_action(path, Operation::GetObject, key), key, plain);
  add("get vhost token", vhost, object_action(vhost, Operation::GetObject, key), key, token, 3600);
  add("get https default port", https_default, object_action(https_default, Operation::GetObject, key), key, plain);
  add("head object", path, object_action(path, Operation::HeadObject, key), key, token);
  add("head object nested", nested, object_action(nested, Operation::HeadObject, key), key, plain);
  add("delete", path, object_action(path, Operation::DeleteObject, key), key, plain);
  add("delete vhost port", vhost_port, object_action(vhost_port, Operation::DeleteObject, key), key, token);
  add("key with space and non-ASCII", path, object_action(path, Operation::GetObject, "dir/a b+c~é.png"), "dir/a b+c~é.png", plain);
  ASSERT_GE(cases.size(), 20u);

  nlohmann::json in = nlohmann::json::array();
  std::vector<Presigned> ours;
  for (const OracleCase& c : cases) {
    ours.push_back(presign(c.action, c.bucket, c.credentials, c.now, c.expires));
    std::vector<std::pair<std::string, std::string>> query = c.action.query;
    in.push_back({{"method", c.action.method},
                  {"base", c.bucket.base_url()},
                  {"key", c.key},
                  {"query", query},
                  {"headers", c.action.headers},
                  {"access_key", c.credentials.access_key()},
                  {"secret_key", c.credentials.secret_key()},
                  {"token", c.credentials.session_token() ? nlohmann::json(*c.credentials.session_token()) : nlohmann::json()},
                  {"region", c.bucket.region()},
                  {"timestamp", "20240102T030405Z"},
                  {"expires", c.expires}});
  }
  auto answers = nlohmann::json::parse(run_oracle(in), nullptr, false);
  ASSERT_TRUE(answers.is_array());
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ours[i].canonical_request, answers[i]["canonical_request"].get<std::string>());
    EXPECT_EQ(ours[i].string_to_sign, answers[i]["string_to_sign"].get<std::string>());
    EXPECT_EQ(ours[i].signature, answers[i]["signature"].get<std::string>());
    EXPECT_EQ(ours[i].url, answers[i]["url"].get<std::string>());
  }
}

// ---- addresses, keys and the fixed texts

TEST(Bucket, BaseUrlsByStyleAndEndpoint) {
  struct Row {
    std::string endpoint;
    UrlStyle style;
    std::string base;
  } rows[] = {
      {"http://127.0.0.1:4568", UrlStyle::Path, "http://127.0.0.1:4568/vexilo/"},
      {"http://127.0.0.1:4568/", UrlStyle::Path, "http://127.0.0.1:4568/vexilo/"},
      {"http://host/s3/", UrlStyle::Path, "http://host/s3/vexilo/"},
      // Resolution drops an endpoint's last segment without a trailing "/".
      {"http://host/s3", UrlStyle::Path, "http://host/vexilo/"},
      {"HTTP://Host:80/", UrlStyle::Path, "http://host/vexilo/"},
      {"https://storage.example.com", UrlStyle::VirtualHost, "https://vexilo.storage.example.com/"},
      {"http://user:pass@minio:9000/base/", UrlStyle::VirtualHost, "http://vexilo.minio:9000/base/"},
  };
  for (const Row& r : rows) EXPECT_EQ(bucket(r.endpoint, r.style).base_url(), r.base) << r.endpoint;
  // Spans record endpoints without their user part.
  EXPECT_EQ(url_for_log(*config::Url::parse("http://user:pass@minio:9000/base/?x=1")), "http://minio:9000/base/");
}

TEST(Bucket, RefusedEndpointsAndKeys) {
  auto refused = [](std::string_view endpoint, UrlStyle style, std::string name = "vexilo") {
    auto b = Bucket::make(*config::Url::parse(endpoint), style, std::move(name), "r");
    return b.has_value() ? std::string() : b.error().message();
  };
  EXPECT_EQ(refused("ftp://files.example.com/", UrlStyle::Path), "unsupported Url scheme");
  EXPECT_EQ(refused("mailto:someone@example.com", UrlStyle::Path), "Url is missing the `host`");
  EXPECT_NE(refused("http://example.com/", UrlStyle::VirtualHost, "bad/name"), "");

  Bucket b = bucket("http://127.0.0.1:4568", UrlStyle::Path);
  for (std::string_view key : {"", "/abs", "../other-bucket/x", "a/../../x", "a/./b", ".", "a/.."}) {
    auto p = b.object_path(key);
    EXPECT_FALSE(p.has_value()) << key;
  }
  EXPECT_EQ(b.object_path("000/0f8fad5b-d9cb-469f-a165-70867728950e").value(),
            "/vexilo/000/0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(b.object_path("a..b/x?y#z").value(), "/vexilo/a..b/x%3Fy%23z");
}

TEST(SigV4, TokenOnlyWhenConfiguredAndExpiryInWholeSeconds) {
  Bucket b = bucket("http://127.0.0.1:4568", UrlStyle::Path);
  auto a = object_action(b, Operation::HeadObject, "000/x").value();
  Presigned without = presign(a, b, Credentials("a", "s", std::nullopt), at(2024, 1, 1, 0, 0, 0), 15);
  EXPECT_EQ(without.url.find("X-Amz-Security-Token"), std::string::npos);
  EXPECT_NE(without.url.find("&X-Amz-Expires=15&"), std::string::npos);
  Presigned with = presign(a, b, Credentials("a", "s", "t"), at(2024, 1, 1, 0, 0, 0), 15);
  EXPECT_NE(with.url.find("&X-Amz-Security-Token=t&"), std::string::npos);
  EXPECT_EQ(Credentials("a", "hunter2", "tok").log_form().find("hunter2"), std::string::npos);
}

TEST(SigV4, RangeHeaders) {
  using O = std::optional<std::uint64_t>;
  struct Row {
    O start, len;
    std::string header;
  } rows[] = {
      {{}, {}, "bytes=0-"},
      {100, {}, "bytes=100-"},
      {100, 50, "bytes=100-149"},
      {100, 1, "bytes=100-100"},
      {{}, 10, "bytes=0-9"},
      {UINT64_MAX - 1, 10, "bytes=18446744073709551614-18446744073709551615"},
  };
  for (const Row& r : rows) EXPECT_EQ(range_header(r.start, r.len), r.header);
}

TEST(Xml, CompletionDocumentAndUploadId) {
  EXPECT_EQ(completion_document({"\"a1\"", "\"b&2\"", "\"c\""}),
            "<CompleteMultipartUpload><Part><ETag>&quot;a1&quot;</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><ETag>&quot;b&amp;2&quot;</ETag><PartNumber>2</PartNumber></Part>"
            "<Part><ETag>&quot;c&quot;</ETag><PartNumber>3</PartNumber></Part></CompleteMultipartUpload>");
  auto id = read_upload_id(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>vexilo</Bucket><Key>000/x</Key>"
      "<UploadId>VXBsb2FkIElE+/=</UploadId></InitiateMultipartUploadResult>");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "VXBsb2FkIElE+/=");
  EXPECT_FALSE(read_upload_id("").has_value());
  EXPECT_FALSE(read_upload_id("<InitiateMultipartUploadResult><Key>k</Key></InitiateMultipartUploadResult>").has_value());
  EXPECT_FALSE(read_upload_id("not xml <").has_value());
}

TEST(BodyText, DecodingByCharsetAndByteOrderMark) {
  struct Row {
    std::optional<std::string> content_type;
    std::string bytes, text;
  } rows[] = {
      {{}, "plain \xff", "plain \xEF\xBF\xBD"},
      {"application/xml", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"text/plain; charset=no-such-label", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=latin1", std::string("\xFF\xFE" "h\0i\0", 6), "hi"},
      {"text/plain; charset=utf-16be", std::string("\0h\0i", 4), "hi"},
      {"text/plain; charset=\"UTF-16LE\"", std::string("h\0\0\xD8", 4), "h\xEF\xBF\xBD"},
      {"text/plain\x01; charset=latin1", "caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const Row& r : rows) EXPECT_EQ(decode_body(r.content_type, r.bytes), r.text) << r.bytes;
}

TEST(BodyText, PresignSecretsAreRedacted) {
  std::string body =
      "<Error><Code>SignatureDoesNotMatch</Code><CanonicalRequest>GET\n/vexilo/k\n"
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&amp;X-Amz-Credential=AKID%2F20240102%2Fus-east-1%2Fs3%2Faws4_request"
      "&amp;x-amz-security-token=sEcReT%2Ftoken&amp;X-Amz-SignedHeaders=host</CanonicalRequest>"
      "<Url>http://h/k?X-Amz-Signature%3Dabcdef%26next=1</Url></Error>";
  std::string out = redact_presign_values(body);
  EXPECT_EQ(out.find("sEcReT"), std::string::npos) << out;
  EXPECT_EQ(out.find("AKID"), std::string::npos) << out;
  EXPECT_EQ(out.find("abcdef"), std::string::npos) << out;
  EXPECT_NE(out.find("x-amz-security-token=REDACTED&amp;X-Amz-SignedHeaders=host"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Amz-Signature%3DREDACTED%26next=1"), std::string::npos) << out;
  EXPECT_NE(out.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
}

}  // namespace
}  // namespace vex::store::s3
