// The compressed metadata of a PNG or APNG, measured before any tool reads it. Its text
// ("zTXt", "iTXt") and colour profile ("iCCP") chunks hold zlib streams that ffprobe and
// ExifTool inflate whole into memory, each at once: 3 MB of chunk can hold 3 GiB.
#pragma once

#include <cstdint>
#include <string_view>

namespace vex::validate {

// The most a PNG's compressed text and profile chunks may inflate to, together: ICC profiles
// and XMP packets stay far below it.
inline constexpr std::uint64_t kMaxInflatedMetadata = std::uint64_t{16} << 20;

// Whether what the compressed text and profile chunks of the PNG `bytes` inflate to stays
// within `limit` bytes together, counted as it inflates (never held, and no further than
// the limit). Any other file, and a chunk that is no zlib stream, pass: the tools judge them.
bool compressed_metadata_within(std::string_view bytes, std::uint64_t limit = kMaxInflatedMetadata);

}  // namespace vex::validate
