// The response bodies that the handlers share: the hash page records, the details response,
// the rendering of service errors and the streamed file body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/details.h"
#include "core/error.h"
#include "http/body.h"
#include "http/response.h"

namespace vex::http {

// One entry of a hash page. Written with its keys in byte order: aliases, details, hex.
struct HashJson {
  std::string hex;
  std::vector<std::string> aliases;
  std::optional<ApiDetails> details;
  nlohmann::json to_json() const;
};

// One page of hashes; absent slugs are left out, never written as null.
struct PageJson {
  std::uint64_t limit = 0;
  std::optional<std::string> current;
  std::optional<std::string> prev;
  std::optional<std::string> next;
  std::vector<HashJson> hashes;
  nlohmann::json to_json() const;
};

// The hash page answer: 200 with {"msg":"ok","page":{...}}.
Response hash_page_response(const PageJson& page);

// Writes the details in field order (width, height, frames, content_type, created_at, format)
// as the body of the prepared response, with content type "application/json" unless one is
// set; a details value that cannot be written gives a 500.
Response api_details_response(Response builder, const ApiDetails& details);

// The response of a service error: its status and JSON body.
Response error_response(const Error& e);
Response to_response(const ErrorResponse& e);

// A streamed body over the source: each chunk must arrive within 5 seconds of being asked
// for, or the body ends with the "Timeout in body" error (which aborts the response).
ResponseBodyPtr streaming_body(ResponseBodyPtr source,
                               std::chrono::milliseconds chunk_timeout = std::chrono::seconds(5));

// The prepared response with the streamed body; its headers stay as the caller set them.
Response streaming_response(Response builder, ResponseBodyPtr source);

}  // namespace vex::http
