// What a JPEG keeps of its segments once its metadata is gone.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// A JPEG keeps only what decodes its pixels: frame headers, Huffman, quantisation and
// arithmetic tables (their whole tables only), restart intervals and scans with their
// entropy-coded data, before, between and after the scans alike. No application segment
// and no comment is kept, wherever it stands; a JFIF header and Adobe's colour transform,
// which decide how the components read as colours, are rebuilt in their neutral form. What
// follows the end marker is left as it was. None when the segments do not add up or there
// is no end marker.
std::optional<Bytes> keep_jpeg_image_segments(Bytes bytes);

// A JPEG without its JUMBF boxes (APP11 segments that start "JP") before its first scan;
// every other byte as it was. ExifTool gathers a JUMBF box's segments in an array indexed by
// a 32-bit sequence number the file gives, so one 20-byte segment can make it allocate
// gigabytes; the stored file keeps no such segment anyway. Anything else, and a JPEG whose
// segments do not add up, is returned unchanged for the tools to judge.
Bytes without_jpeg_jumbf(Bytes bytes);

}  // namespace vex::validate
