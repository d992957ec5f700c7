// What a WebM keeps of its tracks' codec data.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// A WebM whose AV1 tracks' decoder configuration (the "av1C" in CodecPrivate) keeps only
// its sequence headers, as in an MP4, and whose Vorbis tracks' comment header keeps no vendor
// and no comment (a stream copy carries the source's over: its encoder, titles, places). The
// bytes given up become a Void element after it, so that the file keeps its size and every
// position in it. None when the elements do not add up, nest deeper than any muxer writes,
// or a configuration does not read.
std::optional<Bytes> keep_webm_decoder_configuration(Bytes bytes);

}  // namespace vex::validate
