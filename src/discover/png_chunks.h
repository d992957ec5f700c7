// A PNG's chunks as every reader of the service walks them: the header that sizes the picture
// and counts its frames, the bound on its compressed metadata and the filter that keeps what
// decides its pixels. One reading serves all three, so that what is counted is what is kept.
// Pure functions of the bytes: nothing is allocated, and any input is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vex::discover {

inline constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

struct PngChunk {
  std::string_view type;
  std::string_view data;
  std::string_view whole;  // length, type, data and CRC
};

// The chunk of `b` at `at` (its length, type, data and CRC); none when they run past the end.
std::optional<PngChunk> png_chunk_at(std::string_view b, std::size_t at) noexcept;

// The most bytes the image data of a picture (or an APNG frame) of `width` x `height` with
// IHDR's `bit_depth`, `colour_type` and interlace method inflates to: every row with its
// filter byte, each pass of an Adam7-interlaced picture apart (an empty pass has no rows).
// 0 for a depth and colour type that do not go together, whose image data no decoder reads.
std::uint64_t png_image_data_size(std::uint32_t width, std::uint32_t height, unsigned bit_depth,
                                  unsigned colour_type, bool interlaced) noexcept;

// The bytes the image data of all of a PNG's frames inflate to together, by png_image_data_size:
// each frame control's frame (one standing after an "acTL" that comes before the image data),
// and the image's own data when no frame control comes before it. A still PNG's is its
// picture's. Only the chunk headers are read.
std::uint64_t png_frames_image_data_size(std::string_view b) noexcept;

}  // namespace vex::discover
