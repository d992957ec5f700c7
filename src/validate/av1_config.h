// An AV1 decoder configuration record ("av1C"), as an MP4 sample entry and a WebM track's
// CodecPrivate carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vex::validate {

// The configuration OBUs of an "av1C" that are sequence headers (type 1): metadata OBUs
// (type 5) and any other go.
std::optional<std::string> av1c_sequence_headers(std::string_view p);

}  // namespace vex::validate
