// What a GIF keeps of its blocks once its metadata is gone.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// A GIF keeps its screen and colour tables, the first loop extension ("NETSCAPE2.0" or
// "ANIMEXTS1.0") as its 3-byte block alone, graphic control extensions as their 4-byte block
// alone, and image data up to the code that ends it, up to the trailer. Comments, plain text
// (with the graphic control that applies to it), every other application extension
// (ImageMagick's own IPTC and 8BIM blocks among them), a loop or control block of another
// size and anything after the trailer go. None when the blocks do not add up to the file or
// an image's code size is one no decoder reads; a file that ends between blocks is given its
// trailer.
std::optional<Bytes> keep_gif_image_blocks(Bytes bytes);

}  // namespace vex::validate
