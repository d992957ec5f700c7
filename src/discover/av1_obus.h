// The OBUs of an AV1 bitstream (an AVIF item's data, the configuration OBUs of an "av1C"), as
// the box reader sizes a picture by its sequence header and the filters keep the units that
// decode it. Pure functions of the bytes, safe on any input; nothing is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vex::discover {

struct Av1Obu {
  unsigned type;             // 1 a sequence header, 2 a temporal delimiter, 5 metadata, ...
  std::string_view whole;    // header, size field and payload
  std::string_view payload;
};

// The OBUs of `b`, one after another (one without a size field runs to the end). `next`
// gives none at the end, and at an OBU that does not fit, after which `whole` is false.
class Av1Obus {
 public:
  explicit Av1Obus(std::string_view b) noexcept : b_(b) {}
  std::optional<Av1Obu> next() noexcept;
  bool whole() const noexcept { return at_ == b_.size(); }

 private:
  std::string_view b_;
  std::size_t at_ = 0;
};

// The largest frame a sequence header declares (its payload given): every frame of the
// stream is at most this size. None when the fields do not read.
struct Av1FrameSize {
  std::uint32_t width;
  std::uint32_t height;
};
std::optional<Av1FrameSize> av1_max_frame_size(std::string_view sequence_header) noexcept;

}  // namespace vex::discover
