// What a JPEG keeps of its segments once its metadata is gone.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// A JPEG keeps only what decodes its pixels: its frame header (one), Huffman, quantisation
// and arithmetic tables (their whole, valid tables only), restart intervals and scans with
// their entropy-coded data (every run of fill bytes in it made one), before, between and after
// the scans alike. Every other marker goes with all of its data, so nothing inside one reaches
// a tool: no application segment and no comment, wherever it stands, and no segment the
// variants' decoder does not read. A JFIF header and Adobe's colour transform, which decide
// how the components read as colours, are rebuilt in their neutral form. What follows the end
// marker is left as it was. None for a file that is no JPEG by its first three bytes
// ("\xFF\xD8\xFF": every JPEG reader takes a start marker alone for one), and when the
// segments do not add up, a second frame header stands in it or there is no end marker. With
// `keep_orientation`, the first EXIF segment and the first XMP packet before the first scan
// stay too, where they stand: the orientation check, and the re-encode that turns the picture
// upright, read the orientation from them before the stored file loses them.
std::optional<Bytes> keep_jpeg_image_segments(Bytes bytes, bool keep_orientation = false);

}  // namespace vex::validate
