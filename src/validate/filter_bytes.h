// The byte readers and writers the container filters share: big- and little-endian fields,
// ISO base media box heads, and the nesting bound of the walks that descend containers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discover/iso_boxes.h"

namespace vex::validate::filter {

inline std::uint64_t be(std::string_view b, std::size_t at, std::size_t n) { return discover::iso_be(b, at, n); }

inline void put_be(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint32_t le(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// ISO base media box heads, as the service's box reader reads them.
using discover::box_at;
using discover::BoxHead;

template <std::size_t N>
inline bool one_of(std::string_view type, const std::array<std::string_view, N>& kept) {
  return std::find(kept.begin(), kept.end(), type) != kept.end();
}

// A box with a header for its size: 32 bits where they hold it, else the 64-bit form.
inline void put_box(std::string& out, std::string_view type, std::string_view payload) {
  const std::uint64_t size = 8 + payload.size();
  if (size <= 0xFFFFFFFFu) {
    put_be(out, size, 4);
    out.append(type);
  } else {
    put_be(out, 1, 4);
    out.append(type);
    put_be(out, size + 8, 8);
  }
  out.append(payload);
}

// The deepest the containers a filter descends may nest: an MP4's sample entries stand seven
// boxes down, a WebM's codec data three elements down. A file nested deeper is none a muxer
// wrote, and each level is a frame of the walk's stack.
constexpr unsigned kMaxNesting = 16;

}  // namespace vex::validate::filter
