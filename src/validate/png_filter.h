// What a PNG or APNG keeps of its chunks once its metadata is gone.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// A PNG or APNG keeps the chunks that decide its pixels, each only where its type may stand and
// of the length its type defines (a second of a kind, one out of place or of another length
// goes): header, palette, transparency, colour space (gamma, chromaticities, sRGB, significant
// bits, CICP and HDR levels; never an ICC profile), the animation chunks (frames only after an
// "acTL", numbered in a row) and the image data up to the end of its zlib stream, up to "IEND".
// None when the chunks do not add up to the file, or a zlib stream does not read or inflates past
// the rows its picture or frame has (each with its filter byte). With `keep_exif`, the first
// "eXIf" chunk that holds a TIFF structure in at most the 65,533 bytes of a JPEG's EXIF segment
// stays too, as it stands: the orientation check reads it before the stored file loses it. Image
// data chunks between which other chunks stand are joined; an "IEND" is kept empty whatever it
// holds. None too when a zlib stream ends short of its rows, or a frame control has no pixels or
// reaches past the picture.
//
// `kept_before` is what this filter kept of the same picture before a tool rewrote it (ExifTool
// leaves the image data as it was): a run of image data that stands there as it stands here is
// kept without inflating it again.
std::optional<Bytes> keep_png_image_chunks(Bytes bytes, bool keep_exif = false,
                                           std::string_view kept_before = {});

}  // namespace vex::validate
