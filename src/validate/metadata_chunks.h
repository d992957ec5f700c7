// What is left of a picture's container once its metadata is gone. ExifTool's "-all=" leaves
// metadata it cannot rewrite in place or never reads: the Brotli-compressed boxes of a JPEG XL
// ("brob"), its JPEG reconstruction data ("jbrd", from which the original JPEG with all its
// markers comes back), PNG chunks it does not know, the segments after a JPEG's first scan.
// Each filter here is a whitelist of what decides the pixels and timing, down to the fields
// of a block: a block on the list keeps only what its type defines, and everything else goes,
// whatever it is called and wherever it stands.
#pragma once

#include <optional>

#include "core/bytes.h"
#include "validate/avif_filter.h"
#include "validate/gif_filter.h"
#include "validate/jpeg_filter.h"
#include "validate/jxl_filter.h"
#include "validate/mp4_filter.h"
#include "validate/png_filter.h"
#include "validate/webm_filter.h"
#include "validate/webp_filter.h"

namespace vex::validate {

// The GIF, WebP, PNG, APNG or AVIF of `bytes`, by its signature (an AVIF by its brand),
// through the filter of its format (a PNG keeping its EXIF chunk for the orientation check);
// any other file as it is. What the media tools read of an upload is what this keeps.
std::optional<Bytes> keep_picture_blocks(Bytes bytes);

}  // namespace vex::validate
