// Reading a JSON request body.
//
// The body must be declared JSON (Content-Type application/json, or a "+json" type) and hold
// at most 2 MiB. Refusals are plain text before the handler runs: a wrong content type gives
// 415 "Content type error", a larger body 413, a body that is not JSON or does not fit the
// record 400 "Json deserialize error: " with the reason.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "http/query.h"
#include "http/request.h"
#include "http/response.h"

namespace vex::http {

inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

boost::asio::awaitable<Result<nlohmann::json, Response>> read_json_body(
    Request& req, std::size_t limit = kJsonBodyLimit);

// AliasQuery from a JSON object: {"proxy": "<absolute URL>"} or {"alias": "<text>"}.
Result<AliasQuery, QueryError> alias_query_from_json(const nlohmann::json& value);

boost::asio::awaitable<Result<AliasQuery, Response>> read_json_alias_query(Request& req);

}  // namespace vex::http
