/*
 * Reads PNG chunks in place and works out how many bytes the image data of a picture or an
 * animation inflates to, without inflating it. png_frames_image_data_size walks the chunks with
 * png_chunk_at, takes depth, colour type and interlacing from IHDR, and sums png_image_data_size
 * over the frames. Sizes that would overflow stop at the largest 64-bit value, so that a huge
 * picture does not wrap round to a small one.
 */
#include "discover/png_chunks.h"

#include <array>
#include <limits>

namespace vex::discover {

namespace {

// The caller has to make sure four bytes are there. The cast keeps bytes from 0x80 up from being
// sign-extended.
std::uint32_t be32(std::string_view b, std::size_t at) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The bytes of `rows` rows of `width` pixels of `bits` bits, each row with its filter byte;
// the largest count when that does not fit in 64 bits.
std::uint64_t rows_size(std::uint64_t width, std::uint64_t rows, unsigned bits) noexcept {
  if (width == 0 || rows == 0) return 0;
  // Rounds up to whole bytes: 10 pixels of 1 bit take 2, and the filter byte makes it 3.
  const std::uint64_t row = 1 + (width * bits + 7) / 8;  // width < 2^32, bits <= 64
  if (row > std::numeric_limits<std::uint64_t>::max() / rows) return std::numeric_limits<std::uint64_t>::max();
  return row * rows;
}

}  // namespace

std::optional<PngChunk> png_chunk_at(std::string_view b, std::size_t at) noexcept {
  // 12 is the smallest chunk: length, type and CRC of 4 bytes each. Both checks subtract from the
  // size, after `at` is known to lie within it, so neither can wrap.
  if (at > b.size() || b.size() - at < 12) return std::nullopt;
  const std::uint64_t length = be32(b, at);
  if (length > b.size() - at - 12) return std::nullopt;
  return PngChunk{b.substr(at + 4, 4), b.substr(at + 8, length), b.substr(at, 12 + length)};
}

std::uint64_t png_image_data_size(std::uint32_t width, std::uint32_t height, unsigned bit_depth,
                                  unsigned colour_type, bool interlaced) noexcept {
  // The samples a pixel has, and the depths each colour type allows.
  unsigned channels = 0;
  bool depth_fits = false;
  const bool power = bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 || bit_depth == 16;
  switch (colour_type) {
    case 0: channels = 1; depth_fits = power; break;
    case 3: channels = 1; depth_fits = power && bit_depth <= 8; break;
    case 2: channels = 3; depth_fits = bit_depth >= 8 && power; break;
    case 4: channels = 2; depth_fits = bit_depth >= 8 && power; break;
    case 6: channels = 4; depth_fits = bit_depth >= 8 && power; break;
    default: break;
  }
  if (!depth_fits) return 0;
  const unsigned bits = channels * bit_depth;
  if (!interlaced) return rows_size(width, height, bits);
  struct Pass {
    std::uint32_t x, y, dx, dy;
  };
  static constexpr std::array<Pass, 7> kAdam7 = {
      {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::uint64_t total = 0;
  for (const Pass& p : kAdam7) {
    // The pass's pixels in a row, rounded up, or 0 when the picture ends before its first column.
    // In the second pass, which starts at column 4, width 5 gives (5 - 4 + 7) / 8 = 1 and width 4
    // gives 0.
    const std::uint64_t w = width > p.x ? (std::uint64_t{width} - p.x + p.dx - 1) / p.dx : 0;
    const std::uint64_t h = height > p.y ? (std::uint64_t{height} - p.y + p.dy - 1) / p.dy : 0;
    const std::uint64_t pass = rows_size(w, h, bits);
    if (pass > std::numeric_limits<std::uint64_t>::max() - total) return std::numeric_limits<std::uint64_t>::max();
    total += pass;
  }
  return total;
}

std::uint64_t png_frames_image_data_size(std::string_view b) noexcept {
  if (!b.starts_with(kPngSignature)) return 0;
  const auto ihdr = png_chunk_at(b, kPngSignature.size());
  // The size check is what makes the reads up to h[12] below valid.
  if (!ihdr || ihdr->type != "IHDR" || ihdr->data.size() != 13) return 0;
  const std::string_view h = ihdr->data;
  const auto depth = static_cast<unsigned char>(h[8]);
  const auto colour = static_cast<unsigned char>(h[9]);
  const bool interlaced = h[12] != 0;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  auto add = [&](std::uint32_t w, std::uint32_t rows) {
    const std::uint64_t n = png_image_data_size(w, rows, depth, colour, interlaced);
    total = n > most - total ? most : total + n;
  };
  bool animated = false, framed = false, image_data = false;
  for (std::size_t at = kPngSignature.size() + ihdr->whole.size();;) {
    // g++ 12 ends a for condition's variable before the increment runs: the step is taken here.
    const auto c = png_chunk_at(b, at);
    if (!c || c->type == "IEND") break;
    // A chunk takes at least 12 bytes, so the walk moves on each time and ends.
    at += c->whole.size();
    if (c->type == "acTL" && !image_data) {
      animated = true;
    } else if (c->type == "fcTL" && animated && c->data.size() == 26) {
      framed = true;
      add(be32(c->data, 4), be32(c->data, 8));
    } else if (c->type == "IDAT" && !image_data) {
      image_data = true;
      // When a frame control came first, its size has already been added for this data. Later IDAT
      // chunks add nothing, as they carry on the same image data.
      if (!framed) add(be32(h, 0), be32(h, 4));
    }
  }
  return total;
}

}  // namespace vex::discover
