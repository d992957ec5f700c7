// Re-encoding an upload with ImageMagick: a still image that changes format or carries an
// orientation tag, or an animation that changes format. Every re-encode strips all metadata
// and applies the orientation, so its output needs no ExifTool pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/result.h"
#include "magick/convert.h"
#include "tmp_file/tmp_file.h"

namespace vex::validate {

// "convert", "-coalesce" (animations), "-strip", "-auto-orient", "IN:path",
// "-quality" N when given, "-define" "jxl:effort=E" when given (the effort of the front's
// JPEG XL encoder), "OUT:-".
std::vector<std::string> convert_image_args(const std::filesystem::path& input,
                                            std::string_view input_format,
                                            std::string_view output_format, bool coalesce,
                                            std::optional<std::uint8_t> quality,
                                            std::optional<unsigned> jxl_effort = std::nullopt);

// The upload goes into a temporary file; the reader over ImageMagick's output owns that
// file and the scratch folder.
boost::asio::awaitable<Result<magick::ConversionRead, MagickError>> convert_image(
    std::shared_ptr<TmpDir> tmp_dir, std::string_view input_format,
    std::string_view output_format, bool coalesce, std::optional<std::uint8_t> quality,
    std::uint64_t timeout, Bytes buffer, std::optional<unsigned> jxl_effort = std::nullopt);

}  // namespace vex::validate
