// What is left of a picture's container once its metadata is gone. ExifTool's "-all=" leaves
// metadata it cannot rewrite in place: the Brotli-compressed boxes of a JPEG XL ("brob"),
// its JPEG reconstruction data ("jbrd", from which the original JPEG with all its markers
// comes back) and PNG chunks it does not know. These keep only what the picture needs to be
// decoded and shown, byte for byte; everything else goes, whatever it is called.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// A JPEG XL container keeps its signature, "ftyp", "jxll", the codestream ("jxlc", "jxlp")
// and its frame index ("jxli"); a bare codestream, which has no room for metadata, is
// returned as it is. None when the boxes do not add up to the file.
std::optional<Bytes> keep_jxl_codestream(Bytes bytes);

// A PNG or APNG keeps the chunks that decide its pixels: header, palette, transparency,
// colour space (gamma, chromaticities, sRGB, ICC profile, significant bits, CICP and HDR
// levels), the animation chunks and the image data, up to "IEND". None when the chunks do
// not add up to the file.
std::optional<Bytes> keep_png_image_chunks(Bytes bytes);

}  // namespace vex::validate

namespace vex::validate {

// A JPEG without its JUMBF boxes (APP11 segments that start "JP") before its first scan;
// every other byte as it was. ExifTool gathers a JUMBF box's segments in an array indexed by
// a 32-bit sequence number the file gives, so one 20-byte segment can make it allocate
// gigabytes; the stored file keeps no such segment anyway. Anything else, and a JPEG whose
// segments do not add up, is returned unchanged for the tools to judge.
Bytes without_jpeg_jumbf(Bytes bytes);

}  // namespace vex::validate
