// The byte readers and writers the container filters share: big- and little-endian fields,
// ISO base media box heads, and the nesting bound of the walks that descend containers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vex::validate::filter {

inline std::uint64_t be(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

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

// The size of the ISO box at `at` (a 64-bit size when its 32-bit one is 1; to the end of
// the file when it is 0) and of its header; none when it does not fit in `b`.
struct BoxHead {
  std::uint64_t size;
  std::size_t header;
};
inline std::optional<BoxHead> box_at(std::string_view b, std::size_t at) {
  if (b.size() - at < 8) return std::nullopt;
  BoxHead h{be(b, at, 4), 8};
  if (h.size == 1) {
    if (b.size() - at < 16) return std::nullopt;
    h = {be(b, at + 8, 8), 16};
  } else if (h.size == 0) {
    h.size = b.size() - at;
  }
  if (h.size < h.header || h.size > b.size() - at) return std::nullopt;
  return h;
}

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
