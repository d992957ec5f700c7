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

namespace {

processor::Size input_size(const Details& input) { return {input.inner.width, input.inner.height}; }

// The size the last step leaves; the input's when there is none.
processor::Size after(const std::vector<processor::Step>& steps, processor::Size input) {
  return steps.empty() ? input : steps.back().out;
}

processor::Size output_size(const Details& input, const std::vector<std::string>& args) {
  return after(processor::command_steps(args, input_size(input)), input_size(input));
}

// Nanoseconds for each pixel of each frame: what the frame-by-frame route took on a 15-core
// machine with nothing else to do (decoders and encoders on one thread, filters on every
// core; 200 frames of 1080p to GIF 45 ns a pixel, WebP 57, APNG 51, AVIF 66 to 165 by
// content; a blur 8, a WebP's decoding and first scale 7, a filtered resize 3). A variant
// that costs more is not made in time even then: at two thirds of these, 900 frames of 1080p
// resized to APNG and 300 of a WebP to GIF passed, then ran into the time-out. First the
// decoding and composition of a frame of the input, by its format;
double decode_cost(AnimationFormat f) {
  switch (f.value) {
    case AnimationFormat::Gif: return 1.5;
    case AnimationFormat::Webp: return 7;
    case AnimationFormat::Apng: return 3;
    case AnimationFormat::Avif: return 4.5;
  }
  return 1.5;
}
// an operation, for each pixel it meets;
double step_cost(processor::Step::Kind kind) {
  switch (kind) {
    case processor::Step::Kind::Scale: return 1.5;
    case processor::Step::Kind::Resize: return 3;
    case processor::Step::Kind::Crop: return 0;
    case processor::Step::Kind::Blur: return 8;
  }
  return 0;
}
// and the result's frames handed to the encoder and encoded, by the output's format.
double encode_cost(AnimationFormat f) {
  switch (f.value) {
    case AnimationFormat::Gif: return 45;
    case AnimationFormat::Webp: return 57;
    case AnimationFormat::Apng: return 51;
    case AnimationFormat::Avif: return 66;
  }
  return 45;
}

// The front makes an animation frame by frame past this many pixels of all its frames; below
// it ImageMagick holds the frames, which the tools' bounds cover.
constexpr std::uint64_t kFrameByFrameSamples = 33554432;

}  // namespace

Result<void, Error> animation_in_time(ProcessableFormat input_format, ProcessableFormat format,
                                      const Details& input, const std::vector<std::string>& args,
                                      std::uint64_t timeout_seconds) {
  const auto* in = std::get_if<AnimationFormat>(&input_format.value);
  const auto* out = std::get_if<AnimationFormat>(&format.value);
  const std::uint64_t frames = input.inner.frames.value_or(1);
  const processor::Size size = input_size(input);
  if (in == nullptr || out == nullptr || frames < 2 || frames * size.area() <= kFrameByFrameSamples)
    return Result<void, Error>();
  const std::vector<processor::Step> steps = processor::command_steps(args, size);
  const processor::Size result = after(steps, size);
  double per_frame = decode_cost(*in) * static_cast<double>(size.area()) +
                     encode_cost(*out) * static_cast<double>(result.area());
  for (const processor::Step& step : steps) per_frame += step_cost(step.kind) * static_cast<double>(step.in.area());
  const double seconds = per_frame * static_cast<double>(frames) / 1e9;
  if (seconds <= static_cast<double>(timeout_seconds)) return Result<void, Error>();
  VEX_EVENT(trace::Level::Info, kTarget,
            "An animated {} variant of {} frames of {}x{} from {}x{} takes {:.0f} s here, past the {} s a "
            "media tool may run",
            out->name(), frames, result.width, result.height, size.width, size.height, seconds, timeout_seconds);
  return Err(Error(ValidationError(ValidationError::Area{})));
}

Result<void, Error> output_fits_format(ProcessableFormat format, const Details& input,
                                       const std::vector<std::string>& args) {
  constexpr std::uint64_t kAvifPictureSamples = 35651584;
  // What cjxl's data (its heap and mappings, which the tools' bound counts) takes for each
  // pixel of a still it encodes: past 1.8 GB at 8.4 MP of a busy test picture, about 220
  // bytes a pixel, with a margin.
  constexpr std::uint64_t kJxlEncoderBytesPerPixel = 256;
  const auto* image = std::get_if<ImageFormat>(&format.value);
  if (image == nullptr) return Result<void, Error>();
  const std::uint64_t area = output_size(input, args).area();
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
