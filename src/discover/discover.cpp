#include "discover/discover.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "discover/exiftool.h"
#include "discover/ffmpeg.h"
#include "discover/header.h"
#include "discover/magick.h"
#include "discover/tool_exit.h"
#include "sync/blocking_io.h"

namespace vex::discover {

namespace asio = boost::asio;

namespace {

// Whether ImageMagick's full description decides what the file is, after ffprobe said
// `probed`.
bool needs_description(const std::optional<Discovery>& probed) {
  if (!probed) return true;
  const auto* animation = std::get_if<AnimationFormat>(&probed->input.value);
  return animation != nullptr && *animation == AnimationFormat::Webp;
}

bool webp_header(std::span<const std::byte> bytes) {
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

}  // namespace

asio::awaitable<Result<Discovery, MagickError>> discover_magick_step(std::shared_ptr<TmpDir> tmp_dir,
                                                                     std::optional<Discovery> probed,
                                                                     std::uint64_t timeout,
                                                                     Bytes bytes) {
  if (needs_description(probed))
    co_return co_await magick::discover_file(std::move(tmp_dir), timeout, std::move(bytes));
  if (const auto* animation = std::get_if<AnimationFormat>(&probed->input.value)) {
    // Only a provisional AVIF (no frame count yet) needs counting: an image sequence's
    // frames are counted by ffprobe already, and ImageMagick 6 cannot read sequences.
    if (*animation == AnimationFormat::Avif && !probed->frames) {
      auto count = co_await magick::count_avif_frames(std::move(tmp_dir), timeout, std::move(bytes));
      if (!count) co_return Err(std::move(count).error());
      if (*count == 1)
        co_return Discovery{InputFile(ImageInput{ImageFormat::Avif, false}), probed->width,
                            probed->height, std::nullopt};
      co_return Discovery{InputFile(AnimationFormat::Avif), probed->width, probed->height, *count};
    }
  }
  co_return std::move(*probed);
}

namespace {

// header_discovery and sized_picture from a header already read.
std::optional<Discovery> discovered_by(const std::optional<PictureHeader>& header,
                                       std::span<const std::byte> bytes) noexcept {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (!header || header->width == 0 || header->height == 0 || header->width > kMax ||
      header->height > kMax)
    return std::nullopt;
  const auto width = static_cast<std::uint16_t>(header->width);
  const auto height = static_cast<std::uint16_t>(header->height);
  const std::optional<std::uint32_t> frames =
      header->frames >= 2 ? std::optional<std::uint32_t>(header->frames) : std::nullopt;
  auto image = [&](ImageFormat f) { return Discovery{InputFile(ImageInput{f, false}), width, height, {}}; };
  auto has = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
  };
  if (has("\xFF\xD8\xFF")) return image(ImageFormat::Jpeg);
  if (header->boxes_sized) return image(ImageFormat::Avif);
  if (has("\x89PNG\r\n\x1a\n")) {
    if (!header->animation) return image(ImageFormat::Png);
    return Discovery{InputFile(AnimationFormat::Apng), width, height, frames};
  }
  // A WebP as libwebp's demuxer reads it, which is how ImageMagick describes it: its first
  // frame takes the canvas size, and one frame is a still.
  if (webp_header(bytes)) {
    if (header->animation && header->frames >= 2)
      return Discovery{InputFile(AnimationFormat::Webp), width, height, frames};
    return image(ImageFormat::Webp);
  }
  // A GIF: ffprobe sizes it by its logical screen, which the header reads past only for a
  // frame that reaches beyond it.
  if (bytes.size() < 10 || header->width != (std::to_integer<std::uint32_t>(bytes[6]) |
                                             std::to_integer<std::uint32_t>(bytes[7]) << 8) ||
      header->height != (std::to_integer<std::uint32_t>(bytes[8]) |
                         std::to_integer<std::uint32_t>(bytes[9]) << 8))
    return std::nullopt;
  return Discovery{InputFile(AnimationFormat::Gif), width, height, frames};
}

Result<Discovery, FfMpegError> sized_by(Discovery discovery, const std::optional<PictureHeader>& header) {
  const bool picture = std::holds_alternative<ImageInput>(discovery.input.value) ||
                       std::holds_alternative<AnimationFormat>(discovery.input.value);
  // An AVIF's item properties size it whatever a tool read of its coded stream.
  const bool declared = header && header->boxes_sized;
  if (!picture || (!declared && discovery.width != 0 && discovery.height != 0)) return discovery;
  if (!header || header->width == 0 || header->height == 0) {
    // Nothing says how large the picture is: no limit could be applied to it, and nothing
    // could be made of it. The exit status only completes the record; the answer is the
    // invalid media file every unreadable upload gets.
    return Err(invalid_media<FfMpegError>("ffprobe"));
  }
  // Past the largest size the record holds is past every limit, which the largest holds.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint16_t>::max();
  discovery.width = static_cast<std::uint16_t>(std::min(header->width, kMax));
  discovery.height = static_cast<std::uint16_t>(std::min(header->height, kMax));
  if (std::holds_alternative<AnimationFormat>(discovery.input.value) && header->frames >= 2)
    discovery.frames = std::max(discovery.frames.value_or(0), header->frames);
  return discovery;
}

}  // namespace

std::optional<Discovery> header_discovery(std::span<const std::byte> bytes) noexcept {
  return discovered_by(read_picture_header(bytes), bytes);
}

Result<Discovery, FfMpegError> sized_picture(Discovery discovery, std::span<const std::byte> bytes) {
  return sized_by(std::move(discovery), read_picture_header(bytes));
}

asio::awaitable<Result<Discovery, Error>> discover_bytes(std::shared_ptr<TmpDir> tmp_dir,
                                                         std::uint64_t timeout, Bytes bytes) {
  // The header is read once, on the blocking pool: a walk of the whole file.
  auto read_job = [bytes] { return read_picture_header(bytes.span()); };
  auto read = co_await sync::blocking_call(std::move(read_job));
  if (!read) co_return Err(Error(sync::lost_background_task()));
  const std::optional<PictureHeader> header = *read;
  // One tool at a time: the tools of one request share its permit's memory, which each of
  // them may fill on a hostile file.
  std::optional<Discovery> settled;
  // ffmpeg reads no arithmetic-coded JPEG, which the variants' decoder does: its header
  // answers for it.
  if (header && header->arithmetic) settled = discovered_by(header, bytes.span());
  std::optional<Discovery> probed;
  if (!settled) {
    auto found = co_await ffmpeg::discover_file(tmp_dir, timeout, bytes);
    if (!found) co_return Err(Error(std::move(found).error()));
    probed = std::move(*found);
    // A WebP's header says all ImageMagick would, without decoding every frame to say it.
    if (webp_header(bytes.span()) && needs_description(probed)) settled = discovered_by(header, bytes.span());
  }
  if (!settled) {
    auto confirmed = co_await discover_magick_step(tmp_dir, std::move(probed), timeout, bytes);
    if (!confirmed) co_return Err(Error(std::move(confirmed).error()));
    settled = std::move(*confirmed);
  }
  auto sized = sized_by(std::move(*settled), header);
  if (!sized) co_return Err(Error(std::move(sized).error()));
  auto checked = co_await exiftool::check_reorient(std::move(tmp_dir), std::move(*sized), timeout,
                                                   std::move(bytes));
  if (!checked) co_return Err(Error(std::move(checked).error()));
  co_return std::move(*checked);
}

}  // namespace vex::discover
