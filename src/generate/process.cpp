#include "generate/process.h"

#include <variant>

#include "process/child_process.h"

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
  // What cjxl holds for each pixel of a still it encodes, at any effort: 2.2 GB for 37.5 MP
  // of noise, with a margin.
  constexpr std::uint64_t kJxlEncoderBytesPerPixel = 72;
  const auto* image = std::get_if<ImageFormat>(&format.value);
  if (image == nullptr || !processor::keeps_size(args)) return Result<void, Error>();
  const std::uint64_t area = std::uint64_t{input.inner.width} * input.inner.height;
  if (*image == ImageFormat::Avif && area > kAvifPictureSamples) {
    VEX_EVENT(trace::Level::Info, kTarget, "An AVIF picture holds at most 35651584 pixels; this one would have {}", area);
    return Err(Error(ValidationError(ValidationError::Area{})));
  }
  const std::uint64_t memory = process::child_limits().memory_bytes;
  if (*image == ImageFormat::Jxl && memory != 0 && area > memory / kJxlEncoderBytesPerPixel) {
    VEX_EVENT(trace::Level::Info, kTarget,
              "A JPEG XL still is encoded here within {} bytes, at most {} pixels; this one would have {}", memory,
              memory / kJxlEncoderBytesPerPixel, area);
    return Err(Error(ValidationError(ValidationError::Area{})));
  }
  return Result<void, Error>();
}

}  // namespace vex::generate
