// RequestMetrics: counts and times every request.
//
// "vexilo.request.start" (+1) when the request enters; "vexilo.request.complete" (+1) and
// "vexilo.request.timings" (seconds) once its response has been written to the end or
// abandoned. All carry the label "path", the matched route pattern as Some("/pattern") or
// None (never the raw path); the completion metrics also carry "status" ("200 OK") when a
// response was produced. Each request is recorded exactly once.
#pragma once

#include <optional>
#include <string>

#include "http/handler.h"

namespace vex::http {

// The path label: Some("<pattern>") with the pattern quoted and escaped, or None.
std::string path_label(const std::optional<std::string>& pattern);

// The middleware; it takes no settings and is installed once per worker application.
Middleware request_metrics();

}  // namespace vex::http
