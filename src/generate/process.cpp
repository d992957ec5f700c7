#include "generate/process.h"

#include <variant>

namespace vex::generate {

std::optional<std::uint8_t> output_quality(const config::Media& media, ProcessableFormat format) {
  if (const auto* image = std::get_if<ImageFormat>(&format.value))
    return config::ImageQuality::quality_for(media.image, *image);
  return config::AnimationQuality::quality_for(media.animation,
                                               std::get<AnimationFormat>(format.value));
}

}  // namespace vex::generate
