/*
 * Turns a description of one S3 request into a presigned URL, and writes and reads the two small
 * XML texts of a multipart upload, without sending anything. Bucket::make fixes the scheme,
 * authority and base path once; object_action and the helpers built on it add a checked key and
 * the operation's parameters; presign encodes, sorts, hashes and signs the result. Headers have to
 * be on the Action before presign runs, since the signature covers them. Digest contexts and the
 * derived signing key are kept per thread, so signing threads share no mutable state.
 */
#include "store/object_store/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace vex::store::s3 {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Spelled out as ASCII ranges because isalnum depends on the locale, and a byte left unencoded by
// mistake would change the signed path or query.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Lower-case digits, as Signature Version 4 expects for digests and the signature;
// percent-encoding uses the upper-case table instead. The byte 0xAF gives "af".
std::string to_hex(const unsigned char* data, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

// A host with a colon is an IPv6 literal and needs brackets, or its last group would read as a
// port: "::1" with port 9000 gives "[::1]:9000". A host already in brackets is kept as it is.
std::string authority_of(const std::string& host, std::optional<std::uint16_t> port) {
  std::string out = host;
  if (out.find(':') != std::string::npos && out.front() != '[') out = "[" + out + "]";
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// SHA-256 through one explicitly fetched implementation and per-thread contexts: the
// one-shot calls look the algorithm up again on every call, which costs more than the
// digest of a canonical request.
const EVP_MD* sha256_md() {
  // Fetched once, on first use by whichever thread comes first, and held until the process ends,
  // so the pointer can be handed out freely.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Sole owner of one OpenSSL context. Copying is deleted because two owners would free the same
// context twice.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MdCtx() = default;
  MdCtx(const MdCtx&) = delete;
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// The context is reused by later calls on the thread; the init call resets it, so nothing carries
// over from the previous digest.
void sha256(std::string_view data, unsigned char out[32]) {
  thread_local MdCtx c;
  EVP_DigestInit_ex(c.ctx, sha256_md(), nullptr);
  EVP_DigestUpdate(c.ctx, data.data(), data.size());
  EVP_DigestFinal_ex(c.ctx, out, nullptr);
}

// HMAC-SHA256 with a fixed key: the digest states after the inner and the outer padded
// key, copied for each message (RFC 2104).
class Hmac {
 public:
  // Brings the key to SHA-256's block of 64 bytes: a longer key is replaced by its 32-byte digest,
  // and what remains is zero. Calling it again replaces both saved states, so one object can serve
  // successive keys.
  void set_key(std::string_view key) {
    unsigned char k[64] = {};
    if (key.size() > 64) {
      sha256(key, k);
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    EVP_DigestInit_ex(inner_.ctx, sha256_md(), nullptr);
    EVP_DigestUpdate(inner_.ctx, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    EVP_DigestInit_ex(outer_.ctx, sha256_md(), nullptr);
    EVP_DigestUpdate(outer_.ctx, pad, 64);
  }
  // Hashes in the scratch context, leaving the two keyed states untouched for the next message.
  // That scratch context makes signing a mutation, so one object must not be used by two threads
  // at once.
  std::array<unsigned char, 32> sign(std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned char inner[32];
    EVP_MD_CTX_copy_ex(work_.ctx, inner_.ctx);
    EVP_DigestUpdate(work_.ctx, data.data(), data.size());
    EVP_DigestFinal_ex(work_.ctx, inner, nullptr);
    EVP_MD_CTX_copy_ex(work_.ctx, outer_.ctx);
    EVP_DigestUpdate(work_.ctx, inner, 32);
    EVP_DigestFinal_ex(work_.ctx, out.data(), nullptr);
    return out;
  }

 private:
  MdCtx inner_, outer_, work_;
};

// The signing key of one day, region and secret, ready to sign; kept per thread, since
// consecutive requests nearly always share all three.
struct KeyCache {
  std::string secret, date, region;
  Hmac hmac;
  // Needed because the strings start out empty: without the flag, a first call with empty
  // arguments would match and return an Hmac that has no key.
  bool set = false;
};

// The returned reference points into this thread's cache. Use it before the next call on the same
// thread, which may rekey it for another secret, day or region.
Hmac& signing_key(const std::string& secret, const std::string& date, const std::string& region) {
  thread_local KeyCache cache;
  if (!cache.set || cache.secret != secret || cache.date != date || cache.region != region) {
    // Passes the length explicitly, since a binary digest may contain zero bytes. The view only
    // borrows, so the array has to outlive its use.
    auto view = [](const std::array<unsigned char, 32>& a) {
      return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
    };
    // Each result is the key of the next step, so the order day, region, service, terminator is
    // fixed. The day and region must be those of the scope in the string to sign, or the service
    // derives a different key.
    auto k_date = hmac_sha256("AWS4" + secret, date);
    auto k_region = hmac_sha256(view(k_date), region);
    auto k_service = hmac_sha256(view(k_region), "s3");
    cache.hmac.set_key(view(hmac_sha256(view(k_service), "aws4_request")));
    cache.secret = secret;
    cache.date = date;
    cache.region = region;
    cache.set = true;
  }
  return cache.hmac;
}

// A blank is only remembered, and written when another character follows. Leading and trailing
// blanks therefore vanish and inner runs become one space: "  a \t b " gives "a b".
std::string trim_collapse(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Works character by character, so the "&" of an entity just written is not escaped again. Entity
// tags usually carry their own quotes, which come out as &quot;.
void escape_xml(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

const char* method_of(Operation op) {
  switch (op) {
    case Operation::HeadBucket:
    case Operation::HeadObject: return "HEAD";
    case Operation::PutObject:
    case Operation::UploadPart: return "PUT";
    case Operation::CreateMultipartUpload:
    case Operation::CompleteMultipartUpload: return "POST";
    case Operation::AbortMultipartUpload:
    case Operation::DeleteObject: return "DELETE";
    case Operation::GetObject: return "GET";
  }
  // Reached only by a value outside the enumerators; each named operation returns above.
  return "GET";
}

}  // namespace

std::string S3Error::log_form() const { return fmt::format("S3Error({:?})", message_); }

UrlParts split_url(const config::Url& url) {
  const std::string& s = url.str();
  std::size_t at = s.find("://");
  // Without "://" the scan starts after the first colon. With no colon either, npos + 1 wraps to 0
  // and the whole text is scanned.
  at = at == std::string::npos ? s.find(':') + 1 : at + 3;
  std::size_t path_at = s.find_first_of("/?#", at);
  if (path_at == std::string::npos) return {s, "/", ""};
  if (s[path_at] != '/') return {s.substr(0, path_at), "/", s.substr(path_at)};
  std::size_t end = s.find_first_of("?#", path_at);
  if (end == std::string::npos) return {s.substr(0, path_at), s.substr(path_at), ""};
  return {s.substr(0, path_at), s.substr(path_at, end - path_at), s.substr(end)};
}

std::string_view url_style_name(UrlStyle style) noexcept {
  return style == UrlStyle::Path ? "Path" : "VirtualHost";
}

// Rebuilt from scheme, host, port and path rather than cut from the text, so the query and
// fragment are left out as well.
std::string url_for_log(const config::Url& url) {
  std::string out = url.scheme() + "://" + authority_of(url.host(), url.port()) + split_url(url).path;
  return out;
}

std::string Credentials::log_form() const {
  return fmt::format("Credentials {{ access_key: {:?}, secret_key: <redacted>, session_token: {} }}",
                     access_key_, session_token_ ? "<redacted>" : "None");
}

Result<Bucket, S3Error> Bucket::make(const config::Url& endpoint, UrlStyle style, std::string name,
                                     std::string region) {
  if (endpoint.host().empty()) return Err(S3Error("Url is missing the `host`"));
  if (endpoint.scheme() != "http" && endpoint.scheme() != "https") {
    return Err(S3Error("unsupported Url scheme"));
  }
  Bucket b;
  b.scheme_ = endpoint.scheme();
  std::string path = split_url(endpoint).path;
  if (style == UrlStyle::VirtualHost) {
    // The endpoint's port is left out of the text to parse, so a port found afterwards can only
    // come from the name. The real port is added back when the authority is formed.
    std::string host = name + "." + endpoint.host();
    auto parsed = config::Url::parse(b.scheme_ + "://" + host + "/");
    if (!parsed.has_value()) return Err(S3Error(parsed.error()));
    // A name that ends the host early ("a/b", "a?b") would address another resource.
    std::string lowered = host;
    // The comparison is made in lower case, so a name with capitals is not refused for its case
    // alone.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (parsed->host() != lowered || parsed->port()) return Err(S3Error("invalid domain character"));
    b.authority_ = authority_of(parsed->host(), endpoint.port());
    b.base_path_ = path.empty() ? "/" : path;
  } else {
    b.authority_ = authority_of(endpoint.host(), endpoint.port());
    // Resolution of "<name>/": the endpoint's last segment is replaced.
    std::size_t slash = path.rfind('/');
    // An endpoint path "/s3/v1" with the name "media" gives "/s3/media/", and so does "/s3/". A
    // slash in the name is encoded, which keeps the bucket to one segment.
    b.base_path_ = path.substr(0, slash + 1) + uri_encode(name, false) + "/";
  }
  b.name_ = std::move(name);
  b.region_ = std::move(region);
  return b;
}

// Checks whole segments of the raw key: "a/../b" is refused, while "a..b" and "a//b" pass.
// Encoding would not disarm dot segments, because "." is unreserved and stays as it is.
Result<std::string, S3Error> Bucket::object_path(std::string_view key) const {
  bool refused = key.empty() || key.front() == '/';
  std::size_t at = 0;
  while (!refused && at <= key.size()) {
    std::size_t end = key.find('/', at);
    std::string_view seg = key.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    refused = seg == "." || seg == "..";
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (refused) return Err(S3Error("Invalid object identifier"));
  return base_path_ + uri_encode(key, true);
}

// Folding the name first makes "Range" and "range" one entry, and gives the map the byte order
// that the signed header list needs. The cast to unsigned char matters because tolower is
// undefined for negative values.
void Action::put_header(std::string name, std::string value) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  headers[std::move(name)] = std::move(value);
}

Action head_bucket(const Bucket& bucket) {
  return Action{Operation::HeadBucket, method_of(Operation::HeadBucket), bucket.base_path(), {}, {}};
}

Result<Action, S3Error> object_action(const Bucket& bucket, Operation op, std::string_view key) {
  auto path = bucket.object_path(key);
  if (!path.has_value()) return Err(std::move(path).error());
  Action a{op, method_of(op), std::move(path).value(), {}, {}};
  // This parameter tells the POST that starts an upload from the one that completes it. presign
  // writes each parameter as name=value, so it is sent and signed as "uploads=1".
  if (op == Operation::CreateMultipartUpload) a.query.emplace_back("uploads", "1");
  return a;
}

Result<Action, S3Error> upload_part(const Bucket& bucket, std::string_view key, std::uint16_t part_number,
                                    std::string_view upload_id) {
  auto a = object_action(bucket, Operation::UploadPart, key);
  if (!a.has_value()) return a;
  a->query.emplace_back("partNumber", std::to_string(part_number));
  // Stored raw, because presign encodes it; encoding here as well would turn "%" into "%25" and
  // name another upload.
  a->query.emplace_back("uploadId", std::string(upload_id));
  return a;
}

Result<Action, S3Error> with_upload_id(const Bucket& bucket, Operation op, std::string_view key,
                                       std::string_view upload_id) {
  auto a = object_action(bucket, op, key);
  if (!a.has_value()) return a;
  a->query.emplace_back("uploadId", std::string(upload_id));
  return a;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size() + 8);
  // Iterating as unsigned char keeps both table indexes within 0 to 15 for bytes above 127.
  // Multi-byte characters are encoded byte by byte: "é" in UTF-8 gives "%C3%A9", and a space gives
  // "%20", not "+".
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

// The request has to go out with the action's method and with the header values signed here, or
// the service computes another signature. `expires` is written into the URL without a range check.
Presigned presign(const Action& action, const Bucket& bucket, const Credentials& credentials,
                  std::chrono::system_clock::time_point now, std::uint64_t expires) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sixteen characters and the terminating null: eight date digits, "T", six time digits and "Z",
  // in UTC.
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string amz_date(stamp);
  // Cut from the same stamp rather than read from the clock again, so the scope's day and the
  // timestamp agree even around midnight.
  std::string date = amz_date.substr(0, 8);
  std::string scope = date + "/" + bucket.region() + "/s3/aws4_request";

  // The signed headers: the action's and "host", in name order.
  std::string signed_headers;
  std::string canonical_headers;
  {
    std::map<std::string, std::string> all(action.headers.begin(), action.headers.end());
    // Set after the copy, so it replaces a "host" the action may hold: the signed host is the one
    // in the URL.
    all["host"] = bucket.authority();
    for (const auto& [name, value] : all) {
      if (!signed_headers.empty()) signed_headers += ';';
      signed_headers += name;
      canonical_headers += name;
      canonical_headers += ':';
      canonical_headers += trim_collapse(value);
      canonical_headers += '\n';
    }
  }

  // The query in URL order: the operation's parameters, then the signature's.
  std::vector<std::pair<std::string, std::string>> params;
  params.reserve(action.query.size() + 6);
  for (const auto& [k, v] : action.query) params.emplace_back(uri_encode(k, false), uri_encode(v, false));
  params.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  // The scope's slashes are encoded too, as "%2F", since this is a query value and not a path.
  params.emplace_back("X-Amz-Credential", uri_encode(credentials.access_key() + "/" + scope, false));
  params.emplace_back("X-Amz-Date", amz_date);
  params.emplace_back("X-Amz-Expires", std::to_string(expires));
  params.emplace_back("X-Amz-SignedHeaders", uri_encode(signed_headers, false));
  // The token is added before the canonical query is built, so the signature covers it.
  if (credentials.session_token()) {
    params.emplace_back("X-Amz-Security-Token", uri_encode(*credentials.session_token(), false));
  }
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += k;
    query += '=';
    query += v;
  }
  std::vector<std::pair<std::string, std::string>> sorted = params;
  // The signature needs the parameters sorted by encoded name, while the URL keeps its own order.
  // Sorting is by byte, so capitals come first: "X-Amz-Date" goes before "partNumber".
  std::sort(sorted.begin(), sorted.end());
  std::string canonical_query;
  for (const auto& [k, v] : sorted) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += k;
    canonical_query += '=';
    canonical_query += v;
  }

  Presigned out;
  out.canonical_request.reserve(256 + canonical_query.size() + canonical_headers.size());
  out.canonical_request += action.method;
  out.canonical_request += '\n';
  out.canonical_request += action.path;
  out.canonical_request += '\n';
  out.canonical_request += canonical_query;
  out.canonical_request += '\n';
  out.canonical_request += canonical_headers;
  // Each header line already ends in a newline, so this one makes the empty line that must
  // separate the headers from the list of their names.
  out.canonical_request += '\n';
  out.canonical_request += signed_headers;
  // Stands where the body's hash would go, so a URL can be signed before the body is known and
  // does not vouch for its content.
  out.canonical_request += "\nUNSIGNED-PAYLOAD";

  out.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(out.canonical_request);
  auto sig = signing_key(credentials.secret_key(), date, bucket.region()).sign(out.string_to_sign);
  out.signature = to_hex(sig.data(), sig.size());
  // The signature is appended last and is not part of the canonical query, as it cannot cover
  // itself. Being hexadecimal, it needs no encoding.
  out.url = bucket.scheme() + "://" + bucket.authority() + action.path + "?" + query +
            "&X-Amz-Signature=" + out.signature;
  return out;
}

// Part numbers come from the position, the first tag being part 1, so the caller must pass the
// tags in part order with no gaps.
std::string completion_document(const std::vector<std::string>& etags) {
  std::string out = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    out += "<Part><ETag>";
    escape_xml(out, etags[i]);
    out += "</ETag><PartNumber>";
    out += std::to_string(static_cast<std::uint16_t>(i + 1));
    out += "</PartNumber></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

Result<std::string, S3Error> read_upload_id(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Err(S3Error(fmt::format("{} at offset {}", parsed.description(), parsed.offset)));
  pugi::xml_node root = doc.document_element();
  if (!root) return Err(S3Error("No document element"));
  // Drops a namespace prefix, so "s3:UploadId" matches as well as "UploadId". The search looks at
  // any depth below the root, but not at the root itself.
  auto named = [](pugi::xml_node n) {
    std::string_view name = n.name();
    auto colon = name.find(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name == "UploadId";
  };
  pugi::xml_node found = root.find_node(named);
  if (!found) return Err(S3Error("missing field `UploadId`"));
  // Copied into a string here because child_value points into the document, which is destroyed on
  // return.
  return std::string(found.child_value());
}

std::string range_header(std::optional<std::uint64_t> from_start, std::optional<std::uint64_t> len) {
  std::uint64_t start = from_start.value_or(0);
  if (!len) return fmt::format("bytes={}-", start);
  // Raising 0 to 1 keeps n - 1 below from wrapping around to the largest value.
  std::uint64_t n = *len == 0 ? 1 : *len;
  // Both ends are inclusive: start 100 and length 50 give "bytes=100-149". The test subtracts
  // instead of adding, so it cannot overflow itself.
  std::uint64_t end = n - 1 > UINT64_MAX - start ? UINT64_MAX : start + (n - 1);
  return fmt::format("bytes={}-{}", start, end);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  sha256(data, md);
  return to_hex(md, sizeof md);
}

// One-shot form, used for the key derivation, where each key signs a single message. Request
// signatures go through Hmac, which keeps its keyed states between messages.
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

}  // namespace vex::store::s3
