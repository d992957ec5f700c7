// The limits every upload is measured against before it is normalised. Each check returns
// the first limit broken, in the order width, height, area, frames, file size; a value equal
// to its limit passes. Sizes are configured in MiB and compared as byte counts. Dimensions
// are taken as wide as a picture header declares them (PNG allows 2^31-1).
#pragma once

#include <cstdint>

#include "config/config_file.h"
#include "core/errors/validation_error.h"
#include "core/result.h"
#include "process/child_process.h"

namespace vex::validate {

// The most the image data of all of an APNG's frames may inflate to together. Every tool that
// reads an animation decodes all of it (ffprobe counting its frames, the variants): ffprobe
// here decodes 250 to 330 MB a second, so the worst APNG within this takes it under ten
// seconds, inside the default `process_timeout` of 30 with room for a loaded machine. It is
// 258 frames of 1920x1080 RGBA at 8 bits, 129 at 16.
inline constexpr std::uint64_t kMaxApngImageData = std::uint64_t{2} << 30;

// Still images have no frame limit.
Result<void, ValidationError> validate_image_limits(std::uint64_t size, std::uint32_t width,
                                                    std::uint32_t height,
                                                    const config::Image& image);

Result<void, ValidationError> validate_animation_limits(std::uint64_t size, std::uint32_t width,
                                                        std::uint32_t height,
                                                        std::uint32_t frames,
                                                        const config::Animation& animation);

// VideoDisabled first, whatever the other values, when videos are switched off.
Result<void, ValidationError> validate_video_limits(std::uint64_t size, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t frames,
                                                    const config::Video& video);

// The memory every media tool may use (RLIMIT_DATA, see process::ChildLimits), from the
// largest picture the limits let through: a base for the tools' own code, thread stacks and
// codec state, and a share per pixel of the largest area of a still image, an animation or
// (when videos are on) a video frame, which covers a decoded 16-bit RGBA picture with a
// converted copy. Transcoding videos adds the encoders' frame queues: one frame-sized share
// for each hardware thread, which is how many frames an encoder keeps in flight.
//
// `share` is the machine's memory divided among the processing permits (0 for none): the
// pictures' part is held within it, never below the base, so that a tool on every permit at
// once still fits the machine. The encoders' queues of a configured video codec are added
// after it: transcoding a large video takes them whatever the machine.
//
// With `permits` (0 for none), each tool's threads are its permit's share of the `threads`,
// at least one: a tool on every permit at once then keeps to the machine's processors (one
// blur of a large still took seven cores under one permit).
process::ChildLimits child_limits_for(const config::Media& media, unsigned threads,
                                      std::uint64_t share = 0, std::size_t permits = 0);

}  // namespace vex::validate
