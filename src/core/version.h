// The service's name and version as it announces itself.
#pragma once

namespace vex {

inline constexpr const char* kName = "vexilo";
inline constexpr const char* kVersion = "0.5.0";
// Sent as the User-Agent of every outgoing HTTP request.
inline constexpr const char* kUserAgent = "vexilo v0.5.0-main";

}  // namespace vex
