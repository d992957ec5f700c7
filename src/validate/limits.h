// The limits every upload is measured against before it is normalised. Each check returns
// the first limit broken, in the order width, height, area, frames, file size; a value equal
// to its limit passes. Sizes are configured in MiB and compared as byte counts.
#pragma once

#include <cstdint>

#include "config/config_file.h"
#include "core/errors/validation_error.h"
#include "core/result.h"

namespace vex::validate {

// Still images have no frame limit.
Result<void, ValidationError> validate_image_limits(std::uint64_t size, std::uint16_t width,
                                                    std::uint16_t height,
                                                    const config::Image& image);

Result<void, ValidationError> validate_animation_limits(std::uint64_t size, std::uint16_t width,
                                                        std::uint16_t height,
                                                        std::uint32_t frames,
                                                        const config::Animation& animation);

// VideoDisabled first, whatever the other values, when videos are switched off.
Result<void, ValidationError> validate_video_limits(std::uint64_t size, std::uint16_t width,
                                                    std::uint16_t height, std::uint32_t frames,
                                                    const config::Video& video);

}  // namespace vex::validate
