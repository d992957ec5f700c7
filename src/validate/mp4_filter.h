// What an MP4 keeps of its decoder configurations.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// Whether an MP4 or MOV (by its first box) has no compressed movie box ("cmov"), anywhere in
// its movie: ffprobe inflates one to whatever size it declares (a 1.5 MB file took 1.5 GB).
// Any other file passes.
bool mp4_movie_plain(std::string_view bytes);

// An MP4 whose sample entries keep no colour profile ("colr" of type "prof" or "rICC"), and
// whose HEVC or AV1 decoder configuration ("hvcC", "av1C") keeps only what decodes the
// pictures: the video, sequence and picture parameter sets of an HEVC stream, the sequence
// headers of an AV1 stream (SEI and metadata OBUs go, as anything else). A bitstream
// filter takes the other units out of the frames, never out of the configuration, which a
// stream copy carries over as it is. The boxes around it take its new size; the chunk
// offsets move with them when the movie box comes before the media data. None when the boxes
// do not add up, or nest deeper than any muxer writes.
std::optional<Bytes> keep_mp4_decoder_configuration(Bytes bytes);

}  // namespace vex::validate
