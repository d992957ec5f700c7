/*
 * Turns the configured maxima into a verdict on an upload and into the resource limits of the
 * tools run on it. Each validator copies its section of the configuration into one Limits and
 * hands it to check, which stops at the first breach. child_limits_for starts from the same
 * maximum areas, so raising one of them can also raise the memory a tool may take. Nothing here
 * keeps state between calls.
 */
#include "validate/limits.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace vex::validate {

namespace {

// The validators fill this by position, so swapping two fields of the same type would still
// compile and mix up the limits.
struct Limits {
  std::uint16_t max_width;
  std::uint16_t max_height;
  std::uint32_t max_area;
  std::optional<std::uint32_t> max_frame_count;
  std::uint64_t max_file_size;  // MiB
};

// The configured MiB as bytes; a setting too large to shift is no limit at all.
std::uint64_t mib_to_bytes(std::uint64_t mib) {
  // The largest setting that is shifted is 2^44 - 1; one more would wrap to 0 bytes and refuse
  // every file that is not empty.
  if (mib > (std::numeric_limits<std::uint64_t>::max() >> 20))
    return std::numeric_limits<std::uint64_t>::max();
  return mib << 20;
}

Result<void, ValidationError> check(const Limits& l, std::uint64_t size, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t frames) {
  if (width > l.max_width) return Err(ValidationError(ValidationError::Width{}));
  if (height > l.max_height) return Err(ValidationError(ValidationError::Height{}));
  // Both sides are at most 65535 by now, so the product is at most 4,294,836,225; the 64-bit
  // factors keep it exact even if the limits' types grow.
  const std::uint64_t area = std::uint64_t{width} * std::uint64_t{height};
  if (area > l.max_area) return Err(ValidationError(ValidationError::Area{}));
  if (l.max_frame_count && frames > *l.max_frame_count)
    return Err(ValidationError(ValidationError::Frames{}));
  if (size > mib_to_bytes(l.max_file_size)) return Err(ValidationError(ValidationError::Filesize{}));
  return {};
}

}  // namespace

Result<void, ValidationError> validate_image_limits(std::uint64_t size, std::uint32_t width,
                                                    std::uint32_t height,
                                                    const config::Image& image) {
  // The frame count of 1 is never compared, because the frame limit is empty.
  return check({image.max_width, image.max_height, image.max_area, std::nullopt,
                image.max_file_size},
               size, width, height, 1);
}

Result<void, ValidationError> validate_animation_limits(std::uint64_t size, std::uint32_t width,
                                                        std::uint32_t height,
                                                        std::uint32_t frames,
                                                        const config::Animation& animation) {
  return check({animation.max_width, animation.max_height, animation.max_area,
                animation.max_frame_count, animation.max_file_size},
               size, width, height, frames);
}

Result<void, ValidationError> validate_video_limits(std::uint64_t size, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t frames,
                                                    const config::Video& video) {
  if (!video.enable) return Err(ValidationError(ValidationError::VideoDisabled{}));
  return check({video.max_width, video.max_height, video.max_area, video.max_frame_count,
                video.max_file_size},
               size, width, height, frames);
}

process::ChildLimits child_limits_for(const config::Media& media, unsigned threads,
                                      std::uint64_t share, std::size_t permits) {
  constexpr std::uint64_t kBase = std::uint64_t{1} << 30;
  constexpr std::uint64_t kPerPixel = 24;
  // Measured with libx264 at 3840x2160 on 15 threads: about 4.5 GiB, 36 bytes a pixel each.
  constexpr std::uint64_t kPerPixelPerThread = 48;
  std::uint64_t area = std::max<std::uint64_t>(media.image.max_area, media.animation.max_area);
  if (media.video.enable) area = std::max<std::uint64_t>(area, media.video.max_area);
  std::uint64_t bytes = kBase + kPerPixel * area;
  // The share caps the sum first and the base is applied last, so the base wins over a smaller
  // share. For 100,000,000 pixels the sum is 3,473,741,824 bytes: a share of 2 GiB brings it down
  // to 2 GiB, one of 512 MiB to the 1 GiB base.
  if (share != 0) bytes = std::max(kBase, std::min(bytes, share));
  // This counts the video area alone, even when a still may be larger, and takes 0 threads as one.
  // 3840x2160 on 16 threads adds 48 * 8,294,400 * 16, about 6.4 GB.
  if (media.video.enable && media.video.video_codec)
    bytes += kPerPixelPerThread * media.video.max_area * std::max(threads, 1u);
  // The division rounds down: 16 threads over 6 permits give 2 each, while 4 over 8 give 0, which
  // is raised to 1.
  const unsigned budget =
      permits == 0 ? 0 : static_cast<unsigned>(std::max<std::size_t>(threads / permits, 1));
  return process::ChildLimits{bytes, budget};
}

}  // namespace vex::validate
