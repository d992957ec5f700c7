#include "validate/webp_filter.h"

#include <cstdint>
#include <string>
#include <vector>

#include "validate/filter_bytes.h"

namespace vex::validate {

using namespace filter;

namespace {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture size a VP8 or VP8L bitstream's header declares, or none when it does not read.
std::optional<Size> webp_bitstream_size(std::string_view type, std::string_view data) {
  if (type == "VP8 ") {
    // The frame tag (3 bytes, a key frame has bit 0 clear), the start code, then 14 bits of
    // width and of height.
    if (data.size() < 10 || (static_cast<unsigned char>(data[0]) & 1) != 0 ||
        data.substr(3, 3) != std::string_view("\x9D\x01\x2A", 3))
      return std::nullopt;
    Size s{le(data, 6, 2) & 0x3FFF, le(data, 8, 2) & 0x3FFF};
    if (s.width == 0 || s.height == 0) return std::nullopt;
    return s;
  }
  // VP8L: the signature byte, then 14 bits of width - 1 and of height - 1.
  if (data.size() < 5 || static_cast<unsigned char>(data[0]) != 0x2F) return std::nullopt;
  const std::uint32_t bits = le(data, 1, 4);
  return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
}

struct WebpChunk {
  std::string_view type;
  std::string_view data;
  std::string_view whole;  // header, data and padding
};

// The chunks of `b` from `at` to its end; none when one runs past it.
std::optional<std::vector<WebpChunk>> webp_chunks(std::string_view b) {
  std::vector<WebpChunk> out;
  for (std::size_t at = 0; at < b.size();) {
    if (b.size() - at < 8) return std::nullopt;
    const std::uint32_t size = le(b, at + 4, 4);
    if (size > b.size() - at - 8) return std::nullopt;
    // A chunk of odd size is padded to even; the padding of the last may be missing.
    const std::size_t whole = std::min<std::size_t>(8 + std::size_t{size} + (size & 1), b.size() - at);
    out.push_back({b.substr(at, 4), b.substr(at + 8, size), b.substr(at, whole)});
    at += whole;
  }
  return out;
}

// A chunk as written: its type, size, data and padding byte.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  out.append(type);
  put_le32(out, static_cast<std::uint32_t>(data.size()));
  out.append(data);
  if (data.size() & 1) out.push_back('\0');
}

// The alpha and bitstream of one image (a frame's or a still's), with the bitstream's size;
// none when there is no bitstream or its header does not read.
struct WebpImage {
  std::string chunks;
  Size size;
};
std::optional<WebpImage> webp_image(const std::vector<WebpChunk>& chunks) {
  WebpImage image;
  std::optional<std::string_view> alpha;
  for (const auto& c : chunks) {
    if (c.type == "ALPH" && !alpha) {
      alpha = c.data;
    } else if (c.type == "VP8 " || c.type == "VP8L") {
      auto size = webp_bitstream_size(c.type, c.data);
      if (!size) return std::nullopt;
      image.size = *size;
      // A lossless bitstream carries its own alpha: no decoder reads an "ALPH" beside it.
      if (alpha && c.type == "VP8 ") put_chunk(image.chunks, "ALPH", *alpha);
      put_chunk(image.chunks, c.type, c.data);
      return image;
    }
  }
  return std::nullopt;
}

constexpr std::uint8_t kVp8xAlpha = 0x10;
constexpr std::uint8_t kVp8xAnimation = 0x02;

}  // namespace

std::optional<Bytes> keep_webp_image_chunks(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (b.size() < 12 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") return std::nullopt;
  const std::uint32_t riff = le(b, 4, 4);
  if (riff < 4 || riff > b.size() - 8) return std::nullopt;
  auto chunks = webp_chunks(b.substr(12, riff - 4));
  if (!chunks || chunks->empty()) return std::nullopt;
  std::string body = "WEBP";
  const WebpChunk& first = chunks->front();
  if (first.type == "VP8 " || first.type == "VP8L") {
    // The simple format: one bitstream is the whole picture.
    if (!webp_bitstream_size(first.type, first.data)) return std::nullopt;
    put_chunk(body, first.type, first.data);
  } else if (first.type == "VP8X" && first.data.size() >= 10) {
    const auto flags = static_cast<std::uint8_t>(first.data[0]);
    const Size canvas{le(first.data, 4, 3) + 1, le(first.data, 7, 3) + 1};
    const bool animation = (flags & kVp8xAnimation) != 0;
    std::string kept;
    bool anim = false;
    std::size_t frames = 0;
    for (std::size_t i = 1; i < chunks->size(); ++i) {
      const WebpChunk& c = (*chunks)[i];
      if (c.type == "ANIM" && animation && c.data.size() >= 6 && !anim) {
        anim = true;
        put_chunk(kept, c.type, c.data.substr(0, 6));
      } else if (c.type == "ANMF" && animation) {
        // A frame needs the animation's parameters before it.
        if (c.data.size() < 16 || !anim) return std::nullopt;
        auto inner = webp_chunks(c.data.substr(16));
        if (!inner) return std::nullopt;
        auto image = webp_image(*inner);
        if (!image) return std::nullopt;
        const std::uint64_t x = 2 * std::uint64_t{le(c.data, 0, 3)};
        const std::uint64_t y = 2 * std::uint64_t{le(c.data, 3, 3)};
        if (x + image->size.width > canvas.width || y + image->size.height > canvas.height)
          return std::nullopt;
        put_chunk(kept, c.type, std::string(c.data.substr(0, 16)) + image->chunks);
        ++frames;
      }
    }
    if (animation) {
      if (frames == 0) return std::nullopt;
    } else {
      auto image = webp_image(*chunks);
      if (!image || image->size.width != canvas.width || image->size.height != canvas.height)
        return std::nullopt;
      kept += image->chunks;
    }
    // The flags of what is kept; the reserved bytes zero.
    std::string header = std::string(1, static_cast<char>(flags & (kVp8xAnimation | kVp8xAlpha))) +
                         std::string(3, '\0') + std::string(first.data.substr(4, 6));
    put_chunk(body, "VP8X", header);
    body += kept;
  } else {
    return std::nullopt;
  }
  std::string out = "RIFF";
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate
