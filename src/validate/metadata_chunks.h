// What is left of a picture's container once its metadata is gone. ExifTool's "-all=" leaves
// metadata it cannot rewrite in place or never reads: the Brotli-compressed boxes of a JPEG XL
// ("brob"), its JPEG reconstruction data ("jbrd", from which the original JPEG with all its
// markers comes back), PNG chunks it does not know, the segments after a JPEG's first scan.
// Each filter here is a whitelist of what decides the pixels and timing, down to the fields
// of a block: a block on the list keeps only what its type defines, and everything else goes,
// whatever it is called and wherever it stands.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vex::validate {

// Whether a JPEG XL codestream (bare, or in a container's codestream boxes) describes its
// colours by an ICC profile, which it carries compressed inside the codestream, out of reach
// of any box filter.
bool jxl_has_icc_profile(std::string_view bytes);

// A JPEG XL container keeps its signature, "ftyp", "jxll", the codestream ("jxlc", "jxlp")
// and its frame index ("jxli"); a bare codestream, which has no room for metadata, is
// returned as it is. None when the boxes do not add up to the file.
std::optional<Bytes> keep_jxl_codestream(Bytes bytes);

// Whether a JPEG XL container (by its signature, or the first bytes of it) is whole: its
// boxes add up to the file and hold a codestream. ffprobe spins until its time-out on one cut
// short. Any other file passes: the tools judge it.
bool jxl_container_whole(std::string_view bytes);

// A PNG or APNG keeps the chunks that decide its pixels, each only where its type may stand
// and of the length its type defines (a second of a kind, one out of place or of another
// length goes): header, palette, transparency, colour space (gamma, chromaticities, sRGB,
// significant bits, CICP and HDR levels; never an ICC profile), the animation chunks (frames
// only after an "acTL", numbered in a row) and the image data up to the end of its zlib
// stream, up to "IEND". None when the chunks do not add up to the file, or a zlib stream
// does not read or inflates past the rows its picture or frame has (each with its filter
// byte). With `keep_exif`, the first "eXIf" chunk that holds a TIFF structure stays too, as
// it stands: the orientation check reads it before the stored file loses it.
std::optional<Bytes> keep_png_image_chunks(Bytes bytes, bool keep_exif = false);

// A GIF keeps its screen and colour tables, the first loop extension ("NETSCAPE2.0" or
// "ANIMEXTS1.0") as its 3-byte block alone, graphic control extensions as their 4-byte block
// alone, and image data up to the code that ends it, up to the trailer. Comments, plain text
// (with the graphic control that applies to it), every other application extension
// (ImageMagick's own IPTC and 8BIM blocks among them), a loop or control block of another
// size and anything after the trailer go. None when the blocks do not add up to the file or
// an image's code size is one no decoder reads; a file that ends between blocks is given its
// trailer.
std::optional<Bytes> keep_gif_image_blocks(Bytes bytes);

// A WebP keeps the chunks that decide its pixels: the bitstreams ("VP8 ", "VP8L"), alpha
// beside a lossy bitstream (a lossless one carries its own), the extended header (its flags
// cleared of what goes, its reserved bytes zero), and the animation with its frames (each
// frame keeps its alpha and bitstream only); never a colour profile. The RIFF size is that
// of what is kept, and nothing follows it. None when the chunks do not add up, or when a
// frame is one libwebp's demuxer refuses: no bitstream, a bitstream whose header does not
// read, a frame past the canvas or before the animation's parameters, or a still whose image
// is not the canvas.
std::optional<Bytes> keep_webp_image_chunks(Bytes bytes);

// An MP4 whose HEVC or AV1 decoder configuration ("hvcC", "av1C") keeps only what decodes
// the pictures: the video, sequence and picture parameter sets of an HEVC stream, the
// sequence headers of an AV1 stream (SEI and metadata OBUs go, as anything else). A bitstream
// filter takes the other units out of the frames, never out of the configuration, which a
// stream copy carries over as it is. The boxes around it take its new size; the chunk
// offsets move with them when the movie box comes before the media data. None when the boxes
// do not add up, or nest deeper than any muxer writes.
std::optional<Bytes> keep_mp4_decoder_configuration(Bytes bytes);

// A WebM whose AV1 tracks' decoder configuration (the "av1C" in CodecPrivate) keeps only
// its sequence headers, as in an MP4, and whose Vorbis tracks' comment header keeps no vendor
// and no comment (a stream copy carries the source's over: its encoder, titles, places). The
// bytes given up become a Void element after it, so that the file keeps its size and every
// position in it. None when the elements do not add up, nest deeper than any muxer writes,
// or a configuration does not read.
std::optional<Bytes> keep_webm_decoder_configuration(Bytes bytes);

// The GIF, WebP, PNG or APNG of `bytes`, by its signature, through the filter of its format
// (a PNG keeping its EXIF chunk for the orientation check); any other file as it is. What
// the media tools read of an upload is what this keeps.
std::optional<Bytes> keep_picture_blocks(Bytes bytes);

}  // namespace vex::validate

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
