// Query records: the typed forms of the query strings that the handlers take.
//
// A query string is read as form URL-encoded pairs (percent escapes, "+" for a blank). Plain
// records read pair by pair: a known key given twice is refused ("duplicate field `url`"),
// unknown keys are skipped, a missing required field is refused ("missing field `url`").
// AliasQuery and ProcessSource choose among variants: the first variant whose one field is
// present exactly once and reads well is taken.
//
// A refused query is answered 400 with the plain text "Query deserialize error: " and the
// reason, before the handler runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/alias.h"
#include "core/date_time.h"
#include "core/result.h"
#include "http/request.h"
#include "http/response.h"

namespace vex::http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits and decodes a query string ("a=1&b=x+y"); a pair without "=" has an empty value.
QueryPairs parse_query_pairs(std::string_view query);

// Why a query was refused: the reader's message.
struct QueryError {
  std::string message;
};

// Query of GET /image/download.
struct UrlQuery {
  std::string url;
  bool backgrounded = false;
  static Result<UrlQuery, QueryError> read(const QueryPairs& pairs);
  std::string debug() const;
};

// Query of GET /internal/hashes.
struct PageQuery {
  std::optional<std::string> slug;
  std::optional<DateTime> timestamp;
  std::optional<std::uint64_t> limit;
  static Result<PageQuery, QueryError> read(const QueryPairs& pairs);
};

// Query of GET /image/backgrounded/claim.
struct ClaimQuery {
  UploadId upload_id;
  static Result<ClaimQuery, QueryError> read(const QueryPairs& pairs);
};

// Selects stored media by a proxied URL or by alias.
struct AliasQuery {
  struct Proxy {
    std::string proxy;  // an absolute URL
  };
  struct Alias {
    vex::Alias alias;
  };
  std::variant<Proxy, Alias> value;
  static Result<AliasQuery, QueryError> read(const QueryPairs& pairs);
};

// The source of a processed image.
struct ProcessSource {
  struct Source {
    vex::Alias src;
  };
  struct Alias {
    vex::Alias alias;
  };
  struct Proxy {
    std::string proxy;
  };
  std::variant<Source, Alias, Proxy> value;
  static Result<ProcessSource, QueryError> read(const QueryPairs& pairs);
  // "Source { src: ... }" and the like, for span fields.
  std::string debug() const;
};

// Query of the processed-image routes: the source and every pair as an operation, in order.
struct ProcessQuery {
  ProcessSource source;
  QueryPairs operations;
  static Result<ProcessQuery, QueryError> read(const QueryPairs& pairs);
};

// True when text is an absolute URL by the URL Standard's rules (blanks and non-ASCII text are
// accepted and percent-encoded; a bad host or port is refused).
bool is_absolute_url(std::string_view text);

// The 400 answer to a refused query; logs the (redacted) request path.
Response query_error_response(const Request& req, const QueryError& e);

// Reads the request's query string as T; on refusal the error is the response to send.
template <class T>
Result<T, Response> read_query(const Request& req) {
  auto r = T::read(parse_query_pairs(req.query_string()));
  if (!r) return Err(query_error_response(req, r.error()));
  return std::move(r).value();
}

}  // namespace vex::http
