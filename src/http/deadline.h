// RequestDeadline: bounds a request by the client's "X-Request-Deadline".
//
// The header holds an absolute deadline as a signed decimal count of nanoseconds since
// 1970-01-01T00:00:00Z. The handler races a timer set to that instant: a handler that answers
// first answers normally (a deadline already past still lets a handler that needs no waiting
// answer); otherwise the client gets 408 {"code":"request-timeout","msg":"Deadline exceeded"}
// at once and the handler is cancelled at its next wait. A malformed header gives 400 with
// the code "parse-deadline" and the handler does not run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "http/handler.h"

namespace vex::http {

enum class ParseDeadlineError { HeaderString, HeaderFormat, Timestamp, Duration };

std::string_view parse_deadline_message(ParseDeadlineError e);

// How long is left until the deadline in the header, measured from now (the system clock,
// in nanoseconds since the epoch); zero when the deadline has passed, nullopt when the time
// left is too long for the monotonic clock to represent (the timer never fires).
Result<std::optional<std::chrono::nanoseconds>, ParseDeadlineError> parse_deadline(
    std::string_view header, __int128 now_ns);

// The middleware; it takes no settings and is installed once per worker application.
Middleware request_deadline();

}  // namespace vex::http
