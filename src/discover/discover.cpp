#include "discover/discover.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "discover/exiftool.h"
#include "discover/ffmpeg.h"
#include "discover/header.h"
#include "discover/magick.h"
#include "discover/tool_exit.h"

namespace vex::discover {

namespace asio = boost::asio;

asio::awaitable<Result<Discovery, MagickError>> discover_magick_step(std::shared_ptr<TmpDir> tmp_dir,
                                                                     std::optional<Discovery> probed,
                                                                     std::uint64_t timeout,
                                                                     Bytes bytes) {
  if (!probed) co_return co_await magick::discover_file(std::move(tmp_dir), timeout, std::move(bytes));
  if (const auto* animation = std::get_if<AnimationFormat>(&probed->input.value)) {
    if (*animation == AnimationFormat::Webp)
      co_return co_await magick::discover_file(std::move(tmp_dir), timeout, std::move(bytes));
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

Result<Discovery, FfMpegError> sized_picture(Discovery discovery, std::span<const std::byte> bytes) {
  const bool picture = std::holds_alternative<ImageInput>(discovery.input.value) ||
                       std::holds_alternative<AnimationFormat>(discovery.input.value);
  if (!picture || (discovery.width != 0 && discovery.height != 0)) return discovery;
  const std::optional<PictureHeader> header = read_picture_header(bytes);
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

asio::awaitable<Result<Discovery, Error>> discover_bytes(std::shared_ptr<TmpDir> tmp_dir,
                                                         std::uint64_t timeout, Bytes bytes) {
  auto probed = co_await ffmpeg::discover_file(tmp_dir, timeout, bytes);
  if (!probed) co_return Err(Error(std::move(probed).error()));
  auto confirmed = co_await discover_magick_step(tmp_dir, std::move(*probed), timeout, bytes);
  if (!confirmed) co_return Err(Error(std::move(confirmed).error()));
  auto sized = sized_picture(std::move(*confirmed), bytes.span());
  if (!sized) co_return Err(Error(std::move(sized).error()));
  auto checked = co_await exiftool::check_reorient(std::move(*sized), timeout, std::move(bytes));
  if (!checked) co_return Err(Error(std::move(checked).error()));
  co_return std::move(*checked);
}

}  // namespace vex::discover
