/*
 * Turns raw query strings into typed records, or into a QueryError that ends up as a 400 answer.
 * parse_query_pairs splits and decodes once, and each read() works on that list, where order and
 * repeats are still visible. The plain records scan the pairs in one loop and stop at the first
 * bad one. The variant records look up one key at a time through single(), so a repeated or
 * unusable key makes them try the next variant instead of failing at once.
 */
#include "http/query.h"

#include "config/url.h"
#include "trace/trace.h"

namespace vex::http {
namespace {

QueryError duplicate(std::string_view field) {
  return {"duplicate field `" + std::string(field) + "`"};
}
QueryError missing(std::string_view field) {
  return {"missing field `" + std::string(field) + "`"};
}

// The match is exact: "True", "1" and the empty value of a bare "backgrounded" are refused.
Result<bool, QueryError> read_bool(const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return Err(QueryError{"provided string was not `true` or `false`"});
}

// One leading plus is allowed, but form decoding has already turned a literal "+" into a blank. So
// "limit=%2B5" reads as 5, while "limit=+5" arrives as " 5" and fails on the blank.
Result<std::uint64_t, QueryError> read_u64(std::string_view v) {
  if (v.empty()) return Err(QueryError{"cannot parse integer from empty string"});
  if (v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return Err(QueryError{"invalid digit found in string"});
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return Err(QueryError{"invalid digit found in string"});
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return Err(QueryError{"number too large to fit in target type"});
    n = n * 10 + d;
  }
  return n;
}

// The value of a key when it occurs exactly once.
const std::string* single(const QueryPairs& pairs, std::string_view key) {
  // Points into the caller's pairs, so the result is valid only while that list is unchanged. Null
  // means either absent or repeated; callers cannot tell which.
  const std::string* found = nullptr;
  for (const auto& [k, v] : pairs) {
    if (k != key) continue;
    if (found) return nullptr;
    found = &v;
  }
  return found;
}

// A decoded key or value as text ("+" a blank).
std::string form_text(std::string_view raw) { return percent_decode_text(raw, true); }

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

QueryPairs parse_query_pairs(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    auto amp = query.find('&');
    // Without a further "&", amp is npos and substr takes all that is left. Splitting comes before
    // decoding, so an escaped %26 or %3D stays inside its key or value.
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces give no pair: "a=1&&b=2" yields two pairs.
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" is key "a" with value "b=c".
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_text(piece), std::string());
    else
      out.emplace_back(form_text(piece.substr(0, eq)), form_text(piece.substr(eq + 1)));
  }
  return out;
}

// The URL Standard's rules: they accept what browsers send (blanks and non-ASCII text are
// percent-encoded, "http:host" gains its slashes) and refuse a bad host or port.
bool is_absolute_url(std::string_view text) { return config::Url::parse(text).has_value(); }

Result<UrlQuery, QueryError> UrlQuery::read(const QueryPairs& pairs) {
  std::optional<std::string> url;
  std::optional<bool> backgrounded;
  for (const auto& [k, v] : pairs) {
    if (k == "url") {
      if (url) return Err(duplicate("url"));
      url = v;
    } else if (k == "backgrounded") {
      if (backgrounded) return Err(duplicate("backgrounded"));
      VEX_TRY_ASSIGN(bool b, read_bool(v));
      backgrounded = b;
    }
  }
  // Only presence is checked here: "url=" counts as given, with an empty text.
  if (!url) return Err(missing("url"));
  return UrlQuery{std::move(*url), backgrounded.value_or(false)};
}

std::string UrlQuery::debug() const {
  return "UrlQuery { url: " + quoted(url) + ", backgrounded: " + (backgrounded ? "true" : "false") +
         " }";
}

Result<PageQuery, QueryError> PageQuery::read(const QueryPairs& pairs) {
  PageQuery q;
  // Repeats are tracked apart from the values. All three fields are optional, so an empty query
  // gives a record with none of them set.
  bool seen_slug = false, seen_ts = false, seen_limit = false;
  for (const auto& [k, v] : pairs) {
    if (k == "slug") {
      if (seen_slug) return Err(duplicate("slug"));
      seen_slug = true;
      q.slug = v;
    } else if (k == "timestamp") {
      if (seen_ts) return Err(duplicate("timestamp"));
      seen_ts = true;
      auto t = DateTime::parse_rfc3339(v);
      if (!t) return Err(QueryError{t.error().message()});
      q.timestamp = std::move(t).value();
    } else if (k == "limit") {
      if (seen_limit) return Err(duplicate("limit"));
      seen_limit = true;
      VEX_TRY_ASSIGN(q.limit, read_u64(v));
    }
  }
  return q;
}

Result<ClaimQuery, QueryError> ClaimQuery::read(const QueryPairs& pairs) {
  std::optional<UploadId> id;
  for (const auto& [k, v] : pairs) {
    if (k != "upload_id") continue;
    if (id) return Err(duplicate("upload_id"));
    auto parsed = UploadId::parse(v);
    if (!parsed) return Err(QueryError{parsed.error().message()});
    id = std::move(parsed).value();
  }
  if (!id) return Err(missing("upload_id"));
  return ClaimQuery{std::move(*id)};
}

Result<AliasQuery, QueryError> AliasQuery::read(const QueryPairs& pairs) {
  // A proxy that is no absolute URL is passed over, not refused: "proxy=x&alias=a" selects the
  // alias.
  if (const std::string* p = single(pairs, "proxy"); p && is_absolute_url(*p))
    return AliasQuery{Proxy{*p}};
  if (const std::string* a = single(pairs, "alias"))
    return AliasQuery{Alias{vex::Alias::from_existing(*a)}};
  return Err(QueryError{"data did not match any variant of untagged enum AliasQuery"});
}

// The order decides when several keys are given, and it differs from AliasQuery: with both an
// alias and a valid proxy, the alias wins here and the proxy wins there.
Result<ProcessSource, QueryError> ProcessSource::read(const QueryPairs& pairs) {
  if (const std::string* s = single(pairs, "src"))
    return ProcessSource{Source{vex::Alias::from_existing(*s)}};
  if (const std::string* a = single(pairs, "alias"))
    return ProcessSource{Alias{vex::Alias::from_existing(*a)}};
  if (const std::string* p = single(pairs, "proxy"); p && is_absolute_url(*p))
    return ProcessSource{Proxy{*p}};
  return Err(QueryError{"data did not match any variant of untagged enum ProcessSource"});
}

std::string ProcessSource::debug() const {
  if (auto* s = std::get_if<Source>(&value)) return "Source { src: " + s->src.log_form() + " }";
  if (auto* a = std::get_if<Alias>(&value)) return "Alias { alias: " + a->alias.log_form() + " }";
  // Relies on Proxy being the only alternative left; std::get would throw for a fourth one, so a
  // new variant needs its own branch above.
  return "Proxy { proxy: " + quoted(std::get<Proxy>(value).proxy) + " }";
}

Result<ProcessQuery, QueryError> ProcessQuery::read(const QueryPairs& pairs) {
  VEX_TRY_ASSIGN(ProcessSource source, ProcessSource::read(pairs));
  // The pairs are copied whole, so operations also holds the key that named the source.
  return ProcessQuery{std::move(source), pairs};
}

Response query_error_response(const Request& req, const QueryError& e) {
  // Neither the query string nor the reason is logged; the reason goes only to the client.
  VEX_EVENT(trace::Level::Debug, "vexilo::http::query",
            "Failed during Query extractor deserialization. Request path: {}",
            redacted_target(req.path()));
  return text_response(Status::bad_request, "Query deserialize error: " + e.message);
}

}  // namespace vex::http
