// Reading what `magick convert -ping FILE JSON:` and `... INFO:` print, and deciding a
// Discovery from ImageMagick's frame list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/discover_error.h"
#include "core/json_read.h"
#include "core/result.h"
#include "discover/discovery.h"

namespace vex::discover::magick {

// One frame of the JSON description: its "image" "format" and "geometry".
struct MagickDiscovery {
  std::string format;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The JSON description: one array with a record per frame, then only whitespace.
json_read::JsonResult<std::vector<MagickDiscovery>> parse_magick_output(std::string_view text);

// The kind, size and frame count from the frame list: the largest width and height over all
// frames, one format for all of them, and the format table of the supported inputs.
Result<Discovery, DiscoverError> discovery_from_frames(const std::vector<MagickDiscovery>& frames);

// Lines of "INFO:" output, one per frame: a final line without a line feed counts, a line
// feed at the very end adds no empty line.
std::uint64_t count_lines(std::string_view text) noexcept;

}  // namespace vex::discover::magick
