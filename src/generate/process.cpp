#include "generate/process.h"

#include <variant>

namespace vex::generate {

std::optional<std::uint8_t> output_quality(const config::Media& media, ProcessableFormat format) {
  if (const auto* image = std::get_if<ImageFormat>(&format.value))
    return config::ImageQuality::quality_for(media.image, *image);
  return config::AnimationQuality::quality_for(media.animation,
                                               std::get<AnimationFormat>(format.value));
}

Result<void, Error> output_fits_format(ProcessableFormat format, const Details& input,
                                       const std::vector<std::string>& args) {
  constexpr std::uint64_t kAvifPictureSamples = 35651584;
  const auto* image = std::get_if<ImageFormat>(&format.value);
  if (image == nullptr || *image != ImageFormat::Avif || !processor::keeps_size(args))
    return Result<void, Error>();
  const std::uint64_t area = std::uint64_t{input.inner.width} * input.inner.height;
  if (area <= kAvifPictureSamples) return Result<void, Error>();
  VEX_EVENT(trace::Level::Info, kTarget, "An AVIF picture holds at most 35651584 pixels; this one would have {}", area);
  return Err(Error(ValidationError(ValidationError::Area{})));
}

}  // namespace vex::generate
