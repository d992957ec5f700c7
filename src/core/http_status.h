// HTTP status texts shared by the error messages that name a status.
#pragma once

#include <string>
#include <string_view>

namespace vex {

// The standard reason phrase of an HTTP status ("Not Found"), empty for a status without one.
std::string_view http_reason_phrase(unsigned status) noexcept;

// The status as messages show it: "404 Not Found", or "599 <unknown status code>".
std::string http_status_text(unsigned status);

}  // namespace vex
