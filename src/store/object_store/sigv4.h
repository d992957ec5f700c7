// The S3 side of the object store with no I/O: the bucket's address, the credentials, the
// actions the store sends, their presigning (AWS Signature Version 4, query form, with an
// unsigned payload), the CompleteMultipartUpload document and the CreateMultipartUpload
// answer.
//
// Object URLs are the bucket's base path followed by the key's segments, each byte outside
// the unreserved set (A-Z a-z 0-9 - . _ ~) percent-encoded, "/" kept. No dot-segment
// removal happens, so a key can never climb out of the bucket; keys that are empty, start
// with "/" or hold a "." or ".." segment are refused instead (identifiers come from the
// repository, which migrations and imports fill). The same encoded path is the canonical
// URI of the signature: S3 does not encode twice.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/url.h"
#include "core/error_base.h"
#include "core/result.h"

namespace vex::store::s3 {

// A failure to form the bucket's address or an object's URL, or to read an XML answer.
class S3Error final : public ErrorBase {
 public:
  explicit S3Error(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }
  std::string log_form() const override;

 private:
  std::string message_;
};

enum class UrlStyle { Path, VirtualHost };
// "Path" or "VirtualHost", as spans record it.
std::string_view url_style_name(UrlStyle style) noexcept;

// A serialised URL cut in three: "scheme://[userinfo@]host[:port]", the path ("/" at the
// least) and the rest (query and fragment, with their "?" and "#").
struct UrlParts {
  std::string origin;
  std::string path;
  std::string rest;
};
UrlParts split_url(const config::Url& url);

// The endpoint's URL with any user name and password taken out, for spans and logs.
std::string url_for_log(const config::Url& url);

class Credentials {
 public:
  Credentials(std::string access_key, std::string secret_key, std::optional<std::string> session_token)
      : access_key_(std::move(access_key)),
        secret_key_(std::move(secret_key)),
        session_token_(std::move(session_token)) {}
  const std::string& access_key() const noexcept { return access_key_; }
  const std::string& secret_key() const noexcept { return secret_key_; }
  const std::optional<std::string>& session_token() const noexcept { return session_token_; }
  // Names which parts are set; never shows the secret key or the token.
  std::string log_form() const;

 private:
  std::string access_key_;
  std::string secret_key_;
  std::optional<std::string> session_token_;
};

class Bucket {
 public:
  // Path style: the endpoint resolved against "<name>/" (an endpoint path without a
  // trailing "/" loses its last segment). Virtual-host style: the endpoint with the host
  // "<name>.<host>". Fails with "Url is missing the `host`", "unsupported Url scheme" or the
  // URL parser's complaint.
  static Result<Bucket, S3Error> make(const config::Url& endpoint, UrlStyle style, std::string name,
                                      std::string region);

  const std::string& name() const noexcept { return name_; }
  const std::string& region() const noexcept { return region_; }
  const std::string& scheme() const noexcept { return scheme_; }
  // The host as the Host header carries it: lower case, the port only when not the default.
  const std::string& authority() const noexcept { return authority_; }
  // Ends in "/".
  const std::string& base_path() const noexcept { return base_path_; }
  std::string base_url() const { return scheme_ + "://" + authority_ + base_path_; }

  // The URL path of an object: the base path and the key's encoded segments.
  Result<std::string, S3Error> object_path(std::string_view key) const;

 private:
  Bucket() = default;
  std::string name_, region_, scheme_, authority_, base_path_;
};

enum class Operation {
  HeadBucket,
  PutObject,
  CreateMultipartUpload,
  UploadPart,
  CompleteMultipartUpload,
  AbortMultipartUpload,
  GetObject,
  HeadObject,
  DeleteObject,
};

// One S3 request before signing: method, the URL path, the operation's own query
// parameters (unencoded, in order) and the headers to sign, kept sorted by name (lower
// case; putting a name again replaces its value).
struct Action {
  Operation operation;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;

  void put_header(std::string name, std::string value);
};

// The actions of the store. Those of an object fail only on a refused key.
Action head_bucket(const Bucket& bucket);
Result<Action, S3Error> object_action(const Bucket& bucket, Operation op, std::string_view key);
Result<Action, S3Error> upload_part(const Bucket& bucket, std::string_view key, std::uint16_t part_number,
                                    std::string_view upload_id);
Result<Action, S3Error> with_upload_id(const Bucket& bucket, Operation op, std::string_view key,
                                       std::string_view upload_id);

// The presigned request and what went into its signature.
struct Presigned {
  std::string url;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

// Signs `action` at `now` for `expires` seconds. The URL's query is the operation's
// parameters, then X-Amz-Algorithm, -Credential, -Date, -Expires, -SignedHeaders,
// -Security-Token (with a token) and -Signature. The signing key is derived once per day,
// region and secret on each thread.
Presigned presign(const Action& action, const Bucket& bucket, const Credentials& credentials,
                  std::chrono::system_clock::time_point now, std::uint64_t expires);

// RFC 3986 percent-encoding of every byte outside the unreserved set; "/" is kept when
// `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// <CompleteMultipartUpload><Part><ETag>..</ETag><PartNumber>1</PartNumber></Part>..
// </CompleteMultipartUpload>: no declaration, no namespace, no whitespace.
std::string completion_document(const std::vector<std::string>& etags);
// The text of the first "UploadId" element below the document element, namespaces aside.
Result<std::string, S3Error> read_upload_id(std::string_view xml);

// The "range" header of a GetObject: bytes=<start>- or bytes=<start>-<start + len - 1>; the
// end is saturated, never wrapped. A len of 0 has no range (callers send no request).
std::string range_header(std::optional<std::uint64_t> from_start, std::optional<std::uint64_t> len);

// Digests (OpenSSL).
std::string sha256_hex(std::string_view data);
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data);

}  // namespace vex::store::s3
