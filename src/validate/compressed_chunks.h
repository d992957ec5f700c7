// The compressed metadata of a PNG or APNG, measured before any tool reads it. Its text
// ("zTXt", "iTXt") and colour profile ("iCCP") chunks, and the EXIF chunks ExifTool takes as
// compressed ("eXIf", "zxIf"), hold zlib streams that ffprobe and ExifTool inflate whole into
// memory, each at once: 3 MB of chunk can hold 3 GiB.
#pragma once

#include <cstdint>
#include <string_view>

namespace vex::validate {

// The most a PNG's compressed text and profile chunks may inflate to, together: ICC profiles
// and XMP packets stay far below it.
inline constexpr std::uint64_t kMaxInflatedMetadata = std::uint64_t{16} << 20;

// Whether what the compressed chunks of the PNG `bytes` inflate to stays within `limit` bytes
// together, counted as it inflates (never held, and no further than the limit): the text and
// profile chunks' streams, and in a chunk of any other type each zlib stream that starts in
// its first bytes; chunks after "IEND" count as well. The image data is left to the filter,
// which bounds it by its rows. Any other file, and a chunk that holds no zlib stream, pass.
bool compressed_metadata_within(std::string_view bytes, std::uint64_t limit = kMaxInflatedMetadata);

}  // namespace vex::validate
