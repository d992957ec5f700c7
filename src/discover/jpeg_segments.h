// A JPEG's segments as every reader of the service walks them: the header that sizes the
// picture and counts its scans, the checks of its coding process and of its JUMBF boxes, and
// the filter that keeps what decodes its pixels. One walk serves all of them, so that every
// scan the filter keeps is a scan the header counted. It reads the markers as libjpeg does:
// bytes between segments that start no marker are passed over, fill bytes lead to a marker,
// and markers without a length outside a scan (TEM, RSTn, a stuffed zero, a second SOI) are
// no segment. Nothing is allocated, and any input is safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace vex::discover {

// Whether `marker` starts a frame (SOF0 to SOF15, which leave out DHT, JPG and DAC).
constexpr bool jpeg_frame_marker(unsigned marker) noexcept {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

struct JpegSegment {
  unsigned marker;
  std::size_t at;      // the 0xFF of its marker
  std::size_t data;    // its data, after the marker and the length
  std::size_t length;  // the bytes of its data
  // Where the walk goes on: past its data, and for a scan past its entropy-coded data.
  std::size_t next;
};

class JpegSegments {
 public:
  // The segments of `bytes` after its start-of-image marker.
  explicit JpegSegments(std::span<const std::byte> bytes) noexcept : b_(bytes) {}

  // The next segment, the end-of-image marker (no data) last; none after it, and none once
  // the bytes make no further segment (broken()).
  std::optional<JpegSegment> next() noexcept;

  // The walk stopped before an end-of-image marker: the bytes ran out, or a segment's
  // length does not fit in them.
  bool broken() const noexcept { return broken_; }

 private:
  std::span<const std::byte> b_;
  std::size_t at_ = 2;
  bool ended_ = false;
  bool broken_ = false;
};

}  // namespace vex::discover
