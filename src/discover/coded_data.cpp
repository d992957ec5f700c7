/*
 * Walks coded bytes in place: one function looks for the marker that ends a JPEG scan, the other
 * tops up the bit buffer GifLzwCodes::next draws from when it holds less than a code.
 */
#include "discover/coded_data.h"

#include <algorithm>
#include <cstring>

namespace vex::discover {

std::size_t jpeg_entropy_end(std::span<const std::byte> b, std::size_t at) noexcept {
  while (at < b.size()) {
    const void* ff = std::memchr(b.data() + at, 0xFF, b.size() - at);
    if (ff == nullptr) return b.size();
    const auto marker = static_cast<std::size_t>(static_cast<const std::byte*>(ff) - b.data());
    std::size_t code = marker + 1;
    while (code < b.size() && b[code] == std::byte{0xFF}) ++code;  // fill bytes
    if (code == b.size()) return b.size();
    const auto next = std::to_integer<std::uint32_t>(b[code]);
    // In 12 FF FF D9 read from 0, `marker` is 1 and `code` is 3, so the answer is 1.
    if (next != 0x00 && (next < 0xD0 || next > 0xD7)) return marker;
    at = code + 1;
  }
  return b.size();
}

void GifLzwCodes::refill() noexcept {
  for (;;) {
    if (left_ == 0) {
      // The empty sub-block is not stepped over, so a later refill stops here again.
      if (at_ >= blocks_.size() || blocks_[at_] == std::byte{0}) return;
      const auto size = std::to_integer<std::size_t>(blocks_[at_]);
      ++at_;  // before the bytes left are counted
      left_ = std::min(size, blocks_.size() - at_);
      continue;
    }
    // With 11 bits held, 6 bytes fit and make 59, so the shift below stays under 64.
    const std::size_t n = std::min<std::size_t>(left_, (64 - held_) / 8);
    if (n == 0) return;
    for (std::size_t k = 0; k < n; ++k, held_ += 8)
      bits_ |= std::to_integer<std::uint64_t>(blocks_[at_ + k]) << held_;
    at_ += n;
    left_ -= n;
    bytes_read_ += n;
  }
}

}  // namespace vex::discover
