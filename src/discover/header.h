// What a picture declares about itself in its own header, read without decoding a pixel.
//
// The media tools decode before they answer, and some refuse or misreport sizes they think too
// large: ffprobe reports 0x0 for a picture past its own size check. The header is what the
// limits are measured against when the tools cannot be trusted to size a picture, and what
// lets an upload past the limits be refused before any tool runs.
//
// Read are PNG (IHDR; an "acTL" chunk before the image data makes it an APNG, whose frames
// are its frame controls), JPEG (the first start-of-frame segment, then every scan up to the
// end-of-image marker), GIF (the logical screen and every image descriptor, each frame's
// extent included), WebP (VP8, VP8L, and VP8X with its animation frames) and AVIF stills (the
// item properties of its primary item, by the box reader). Other formats, and files too short
// or malformed to hold the fields, give none. A pure function of the bytes: cheap (one pass;
// nothing allocated but an AVIF's item tables) and safe on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vex::discover {

// The most scans a JPEG may have: encoders write up to a few dozen (libjpeg's progression
// 10 for colour, 18 for CMYK), each scan costs every decoder a pass over the whole picture,
// and ImageMagick refuses past about a thousand.
inline constexpr std::uint32_t kMaxJpegScans = 100;

struct PictureHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The frames the header counts (1 for a still).
  std::uint32_t frames = 1;
  // The format is an animation format here (GIF always; PNG with "acTL"; WebP with its
  // animation flag), whatever the frame count.
  bool animation = false;
  // The media tools would not read the same picture from the file: a GIF frame reaches past
  // the logical screen (ffmpeg clips it, ImageMagick does not), or a byte that starts no
  // block comes before a frame (ffmpeg stops there, ImageMagick reads on).
  bool tools_disagree = false;
  // The structure reads, but the variant tools' decoders would refuse the picture or show
  // it broken: a JPEG of other than 8 bits a sample or of more than kMaxJpegScans scans, a
  // GIF frame of no pixels, of an LZW code size no decoder takes or whose LZW data ends
  // before its pixels do (or holds a code past the table), or a VP8 bitstream shorter than
  // its own first partition.
  bool undecodable = false;
  // A JPEG's frame is arithmetic-coded (SOF9 and up): ImageMagick's libjpeg reads it, ffmpeg
  // does not.
  bool arithmetic = false;
  // The size is an AVIF's item properties: the size every decoder of its items shows,
  // whatever a tool reports of the coded stream (ffprobe reports a grid as 0x0, and reads
  // the AV1 header, not the declared size). The details take it.
  bool boxes_sized = false;
  // A JPEG's start-of-scan segments (0 for the other formats).
  std::uint32_t scans = 0;
  // Where the picture ends when bytes that are none of it follow (what comes after a JPEG's
  // end-of-image marker: a camera's preview or depth map); 0 when nothing follows it.
  std::size_t end = 0;

  friend bool operator==(const PictureHeader&, const PictureHeader&) = default;
};

std::optional<PictureHeader> read_picture_header(std::span<const std::byte> bytes) noexcept;

}  // namespace vex::discover
