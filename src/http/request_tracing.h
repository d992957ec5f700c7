// RequestTracing: one root span "HTTP request" per request.
//
// The span continues the caller's trace when the request carries a W3C trace context
// ("traceparent", "tracestate"), and the handler spans run inside it. It records the request
// (method, matched route or "default", target with the delete token redacted, host, client
// address, user agent) and, once the handler answered, the status. A response that carries
// an error (a status of 400 or more with a body: the service's JSON error bodies and the
// extractors' plain-text refusals) is logged as "Error encountered while processing the
// incoming HTTP request: <error>", at WARN for 400 to 499 and at ERROR otherwise.
#pragma once

#include <string>

#include "http/handler.h"

namespace vex::http {

inline constexpr const char* kRequestTracingTarget = "vexilo::http";

// The error a response carries, or empty when it carries none: the service error's detail
// when the response has one, else the "msg" of a JSON error body, else the text body.
std::string response_error_text(const Response& res);

// The middleware; installed once per worker application, innermost of the four.
Middleware request_tracing();

}  // namespace vex::http
