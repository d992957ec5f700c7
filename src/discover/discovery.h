// Discovery: what media discovery finds out about an upload.
#pragma once

#include <cstdint>
#include <optional>

#include "core/formats.h"

namespace vex::discover {

struct Discovery {
  // (The default is only a placeholder for containers that need one.)
  InputFile input{ImageInput{ImageFormat::Png, false}};
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // Number of frames when known; absent for still images.
  std::optional<std::uint32_t> frames;

  friend bool operator==(const Discovery&, const Discovery&) = default;
};

}  // namespace vex::discover
