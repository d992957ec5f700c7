/*
 * Turns ImageMagick's JSON into a frame list and that list into a Discovery, and counts the lines
 * of its plain listing. parse_magick_output looks at the shape of the JSON alone; whether the
 * frames make sense together is left to discovery_from_frames, which takes its result. The
 * functions share no state.
 */
#include "discover/magick_output.h"

#include <algorithm>
#include <utility>

#include "discover/tool_json.h"

namespace vex::discover::magick {

namespace {

using json_read::Json;

}  // namespace

json_read::JsonResult<std::vector<MagickDiscovery>> parse_magick_output(std::string_view text) {
  VEX_TRY_ASSIGN(Json root, parse_tool_json(text));
  if (!root.is_array()) return Err(json_read::invalid_type(root, "a sequence"));
  std::vector<MagickDiscovery> frames;
  frames.reserve(root.size());
  for (const Json& element : root) {
    VEX_TRY_ASSIGN(auto rec, json_read::Record::open(element, "MagickDiscovery", {"image"}));
    // require() takes the position of a name in the list given to open(): 0 is "image" here, and
    // for `img` 0 is "format" and 1 "geometry".
    VEX_TRY_ASSIGN(const Json* image, rec.require(0));
    VEX_TRY_ASSIGN(auto img, json_read::Record::open(*image, "Image", {"format", "geometry"}));
    VEX_TRY_ASSIGN(const Json* format, img.require(0));
    VEX_TRY_ASSIGN(const Json* geometry, img.require(1));
    MagickDiscovery frame;
    VEX_TRY_ASSIGN(frame.format, json_read::read_string(*format));
    VEX_TRY_ASSIGN(auto geo, json_read::Record::open(*geometry, "Geometry", {"width", "height"}));
    VEX_TRY_ASSIGN(const Json* w, geo.require(0));
    VEX_TRY_ASSIGN(const Json* h, geo.require(1));
    VEX_TRY_ASSIGN(frame.width, json_read::read_uint<std::uint16_t>(*w, "u16"));
    VEX_TRY_ASSIGN(frame.height, json_read::read_uint<std::uint16_t>(*h, "u16"));
    frames.push_back(std::move(frame));
  }
  return frames;
}

Result<Discovery, DiscoverError> discovery_from_frames(const std::vector<MagickDiscovery>& frames) {
  if (frames.empty()) return Err(DiscoverError(DiscoverError::NoFrames{}));
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  for (const auto& f : frames) {
    // Width and height are taken separately, so the result may match no single frame: 100x50 and
    // 80x60 give 100x60.
    width = std::max(width, f.width);
    height = std::max(height, f.height);
  }
  const std::string& format = frames.front().format;
  for (const auto& f : frames)
    if (f.format != format) return Err(DiscoverError(DiscoverError::FormatMismatch{}));

  const auto n = static_cast<std::uint32_t>(frames.size());
  auto image = [&](ImageFormat f) { return Discovery{InputFile(ImageInput{f, false}), width, height, {}}; };
  auto animation = [&](AnimationFormat f) { return Discovery{InputFile(f), width, height, n}; };

  // The frame count decides the kind for AVIF and WebP only. APNG and GIF are animations even with
  // one frame; JPEG, JXL and PNG are images however many frames are listed, and `n` is then
  // dropped.
  if (format == "AVIF") return n == 1 ? image(ImageFormat::Avif) : animation(AnimationFormat::Avif);
  if (format == "WEBP") return n == 1 ? image(ImageFormat::Webp) : animation(AnimationFormat::Webp);
  if (format == "APNG") return animation(AnimationFormat::Apng);
  if (format == "GIF") return animation(AnimationFormat::Gif);
  if (format == "JPEG") return image(ImageFormat::Jpeg);
  if (format == "JXL") return image(ImageFormat::Jxl);
  if (format == "PNG") return image(ImageFormat::Png);
  return Err(DiscoverError(DiscoverError::UnsupportedFileType{format}));
}

std::uint64_t count_lines(std::string_view text) noexcept {
  if (text.empty()) return 0;
  auto n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" has one line feed and "a\nb\n" two, yet both count 2.
  if (text.back() != '\n') ++n;
  return n;
}

}  // namespace vex::discover::magick
