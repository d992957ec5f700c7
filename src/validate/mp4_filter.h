// What an MP4 keeps of its decoder configurations.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// An MP4 whose HEVC or AV1 decoder configuration ("hvcC", "av1C") keeps only what decodes
// the pictures: the video, sequence and picture parameter sets of an HEVC stream, the
// sequence headers of an AV1 stream (SEI and metadata OBUs go, as anything else). A bitstream
// filter takes the other units out of the frames, never out of the configuration, which a
// stream copy carries over as it is. The boxes around it take its new size; the chunk
// offsets move with them when the movie box comes before the media data. None when the boxes
// do not add up, or nest deeper than any muxer writes.
std::optional<Bytes> keep_mp4_decoder_configuration(Bytes bytes);

}  // namespace vex::validate
