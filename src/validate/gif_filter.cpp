#include "validate/gif_filter.h"

#include <cstdint>
#include <span>
#include <string>

#include "discover/coded_data.h"
#include "validate/filter_bytes.h"

namespace vex::validate {

using namespace filter;

namespace {

// The length of the data sub-blocks from `at` up to and with their terminator, or none when
// they run past the end.
std::optional<std::size_t> gif_sub_blocks(std::string_view b, std::size_t at) {
  for (std::size_t p = at; p < b.size();) {
    const std::size_t n = static_cast<unsigned char>(b[p]);
    if (n == 0) return p + 1 - at;
    if (n > b.size() - p - 1) return std::nullopt;
    p += 1 + n;
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 2> kGifLoopExtensions = {"NETSCAPE2.0", "ANIMEXTS1.0"};

// The first data sub-block of the extension at `at` (its size byte, then the block), when it
// has exactly `size` bytes.
std::optional<std::string_view> gif_first_sub_block(std::string_view block, std::size_t at,
                                                    std::size_t size) {
  if (block.size() <= at || static_cast<unsigned char>(block[at]) != size ||
      block.size() - at - 1 < size)
    return std::nullopt;
  return block.substr(at + 1, size);
}

// The LZW data of an image from its sub-blocks, cut after the code that ends it (the bits
// after that code in its last byte cleared): a decoder reads nothing past it. Data without
// an end code is kept whole. None when the code size is one no decoder takes.
std::optional<std::string> gif_image_data(unsigned code_size, std::string_view sub_blocks) {
  if (code_size < 1 || code_size > 11) return std::nullopt;
  std::string data;
  for (std::size_t p = 0; p < sub_blocks.size();) {
    const std::size_t n = static_cast<unsigned char>(sub_blocks[p]);
    if (n == 0) break;
    data.append(sub_blocks.substr(p + 1, n));
    p += 1 + n;
  }
  discover::GifLzwCodes codes(code_size, std::as_bytes(std::span(sub_blocks.data(), sub_blocks.size())));
  while (const auto c = codes.next()) {
    if (c->value != codes.end()) continue;
    const std::uint64_t bit = codes.bits_read();
    data.resize((bit + 7) / 8);
    const unsigned used = bit % 8;
    if (used) data.back() = static_cast<char>(static_cast<unsigned char>(data.back()) & ((1u << used) - 1));
    break;
  }
  std::string out(1, static_cast<char>(code_size));
  for (std::size_t p = 0; p < data.size(); p += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - p);
    out.push_back(static_cast<char>(n));
    out.append(data, p, n);
  }
  out.push_back('\0');
  return out;
}

}  // namespace

std::optional<Bytes> keep_gif_image_blocks(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (b.size() < 13 || (!b.starts_with("GIF87a") && !b.starts_with("GIF89a"))) return std::nullopt;
  const auto screen_flags = static_cast<unsigned char>(b[10]);
  std::size_t at = 13;
  if (screen_flags & 0x80) at += 3 * (std::size_t{2} << (screen_flags & 7));
  if (at > b.size()) return std::nullopt;
  std::string out(b.substr(0, at));
  out.reserve(b.size());
  // A graphic control applies to the block after it: it is written with its image, and goes
  // with the plain text it would have applied to.
  std::string control;
  bool looped = false;  // one loop extension, the first: decoders differ on which one counts
  while (at < b.size()) {
    const auto introducer = static_cast<unsigned char>(b[at]);
    if (introducer == 0x3B) break;
    if (introducer == 0x2C) {
      if (b.size() - at < 11) return std::nullopt;
      const auto flags = static_cast<unsigned char>(b[at + 9]);
      std::size_t data = at + 10;
      if (flags & 0x80) data += 3 * (std::size_t{2} << (flags & 7));
      if (data >= b.size()) return std::nullopt;  // the LZW code size
      auto blocks = gif_sub_blocks(b, data + 1);
      if (!blocks) return std::nullopt;
      auto pixels =
          gif_image_data(static_cast<unsigned char>(b[data]), b.substr(data + 1, *blocks));
      if (!pixels) return std::nullopt;
      out += control;
      control.clear();
      out.append(b.substr(at, data - at));
      out += *pixels;
      at = data + 1 + *blocks;
      continue;
    }
    if (introducer != 0x21 || b.size() - at < 2) return std::nullopt;
    const auto label = static_cast<unsigned char>(b[at + 1]);
    auto blocks = gif_sub_blocks(b, at + 2);
    if (!blocks) return std::nullopt;
    const std::size_t end = at + 2 + *blocks;
    const std::string_view block = b.substr(at, end - at);
    // Of a graphic control its 4-byte block (the reserved bits cleared), of the first loop
    // extension its 3-byte block: every other sub-block is read differently by each decoder
    // (ImageMagick took a delay of minutes, or a play count, from one), or by none.
    if (label == 0xF9) {
      control.clear();
      if (auto fields = gif_first_sub_block(block, 2, 4)) {
        control = std::string("\x21\xF9\x04", 3);
        control.append(*fields).push_back('\0');
        control[3] = static_cast<char>(static_cast<unsigned char>(control[3]) & 0x1F);
      }
    } else if (label == 0x01) {
      control.clear();
    } else if (label == 0xFF && !looped && block.size() >= 14 && block[2] == 11 &&
               one_of(block.substr(3, 11), kGifLoopExtensions)) {
      looped = true;
      const auto loop = gif_first_sub_block(block, 14, 3);
      if (loop && (*loop)[0] == 1)
        out.append(block.substr(0, 14)).append("\x03").append(*loop).push_back('\0');
    }
    at = end;
  }
  out.push_back(';');
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate
