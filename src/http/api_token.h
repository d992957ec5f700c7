// ApiTokenCheck: the guard of the administrators' routes.
//
// A request passes only when its "x-api-token" header (the first one; a value with bytes
// outside visible ASCII and tab counts as none) has exactly the configured key's bytes. The
// comparison takes constant time for keys of the same length. Without a configured key, or
// with an empty one, every request is refused. A refused request is answered 401 with {"code":"invalid-api-token",
// "msg":"Invalid API Key"} and its body is left unread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace vex::http {

// True when the header value lets the request through.
bool api_token_matches(std::optional<std::string_view> header,
                       const std::optional<std::string>& key);

// The middleware for a scope.
Middleware api_token_check(std::optional<std::string> key);

}  // namespace vex::http
