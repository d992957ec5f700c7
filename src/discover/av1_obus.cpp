#include "discover/av1_obus.h"

namespace vex::discover {

std::optional<Av1Obu> Av1Obus::next() noexcept {
  if (at_ >= b_.size()) return std::nullopt;
  const auto header = static_cast<unsigned char>(b_[at_]);
  std::size_t body = at_ + 1 + ((header >> 2) & 1);
  if (body > b_.size()) return std::nullopt;
  std::uint64_t size = b_.size() - body;
  if (header & 0x02) {
    size = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (body >= b_.size() || shift > 56) return std::nullopt;
      const auto byte = static_cast<unsigned char>(b_[body++]);
      size |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (size > b_.size() - body) return std::nullopt;
  }
  const std::size_t end = body + static_cast<std::size_t>(size);
  Av1Obu obu{(header >> 3) & 0xFu, b_.substr(at_, end - at_), b_.substr(body, end - body)};
  at_ = end;
  return obu;
}

namespace {

// The bits of a sequence header, most significant first; reading past the end gives zeros
// and marks the reading failed.
class Bits {
 public:
  explicit Bits(std::string_view b) noexcept : b_(b) {}
  std::uint64_t take(unsigned n) noexcept {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (at_ >= 8 * b_.size()) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((static_cast<unsigned char>(b_[at_ / 8]) >> (7 - at_ % 8)) & 1u);
      ++at_;
    }
    return v;
  }
  // An unsigned exponential-Golomb-like value ("uvlc"): only skipped here.
  void skip_uvlc() noexcept {
    unsigned zeros = 0;
    while (ok_ && take(1) == 0 && zeros < 32) ++zeros;
    if (zeros < 32) take(zeros);
  }
  bool ok() const noexcept { return ok_; }

 private:
  std::string_view b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

std::optional<Av1FrameSize> av1_max_frame_size(std::string_view sequence_header) noexcept {
  Bits f(sequence_header);
  f.take(3);  // seq_profile
  f.take(1);  // still_picture
  if (f.take(1)) {  // reduced_still_picture_header
    f.take(5);
  } else {
    bool decoder_model = false;
    unsigned delay_length = 0;
    if (f.take(1)) {  // timing_info_present_flag
      f.take(32);
      f.take(32);
      if (f.take(1)) f.skip_uvlc();  // equal_picture_interval
      decoder_model = f.take(1) != 0;
      if (decoder_model) {
        delay_length = static_cast<unsigned>(f.take(5)) + 1;
        f.take(32);
        f.take(5);
        f.take(5);
      }
    }
    const bool display_delay = f.take(1) != 0;
    const auto points = f.take(5) + 1;
    for (std::uint64_t i = 0; i < points && f.ok(); ++i) {
      f.take(12);
      if (f.take(5) > 7) f.take(1);  // seq_tier
      if (decoder_model && f.take(1)) {
        f.take(delay_length);
        f.take(delay_length);
        f.take(1);
      }
      if (display_delay && f.take(1)) f.take(4);
    }
  }
  const auto width_bits = static_cast<unsigned>(f.take(4)) + 1;
  const auto height_bits = static_cast<unsigned>(f.take(4)) + 1;
  const auto width = f.take(width_bits) + 1;
  const auto height = f.take(height_bits) + 1;
  if (!f.ok()) return std::nullopt;
  return Av1FrameSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace vex::discover
