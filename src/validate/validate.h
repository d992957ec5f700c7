// Upload validation: the gate every upload passes before it is hashed and stored. An empty
// upload is refused, the media is discovered, checked against the limits of its media
// section and normalised: a still image or animation is re-encoded by ImageMagick when its
// format changes (or a still image carries an orientation tag) and otherwise stripped of
// its metadata by ExifTool; a video is rewritten by one ffmpeg run. A picture whose header
// already declares more than its limits allow is refused before any tool runs. Nothing
// unprocessed leaves: the bytes to store come only from the returned reader, and the
// normalising tool has finished by the time it is returned, so a file the tool refuses is
// an invalid media file (400) rather than a failure while storing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/config_file.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/result.h"
#include "tmp_file/tmp_file.h"
#include "validate/read.h"

namespace vex::validate {

// The media sections validation reads; they must outlive the call.
struct Validations {
  const config::Image& image;
  const config::Animation& animation;
  const config::Video& video;
};

struct Validated {
  InternalFormat format;
  ValidatedRead read;
};

// Whether a still image is re-encoded, and into what.
struct ImageOutput {
  bool needs_transcode;
  ImageFormat format;
  friend bool operator==(const ImageOutput&, const ImageOutput&) = default;
};

// With no configured format: re-encode exactly when the image needs reorienting, keeping
// its format. With a configured format F: re-encode when it needs reorienting or F differs.
ImageOutput image_output_for(bool needs_reorient, ImageFormat input,
                             std::optional<ImageFormat> configured);

// `timeout` is every tool's time limit in seconds.
boost::asio::awaitable<Result<Validated, Error>> validate_bytes(std::shared_ptr<TmpDir> tmp_dir,
                                                                Bytes buffer,
                                                                Validations validations,
                                                                std::uint64_t timeout);

boost::asio::awaitable<Result<Validated, Error>> process_image(std::shared_ptr<TmpDir> tmp_dir,
                                                               Bytes buffer, ImageInput input,
                                                               std::uint16_t width,
                                                               std::uint16_t height,
                                                               const config::Image& image,
                                                               std::uint64_t timeout);

boost::asio::awaitable<Result<Validated, Error>> process_animation(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, AnimationFormat input, std::uint16_t width,
    std::uint16_t height, std::uint32_t frames, const config::Animation& animation,
    std::uint64_t timeout);

}  // namespace vex::validate
