/*
 * Steps through a JPEG's bytes one segment per call, keeping just a position and two end flags, so
 * a caller loops on next() until it gives none and then asks broken() how the walk ended.
 */
#include "discover/jpeg_segments.h"

#include "discover/coded_data.h"

namespace vex::discover {

std::optional<JpegSegment> JpegSegments::next() noexcept {
  if (ended_ || broken_) return std::nullopt;
  const std::size_t size = b_.size();
  auto u8 = [&](std::size_t at) { return std::to_integer<unsigned>(b_[at]); };
  for (;;) {
    while (at_ < size && u8(at_) != 0xFF) ++at_;
    while (at_ + 1 < size && u8(at_ + 1) == 0xFF) ++at_;  // fill bytes
    if (at_ >= size || size - at_ < 2) {
      broken_ = true;
      return std::nullopt;
    }
    const unsigned marker = u8(at_ + 1);
    if (marker == 0xD9) {
      ended_ = true;
      return JpegSegment{marker, at_, at_ + 2, 0, at_ + 2};
    }
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      at_ += 2;
      continue;
    }
    if (size - at_ < 4) {
      broken_ = true;
      return std::nullopt;
    }
    const std::size_t length = (u8(at_ + 2) << 8) | u8(at_ + 3);
    // The length counts its own two bytes, so 2 is an empty segment: 00 10 means 14 bytes of data,
    // with `next` at `at_` + 18.
    if (length < 2 || length > size - at_ - 2) {
      broken_ = true;
      return std::nullopt;
    }
    JpegSegment s{marker, at_, at_ + 4, length - 2, at_ + 2 + length};
    if (marker == 0xDA) s.next = jpeg_entropy_end(b_, s.next);
    at_ = s.next;
    return s;
  }
}

}  // namespace vex::discover
