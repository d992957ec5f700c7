// What a WebP keeps of its chunks once its metadata is gone.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// A WebP keeps the chunks that decide its pixels: the bitstreams ("VP8 ", "VP8L"), alpha
// beside a lossy bitstream (a lossless one carries its own), the extended header (its flags
// cleared of what goes, its reserved bytes zero), and the animation with its frames (each
// frame keeps its alpha and bitstream only); never a colour profile. The RIFF size is that
// of what is kept, and nothing follows it. None when the chunks do not add up, or when a
// frame is one libwebp's demuxer refuses: no bitstream, a bitstream whose header does not
// read, a frame past the canvas or before the animation's parameters, or a still whose image
// is not the canvas.
std::optional<Bytes> keep_webp_image_chunks(Bytes bytes);

}  // namespace vex::validate
