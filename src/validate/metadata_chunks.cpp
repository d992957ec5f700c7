#include "validate/metadata_chunks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vex::validate {

namespace {

std::uint64_t be(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The size of the ISO box at `at` (a 64-bit size when its 32-bit one is 1; to the end of
// the file when it is 0) and of its header; none when it does not fit in `b`.
struct BoxHead {
  std::uint64_t size;
  std::size_t header;
};
std::optional<BoxHead> box_at(std::string_view b, std::size_t at) {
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
bool one_of(std::string_view type, const std::array<std::string_view, N>& kept) {
  return std::find(kept.begin(), kept.end(), type) != kept.end();
}

constexpr std::string_view kJxlSignature("\0\0\0\x0CJXL \r\n\x87\n", 12);
constexpr std::array<std::string_view, 6> kJxlBoxes = {"JXL ", "ftyp", "jxll",
                                                       "jxlc", "jxlp", "jxli"};

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::array<std::string_view, 16> kPngChunks = {
    "IHDR", "PLTE", "tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "sBIT",
    "cICP", "mDCv", "cLLi", "acTL", "fcTL", "fdAT", "IDAT", "IEND"};

std::uint32_t le(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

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
  bool alpha = false;
  for (const auto& c : chunks) {
    if (c.type == "ALPH" && !alpha) {
      alpha = true;
      put_chunk(image.chunks, c.type, c.data);
    } else if (c.type == "VP8 " || c.type == "VP8L") {
      auto size = webp_bitstream_size(c.type, c.data);
      if (!size) return std::nullopt;
      image.size = *size;
      put_chunk(image.chunks, c.type, c.data);
      return image;
    }
  }
  return std::nullopt;
}

void put_be(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A box with a header for its size: 32 bits where they hold it, else the 64-bit form.
void put_box(std::string& out, std::string_view type, std::string_view payload) {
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

// The parameter sets of an "hvcC" without its SEI arrays (prefix 39, suffix 40).
std::optional<std::string> hvcc_without_sei(std::string_view p) {
  if (p.size() < 23) return std::nullopt;
  std::string arrays;
  std::size_t kept = 0;
  std::size_t at = 23;
  for (std::size_t n = static_cast<unsigned char>(p[22]); n > 0; --n) {
    if (p.size() - at < 3) return std::nullopt;
    const std::size_t start = at;
    const unsigned type = static_cast<unsigned char>(p[at]) & 0x3F;
    std::size_t units = be(p, at + 1, 2);
    at += 3;
    for (; units > 0; --units) {
      if (p.size() - at < 2) return std::nullopt;
      const std::size_t length = be(p, at, 2);
      if (length > p.size() - at - 2) return std::nullopt;
      at += 2 + length;
    }
    if (type == 39 || type == 40) continue;
    arrays.append(p.substr(start, at - start));
    ++kept;
  }
  std::string out(p.substr(0, 22));
  out.push_back(static_cast<char>(kept));
  out += arrays;
  return out;
}

// The configuration OBUs of an "av1C" without its metadata OBUs (type 5).
std::optional<std::string> av1c_without_metadata(std::string_view p) {
  if (p.size() < 4) return std::nullopt;
  std::string out(p.substr(0, 4));
  for (std::size_t at = 4; at < p.size();) {
    const auto header = static_cast<unsigned char>(p[at]);
    const unsigned type = (header >> 3) & 0xF;
    std::size_t body = at + 1 + ((header >> 2) & 1);
    if (body > p.size()) return std::nullopt;
    std::uint64_t size = p.size() - body;
    if (header & 0x02) {
      size = 0;
      for (unsigned shift = 0;; shift += 7) {
        if (body >= p.size() || shift > 56) return std::nullopt;
        const auto byte = static_cast<unsigned char>(p[body++]);
        size |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) break;
      }
      if (size > p.size() - body) return std::nullopt;
    }
    const std::size_t end = body + static_cast<std::size_t>(size);
    if (type != 5) out.append(p.substr(at, end - at));
    at = end;
  }
  return out;
}

// The boxes of `b`, rewritten: the containers down to the sample entries descended, the
// decoder configurations filtered, the chunk offsets moved by `shift`; every other box as
// it is.
std::optional<std::string> mp4_boxes(std::string_view b, std::int64_t shift, bool entries) {
  constexpr std::array<std::string_view, 5> kContainers = {"moov", "trak", "mdia", "minf", "stbl"};
  constexpr std::array<std::string_view, 3> kEntries = {"hvc1", "hev1", "av01"};
  std::string out;
  for (std::size_t at = 0; at < b.size();) {
    const auto head = box_at(b, at);
    if (!head) return std::nullopt;
    const auto [size, header] = *head;
    const std::string_view type = b.substr(at + 4, 4);
    const std::string_view payload = b.substr(at + header, size - header);
    std::optional<std::string> kept;
    if (one_of(type, kContainers)) {
      kept = mp4_boxes(payload, shift, false);
    } else if (type == "stsd" && payload.size() >= 8) {
      auto inner = mp4_boxes(payload.substr(8), shift, true);
      if (inner) kept = std::string(payload.substr(0, 8)) + *inner;
    } else if (entries && one_of(type, kEntries) && payload.size() >= 78) {
      auto inner = mp4_boxes(payload.substr(78), shift, false);
      if (inner) kept = std::string(payload.substr(0, 78)) + *inner;
    } else if (type == "hvcC") {
      kept = hvcc_without_sei(payload);
    } else if (type == "av1C") {
      kept = av1c_without_metadata(payload);
    } else if ((type == "stco" || type == "co64") && shift != 0 && payload.size() >= 8) {
      const std::size_t width = type == "stco" ? 4 : 8;
      const std::uint64_t count = be(payload, 4, 4);
      if (count > (payload.size() - 8) / width) return std::nullopt;
      std::string moved(payload.substr(0, 8));
      for (std::uint64_t i = 0; i < count; ++i)
        put_be(moved, be(payload, 8 + i * width, width) + static_cast<std::uint64_t>(shift), width);
      moved.append(payload.substr(8 + count * width));
      kept = std::move(moved);
    } else {
      out.append(b.substr(at, size));
      at += size;
      continue;
    }
    if (!kept) return std::nullopt;
    put_box(out, type, *kept);
    at += size;
  }
  return out;
}

// An EBML variable-size integer at `at`: its value (with the length marker taken off when
// `strip`, as sizes are read; kept, as element IDs are read) and its length in bytes.
struct Vint {
  std::uint64_t value;
  std::size_t length;
};
std::optional<Vint> ebml_vint(std::string_view b, std::size_t at, bool strip) {
  if (at >= b.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(b[at]);
  std::size_t length = 1;
  while (length <= 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
  if (length > 8 || b.size() - at < length) return std::nullopt;
  std::uint64_t value = be(b, at, length);
  if (strip) value &= (std::uint64_t{1} << (7 * length)) - 1;
  return Vint{value, length};
}

// An EBML element: where its data starts and how long it is (an unknown size, all ones,
// runs to the end of `b`).
struct EbmlElement {
  std::uint64_t id;
  std::size_t data;
  std::size_t size;
  std::size_t size_length;
};
std::optional<EbmlElement> ebml_element(std::string_view b, std::size_t at) {
  const auto id = ebml_vint(b, at, false);
  if (!id) return std::nullopt;
  const auto size = ebml_vint(b, at + id->length, true);
  if (!size) return std::nullopt;
  const std::size_t data = at + id->length + size->length;
  std::uint64_t length = size->value;
  if (length == (std::uint64_t{1} << (7 * size->length)) - 1) length = b.size() - data;
  if (length > b.size() - data) return std::nullopt;
  return EbmlElement{id->value, data, static_cast<std::size_t>(length), size->length};
}

constexpr std::uint64_t kEbmlSegment = 0x18538067;
constexpr std::uint64_t kEbmlTracks = 0x1654AE6B;
constexpr std::uint64_t kEbmlTrackEntry = 0xAE;
constexpr std::uint64_t kEbmlCodecId = 0x86;
constexpr std::uint64_t kEbmlCodecPrivate = 0x63A2;

// Rewrites, in `out` (a copy of `b`), each AV1 track's CodecPrivate (an "av1C") inside the
// elements from `from` to `to` without its metadata OBUs. The element keeps the width of its
// size, and a Void element fills the bytes it gave up, so that nothing after it moves (the
// seek entries and cues give positions). False when the elements do not add up.
bool webm_configurations(std::string_view b, std::size_t from, std::size_t to, std::string& out) {
  const std::string_view within = b.substr(0, to);
  std::optional<EbmlElement> codec_private;
  bool av1 = false;
  for (std::size_t at = from; at < to;) {
    const auto e = ebml_element(within, at);
    if (!e) return false;
    if (e->id == kEbmlSegment || e->id == kEbmlTracks || e->id == kEbmlTrackEntry) {
      if (!webm_configurations(b, e->data, e->data + e->size, out)) return false;
    } else if (e->id == kEbmlCodecId) {
      av1 = b.substr(e->data, e->size) == "V_AV1";
    } else if (e->id == kEbmlCodecPrivate) {
      codec_private = e;
    }
    at = e->data + e->size;
  }
  if (!av1 || !codec_private) return true;
  const auto kept = av1c_without_metadata(b.substr(codec_private->data, codec_private->size));
  if (!kept) return false;
  const std::size_t freed = codec_private->size - kept->size();
  if (freed == 0) return true;
  // The size in the width it had, then the kept bytes, then a Void (ID 0xEC) of the rest:
  // a one-byte size up to 126 bytes of filling, else an eight-byte one.
  const std::size_t width = codec_private->size_length;
  std::string rewritten;
  std::uint64_t marked = kept->size() | (std::uint64_t{1} << (7 * width));
  put_be(rewritten, marked, width);
  rewritten += *kept;
  rewritten.push_back(static_cast<char>(0xEC));
  if (freed - 2 <= 126) {
    rewritten.push_back(static_cast<char>(0x80 | (freed - 2)));
    rewritten.append(freed - 2, '\0');
  } else {
    put_be(rewritten, (freed - 9) | (std::uint64_t{1} << 56), 8);
    rewritten.append(freed - 9, '\0');
  }
  const std::size_t start = codec_private->data - width;
  out.replace(start, rewritten.size(), rewritten);
  return true;
}

constexpr std::uint8_t kVp8xIcc = 0x20;
constexpr std::uint8_t kVp8xAlpha = 0x10;
constexpr std::uint8_t kVp8xAnimation = 0x02;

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
  std::string_view control;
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
      const std::size_t end = data + 1 + *blocks;
      out.append(control);
      control = {};
      out.append(b.substr(at, end - at));
      at = end;
      continue;
    }
    if (introducer != 0x21 || b.size() - at < 2) return std::nullopt;
    const auto label = static_cast<unsigned char>(b[at + 1]);
    auto blocks = gif_sub_blocks(b, at + 2);
    if (!blocks) return std::nullopt;
    const std::size_t end = at + 2 + *blocks;
    const std::string_view block = b.substr(at, end - at);
    if (label == 0xF9) {
      control = block;
    } else if (label == 0x01) {
      control = {};
    } else if (label == 0xFF && block.size() >= 14 && block[2] == 11 &&
               one_of(block.substr(3, 11), kGifLoopExtensions)) {
      out.append(block);
    }
    at = end;
  }
  out.push_back(';');
  return Bytes::from_string(std::move(out));
}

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
    bool icc = false;
    bool anim = false;
    std::size_t frames = 0;
    for (std::size_t i = 1; i < chunks->size(); ++i) {
      const WebpChunk& c = (*chunks)[i];
      if (c.type == "ICCP" && !icc && (flags & kVp8xIcc)) {
        icc = true;
        put_chunk(kept, c.type, c.data);
      } else if (c.type == "ANIM" && animation && c.data.size() >= 6 && !anim) {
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
    std::string header(first.data.substr(0, 10));
    header[0] = static_cast<char>(flags & (kVp8xAnimation | kVp8xAlpha | (icc ? kVp8xIcc : 0)));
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

std::optional<Bytes> keep_mp4_decoder_configuration(Bytes bytes) {
  const std::string_view b = bytes.view();
  auto kept = mp4_boxes(b, 0, false);
  if (!kept) return std::nullopt;
  if (kept->size() == b.size()) return bytes;
  // The movie box before the media data: the data moved by the difference.
  bool moov_first = false;
  for (std::size_t at = 0; at < b.size();) {
    const auto head = box_at(b, at);
    if (!head) break;
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "mdat") break;
    if (type == "moov") {
      moov_first = true;
      break;
    }
    at += head->size;
  }
  if (moov_first) {
    kept = mp4_boxes(b, static_cast<std::int64_t>(kept->size()) - static_cast<std::int64_t>(b.size()), false);
    if (!kept) return std::nullopt;
  }
  return Bytes::from_string(std::move(*kept));
}

std::optional<Bytes> keep_webm_decoder_configuration(Bytes bytes) {
  const std::string_view b = bytes.view();
  std::string out(b);
  if (!webm_configurations(b, 0, b.size(), out)) return std::nullopt;
  if (out == b) return bytes;
  return Bytes::from_string(std::move(out));
}

std::optional<Bytes> keep_picture_blocks(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (b.starts_with("GIF8")) return keep_gif_image_blocks(std::move(bytes));
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
    return keep_webp_image_chunks(std::move(bytes));
  return bytes;
}

std::optional<Bytes> keep_jxl_codestream(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (!b.starts_with(kJxlSignature)) return bytes;
  std::string out;
  out.reserve(b.size());
  for (std::size_t at = 0; at < b.size();) {
    const auto head = box_at(b, at);
    if (!head) return std::nullopt;
    const std::uint64_t size = head->size;
    if (one_of(b.substr(at + 4, 4), kJxlBoxes)) out.append(b.substr(at, size));
    at += size;
  }
  return Bytes::from_string(std::move(out));
}

std::optional<Bytes> keep_png_image_chunks(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (!b.starts_with(kPngSignature)) return std::nullopt;
  std::string out(kPngSignature);
  out.reserve(b.size());
  for (std::size_t at = kPngSignature.size();;) {
    if (b.size() - at < 12) return std::nullopt;
    const std::uint64_t length = be(b, at, 4);
    if (length > b.size() - at - 12) return std::nullopt;
    const std::string_view type = b.substr(at + 4, 4);
    if (one_of(type, kPngChunks)) out.append(b.substr(at, 12 + length));
    at += 12 + length;
    if (type == "IEND") break;  // anything after the image is not part of it
  }
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate

namespace vex::validate {

Bytes without_jpeg_jumbf(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (!b.starts_with("\xFF\xD8")) return bytes;
  std::string out;
  std::size_t copied = 0;  // bytes of `b` before this are in `out` or dropped
  for (std::size_t at = 2; at + 4 <= b.size();) {
    if (b[at] != '\xFF') return bytes;
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the first scan, or the end: no metadata after
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      at += 2;
      continue;
    }
    const std::size_t length = be(b, at + 2, 2);
    if (length < 2 || length > b.size() - at - 2) return bytes;
    if (marker == 0xEB && length >= 4 && b.substr(at + 4, 2) == "JP") {
      out.append(b.substr(copied, at - copied));
      copied = at + 2 + length;
    }
    at += 2 + length;
  }
  if (copied == 0) return bytes;
  out.append(b.substr(copied));
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate
