#include "validate/metadata_chunks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "discover/coded_data.h"
#include "discover/jpeg_segments.h"
#include "discover/png_chunks.h"

namespace vex::validate {

namespace {

std::uint64_t be(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put_be(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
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

using discover::kPngSignature;
using discover::PngChunk;

// What the chunks before decide about the next one.
struct PngContext {
  unsigned colour_type = 0;
  unsigned bit_depth = 0;
  bool interlaced = false;
  std::uint32_t width = 0, height = 0;  // the picture's, from IHDR
  std::uint32_t frame_width = 0, frame_height = 0;  // the last kept frame control's
  bool keep_exif = false;  // one "eXIf" of a TIFF structure stays, for the orientation check
  std::size_t palette = 0;  // entries, once a palette was kept
  bool image_data = false;  // an IDAT run was seen
  bool animated = false;    // an "acTL" was kept before the image data
  bool frame_control = false;  // an "fcTL" waits for its data
  std::uint32_t sequence = 0;  // the next animation chunk's number
  std::vector<std::string_view> seen;  // the types kept that come once
};

void put_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be(out, data.size(), 4);
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put_be(out, crc, 4);
}

// The data of an "fcTL" or "fdAT" with the next sequence number: numbers stay in a row when
// chunks between them go.
std::string png_numbered(std::string_view data, PngContext& context) {
  std::string numbered;
  put_be(numbered, context.sequence++, 4);
  numbered.append(data.substr(4));
  return numbered;
}

// Whether an ancillary or palette chunk is one that decides the pixels, of the length its
// type defines, where its type may stand (a chunk libpng would ignore as out of place or of
// the wrong size goes, as a second one of its type does). The colour profile ("iCCP") is not
// kept: no stored picture keeps one, whatever its format.
bool png_chunk_fits(const PngChunk& c, PngContext& context) {
  struct Rule {
    std::string_view type;
    std::size_t length;  // 0: checked below
    bool before_palette;
  };
  static constexpr std::array<Rule, 11> kRules = {{{"PLTE", 0, false}, {"tRNS", 0, false},
                                                   {"gAMA", 4, true},  {"cHRM", 32, true},
                                                   {"sRGB", 1, true},  {"sBIT", 0, true},
                                                   {"cICP", 4, true},  {"mDCv", 24, false},
                                                   {"cLLi", 8, false}, {"acTL", 8, false},
                                                   {"fcTL", 26, false}}};
  if (c.type == "IEND") return c.data.empty();
  if (c.type == "eXIf") {
    const bool tiff = c.data.starts_with(std::string_view("II*\0", 4)) || c.data.starts_with(std::string_view("MM\0*", 4));
    if (!context.keep_exif || !tiff) return false;
    context.keep_exif = false;
    return true;
  }
  const auto rule = std::find_if(kRules.begin(), kRules.end(),
                                 [&](const Rule& r) { return r.type == c.type; });
  if (rule == kRules.end() || (context.image_data && c.type != "fcTL")) return false;
  if (rule->before_palette && context.palette > 0) return false;
  const std::size_t n = c.data.size();
  const unsigned t = context.colour_type;
  static constexpr std::array<std::size_t, 7> kSignificantBits = {1, 0, 3, 3, 2, 0, 4};
  bool fits = rule->length == 0 || n == rule->length;
  if (c.type == "PLTE") {
    fits = (t == 2 || t == 3 || t == 6) && n > 0 && n % 3 == 0 && n <= 3 * 256;
  } else if (c.type == "tRNS") {
    fits = t == 0 ? n == 2 : t == 2 ? n == 6 : t == 3 && n > 0 && n <= context.palette;
  } else if (c.type == "sBIT") {
    fits = t < kSignificantBits.size() && kSignificantBits[t] != 0 && n == kSignificantBits[t];
  } else if (c.type == "fcTL") {
    return fits && context.animated;  // one a frame
  }
  if (!fits || std::find(context.seen.begin(), context.seen.end(), c.type) != context.seen.end())
    return false;
  context.seen.push_back(c.type);
  if (c.type == "PLTE") context.palette = n / 3;
  if (c.type == "acTL") context.animated = true;
  return true;
}

// A run of image data chunks ("IDAT", or a frame's "fdAT", each after its sequence number)
// written to `out` up to the end of the zlib stream they carry: the bytes after it are no
// pixel. The stream is inflated into a small scratch buffer to find that end, and no further
// than the `most` bytes of its rows; a stream that does not end keeps every byte. False when
// the stream does not read, or would inflate past its rows (no encoder writes one: it only
// makes every decoder inflate what it then drops).
bool png_zlib_run(std::span<const PngChunk> run, bool frame, std::uint64_t most,
                  PngContext& context, std::string& out) {
  const std::size_t skip = frame ? 4 : 0;
  // The zlib header, then raw deflate data (its end found without the checksum, which
  // decoders differ on), then the 4-byte checksum.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::array<Bytef, 1 << 16> scratch;
  std::size_t header = 2;  // bytes of the zlib header still to skip
  std::size_t trailer = 4;  // bytes of the checksum still to keep
  std::uint64_t inflated = 0;
  bool ended = false;
  int status = Z_OK;
  for (const PngChunk& c : run) {
    if (c.data.size() < skip) {
      inflateEnd(&z);
      return false;
    }
    std::string_view data = c.data.substr(skip);
    std::size_t kept = 0;
    if (!ended) {
      const std::size_t h = std::min(header, data.size());
      header -= h;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + h));
      z.avail_in = static_cast<uInt>(data.size() - h);
      while (z.avail_in > 0 && status == Z_OK) {
        z.next_out = scratch.data();
        z.avail_out = scratch.size();
        status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR) status = Z_OK;  // no progress: the next chunk continues
        inflated += scratch.size() - z.avail_out;
        if ((status != Z_OK && status != Z_STREAM_END) || inflated > most) {
          inflateEnd(&z);
          return false;
        }
      }
      kept = data.size() - z.avail_in;
      if (status == Z_STREAM_END) {
        ended = true;
        const std::size_t t = std::min<std::size_t>(trailer, z.avail_in);
        trailer -= t;
        kept += t;
      }
    } else if (trailer > 0) {
      kept = std::min(trailer, data.size());
      trailer -= kept;
    }
    if (kept == 0) continue;
    if (frame) {
      put_png_chunk(out, c.type, png_numbered(c.data.substr(0, skip + kept), context));
    } else if (kept == data.size()) {
      out.append(c.whole);
    } else {
      put_png_chunk(out, c.type, data.substr(0, kept));
    }
  }
  inflateEnd(&z);
  return true;
}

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

// The parameter sets of an "hvcC" (video, sequence and picture: 32, 33, 34), without its
// other arrays (SEI among them).
std::optional<std::string> hvcc_parameter_sets(std::string_view p) {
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
    if (type < 32 || type > 34) continue;
    arrays.append(p.substr(start, at - start));
    ++kept;
  }
  std::string out(p.substr(0, 22));
  out.push_back(static_cast<char>(kept));
  out += arrays;
  return out;
}

// The configuration OBUs of an "av1C" that are sequence headers (type 1): metadata OBUs
// (type 5) and any other go.
std::optional<std::string> av1c_sequence_headers(std::string_view p) {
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
    if (type == 1) out.append(p.substr(at, end - at));
    at = end;
  }
  return out;
}

// The deepest the containers a filter descends may nest: an MP4's sample entries stand seven
// boxes down, a WebM's codec data three elements down. A file nested deeper is none a muxer
// wrote, and each level is a frame of the walk's stack.
constexpr unsigned kMaxNesting = 16;

// The boxes of `b`, rewritten: the containers down to the sample entries descended, the
// decoder configurations filtered, the chunk offsets moved by `shift`; every other box as
// it is. None past kMaxNesting levels down.
std::optional<std::string> mp4_boxes(std::string_view b, std::int64_t shift, bool entries,
                                     unsigned depth = 0) {
  if (depth > kMaxNesting) return std::nullopt;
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
      kept = mp4_boxes(payload, shift, false, depth + 1);
    } else if (type == "stsd" && payload.size() >= 8) {
      auto inner = mp4_boxes(payload.substr(8), shift, true, depth + 1);
      if (inner) kept = std::string(payload.substr(0, 8)) + *inner;
    } else if (entries && one_of(type, kEntries) && payload.size() >= 78) {
      auto inner = mp4_boxes(payload.substr(78), shift, false, depth + 1);
      if (inner) kept = std::string(payload.substr(0, 78)) + *inner;
    } else if (type == "hvcC") {
      kept = hvcc_parameter_sets(payload);
    } else if (type == "av1C") {
      kept = av1c_sequence_headers(payload);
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

// A Vorbis track's CodecPrivate (its identification, comment and setup headers, Xiph-laced)
// with a comment header of no vendor and no comment: the encoder's name, titles and places
// ("LOCATION=", "GPS=") a stream copy would carry over. None when the headers do not read.
std::optional<std::string> vorbis_without_comments(std::string_view p) {
  if (p.empty() || p[0] != 2) return std::nullopt;  // three headers
  std::size_t at = 1;
  std::array<std::size_t, 2> sizes{};
  for (std::size_t& size : sizes) {
    for (unsigned char byte = 255; byte == 255; size += byte) {
      if (at >= p.size()) return std::nullopt;
      byte = static_cast<unsigned char>(p[at++]);
    }
  }
  if (sizes[0] > p.size() - at || sizes[1] > p.size() - at - sizes[0]) return std::nullopt;
  const std::string_view identification = p.substr(at, sizes[0]);
  const std::string_view comment = p.substr(at + sizes[0], sizes[1]);
  const std::string_view setup = p.substr(at + sizes[0] + sizes[1]);
  if (!identification.starts_with("\x01vorbis") || !comment.starts_with("\x03vorbis") ||
      !setup.starts_with("\x05vorbis"))
    return std::nullopt;
  // The packet type and signature, a vendor of no bytes, no comments, the framing bit.
  const std::string_view empty("\x03vorbis\0\0\0\0\0\0\0\0\x01", 16);
  std::string out(1, '\x02');
  for (std::size_t size : {identification.size(), empty.size()}) {
    out.append(size / 255, '\xFF');
    out.push_back(static_cast<char>(size % 255));
  }
  out.append(identification).append(empty).append(setup);
  return out;
}

// Rewrites, in `out` (a copy of `b`), the CodecPrivate of each track inside the elements from
// `from` to `to` whose codec carries what no decoder needs: an AV1 configuration ("av1C")
// without its metadata OBUs, Vorbis headers without their comments. The element keeps its
// place and its size field's place, and a Void element fills the bytes it gave up, so that
// nothing after it moves (the seek entries and cues give positions). False when the elements
// do not add up, or nest past kMaxNesting.
bool webm_configurations(std::string_view b, std::size_t from, std::size_t to, std::string& out,
                         unsigned depth = 0) {
  if (depth > kMaxNesting) return false;
  const std::string_view within = b.substr(0, to);
  std::optional<EbmlElement> codec_private;
  std::string_view codec;
  for (std::size_t at = from; at < to;) {
    const auto e = ebml_element(within, at);
    if (!e) return false;
    if (e->id == kEbmlSegment || e->id == kEbmlTracks || e->id == kEbmlTrackEntry) {
      if (!webm_configurations(b, e->data, e->data + e->size, out, depth + 1)) return false;
    } else if (e->id == kEbmlCodecId) {
      codec = b.substr(e->data, e->size);
    } else if (e->id == kEbmlCodecPrivate) {
      codec_private = e;
    }
    at = e->data + e->size;
  }
  if ((codec != "V_AV1" && codec != "A_VORBIS") || !codec_private) return true;
  const std::string_view data = b.substr(codec_private->data, codec_private->size);
  const auto kept = codec == "V_AV1" ? av1c_sequence_headers(data) : vorbis_without_comments(data);
  if (!kept || kept->size() > data.size()) return false;
  const std::size_t freed = data.size() - kept->size();
  if (freed == 0) return true;
  // The size, then the kept bytes, then a Void (ID 0xEC) of the rest: a one-byte size up to
  // 126 bytes of filling, else an eight-byte one. A single byte freed is too few for a Void:
  // the size takes one byte more instead.
  const std::size_t width = codec_private->size_length;
  std::size_t size_width = width;
  std::size_t fill = freed;
  if (freed == 1) {
    if (width == 8) return false;
    size_width = width + 1;
    fill = 0;
  }
  std::string rewritten;
  put_be(rewritten, kept->size() | (std::uint64_t{1} << (7 * size_width)), size_width);
  rewritten += *kept;
  if (fill > 0) {
    rewritten.push_back(static_cast<char>(0xEC));
    if (fill - 2 <= 126) {
      rewritten.push_back(static_cast<char>(0x80 | (fill - 2)));
      rewritten.append(fill - 2, '\0');
    } else {
      put_be(rewritten, (fill - 9) | (std::uint64_t{1} << 56), 8);
      rewritten.append(fill - 9, '\0');
    }
  }
  const std::size_t start = codec_private->data - width;
  out.replace(start, rewritten.size(), rewritten);
  return true;
}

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
  if (b.starts_with(kPngSignature)) return keep_png_image_chunks(std::move(bytes), true);
  return bytes;
}

namespace {

// The bits of a JPEG XL codestream, least significant first, and its field encodings.
class JxlBits {
 public:
  explicit JxlBits(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  // The next `n` bits; of more than 32 (a field skipped whole), the first 32.
  std::uint32_t bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++at_) {
      if (at_ / 8 >= b_.size()) {
        ok_ = false;
        return 0;
      }
      if (i < 32) v |= ((static_cast<unsigned char>(b_[at_ / 8]) >> (at_ % 8)) & 1u) << i;
    }
    return v;
  }
  bool flag() { return bits(1) != 0; }
  // U32: a 2-bit selector, then the chosen distribution (an offset and a bit count).
  struct Dist {
    std::uint32_t offset;
    unsigned bits;
  };
  std::uint32_t u32(Dist d0, Dist d1, Dist d2, Dist d3) {
    const Dist d = std::array<Dist, 4>{d0, d1, d2, d3}[bits(2)];
    return d.offset + bits(d.bits);
  }
  void skip_size() {  // SizeHeader
    if (flag()) {
      bits(5);
      if (bits(3) == 0) bits(5);
      return;
    }
    const Dist d[] = {{1, 9}, {1, 13}, {1, 18}, {1, 30}};
    u32(d[0], d[1], d[2], d[3]);
    if (bits(3) == 0) u32(d[0], d[1], d[2], d[3]);
  }
  void skip_bit_depth() {
    if (flag()) {
      u32({32, 0}, {16, 0}, {24, 0}, {1, 6});
      bits(4);
    } else {
      u32({8, 0}, {10, 0}, {12, 0}, {1, 6});
    }
  }

 private:
  std::string_view b_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

// The start of the codestream of a bare file or of a container's codestream boxes.
std::string jxl_codestream_start(std::string_view b) {
  if (!b.starts_with(kJxlSignature)) return std::string(b.substr(0, 1 << 16));
  std::string code;
  for (std::size_t at = 0; at < b.size() && code.size() < (1 << 16);) {
    const auto head = box_at(b, at);
    if (!head) break;
    const std::string_view type = b.substr(at + 4, 4);
    const std::string_view payload = b.substr(at + head->header, head->size - head->header);
    if (type == "jxlc") code.append(payload);
    if (type == "jxlp" && payload.size() >= 4) code.append(payload.substr(4));
    at += head->size;
  }
  return code;
}

}  // namespace

bool jxl_has_icc_profile(std::string_view b) {
  const std::string code = jxl_codestream_start(b);
  if (!code.starts_with("\xFF\x0A")) return false;
  JxlBits r(std::string_view(code).substr(2));
  r.skip_size();
  // ImageMetadata: all its fields at their defaults say sRGB.
  if (r.flag()) return false;
  if (r.flag()) {  // extra fields
    r.bits(3);     // orientation
    if (r.flag()) r.skip_size();  // intrinsic size
    if (r.flag()) {               // preview: its height, a ratio, or its width
      const bool div8 = r.flag();
      auto side = [&] {
        if (div8) return r.u32({16, 0}, {32, 0}, {1, 5}, {33, 9});
        return r.u32({1, 6}, {65, 8}, {321, 10}, {1345, 12});
      };
      side();
      if (r.bits(3) == 0) side();
    }
    if (r.flag()) {  // animation
      r.u32({100, 0}, {1000, 0}, {1, 10}, {1, 30});
      r.u32({1, 0}, {1001, 0}, {1, 8}, {1, 10});
      r.u32({0, 0}, {0, 3}, {0, 16}, {0, 32});
      r.flag();
    }
  }
  r.skip_bit_depth();
  r.flag();  // 16-bit buffers
  const std::uint32_t extra = r.u32({0, 0}, {1, 0}, {2, 4}, {1, 12});
  for (std::uint32_t i = 0; i < extra && r.ok(); ++i) {
    std::uint32_t type = 0;  // alpha
    if (!r.flag()) {
      type = r.u32({0, 0}, {1, 0}, {2, 4}, {18, 6});
      r.skip_bit_depth();
      r.u32({0, 0}, {3, 0}, {4, 0}, {1, 3});  // dimension shift
      const std::uint32_t name = r.u32({0, 0}, {0, 4}, {16, 5}, {48, 10});
      for (std::uint32_t k = 0; k < name && r.ok(); ++k) r.bits(8);
      if (type == 0) r.flag();  // alpha associated
      if (type == 2) r.bits(64);  // spot colour: four 16-bit floats
      if (type == 5) r.u32({1, 0}, {0, 2}, {3, 4}, {19, 8});  // colour filter array channel
    }
  }
  r.flag();  // XYB encoded
  // ColourEncoding: at its defaults sRGB, else an ICC profile when it wants one.
  if (r.flag()) return false;
  const bool icc = r.flag();
  return r.ok() && icc;
}

bool jxl_container_whole(std::string_view b) {
  // The start of the signature alone: ffprobe reads such a file as a container for ever.
  if (b.size() < kJxlSignature.size()) return b.size() < 4 || !kJxlSignature.starts_with(b);
  if (!b.starts_with(kJxlSignature)) return true;
  for (std::size_t at = 0; at < b.size();) {
    const auto head = box_at(b, at);
    if (!head) return false;
    at += head->size;
  }
  return jxl_codestream_start(b).starts_with("\xFF\x0A");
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

std::optional<Bytes> keep_png_image_chunks(Bytes bytes, bool keep_exif) {
  const std::string_view b = bytes.view();
  if (!b.starts_with(kPngSignature)) return std::nullopt;
  std::vector<PngChunk> chunks;
  for (std::size_t at = kPngSignature.size();;) {
    const auto c = discover::png_chunk_at(b, at);
    if (!c) return std::nullopt;
    chunks.push_back(*c);
    at += c->whole.size();
    if (c->type == "IEND") break;  // anything after the image is not part of it
  }
  if (chunks.front().type != "IHDR" || chunks.front().data.size() != 13) return std::nullopt;
  const std::string_view ihdr = chunks.front().data;
  PngContext context;
  context.width = static_cast<std::uint32_t>(be(ihdr, 0, 4));
  context.height = static_cast<std::uint32_t>(be(ihdr, 4, 4));
  context.bit_depth = static_cast<unsigned char>(ihdr[8]);
  context.colour_type = static_cast<unsigned char>(ihdr[9]);
  context.interlaced = ihdr[12] != 0;
  context.keep_exif = keep_exif;
  std::string out(kPngSignature);
  out.reserve(b.size());
  out.append(chunks.front().whole);
  for (std::size_t i = 1; i < chunks.size();) {
    const PngChunk& c = chunks[i];
    // The image data, and each frame's: a run of chunks of one type, which keeps only its
    // zlib stream.
    if (c.type == "IDAT" || c.type == "fdAT") {
      std::size_t run = i;
      while (run < chunks.size() && chunks[run].type == c.type) ++run;
      const bool frame = c.type == "fdAT";
      const bool kept = frame ? context.animated && context.image_data
                              : !context.image_data;
      if (kept && (!frame || context.frame_control)) {  // frame data needs its frame
        const std::uint64_t most = discover::png_image_data_size(
            frame ? context.frame_width : context.width, frame ? context.frame_height : context.height,
            context.bit_depth, context.colour_type, context.interlaced);
        if (!png_zlib_run(std::span(chunks).subspan(i, run - i), frame, most, context, out))
          return std::nullopt;
        context.frame_control = false;
      }
      if (!frame) context.image_data = true;
      i = run;
      continue;
    }
    if (png_chunk_fits(c, context)) {
      if (c.type == "fcTL") {
        context.frame_control = true;
        // A frame lies within the picture: its rows are never more than the picture's.
        context.frame_width = std::min(static_cast<std::uint32_t>(be(c.data, 4, 4)), context.width);
        context.frame_height = std::min(static_cast<std::uint32_t>(be(c.data, 8, 4)), context.height);
        put_png_chunk(out, c.type, png_numbered(c.data, context));
      } else {
        out.append(c.whole);
      }
    }
    ++i;
  }
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate

namespace vex::validate {

namespace {

// The tables of a DHT or DQT segment's data that are whole, by their own sizes; what follows
// the last is no table.
std::string_view jpeg_whole_tables(unsigned char marker, std::string_view data) {
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t size = 0;
    if (marker == 0xC4) {  // class and id, 16 counts, then the values
      if (data.size() - at < 17) break;
      size = 17;
      for (std::size_t i = 1; i <= 16; ++i) size += static_cast<unsigned char>(data[at + i]);
    } else {  // precision and id, then 64 values of one or two bytes
      size = 1 + 64 * ((static_cast<unsigned char>(data[at]) >> 4) != 0 ? 2 : 1);
    }
    if (size > data.size() - at) break;
    at += size;
  }
  return data.substr(0, at);
}

void put_jpeg_segment(std::string& out, unsigned char marker, std::string_view data) {
  out.push_back('\xFF');
  out.push_back(static_cast<char>(marker));
  put_be(out, data.size() + 2, 2);
  out.append(data);
}

}  // namespace

std::optional<Bytes> keep_jpeg_image_segments(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (!b.starts_with("\xFF\xD8")) return std::nullopt;
  std::string body;
  body.reserve(b.size());
  bool jfif = false;
  std::optional<char> adobe_transform;
  std::size_t at = 2;  // past what was read
  discover::JpegSegments segments(bytes.span());
  while (const auto s = segments.next()) {
    const unsigned marker = s->marker;
    at = s->next;
    if (marker == 0xD9) {
      body.append("\xFF\xD9");
      break;
    }
    const std::string_view data = b.substr(s->data, s->length);
    const bool frame = discover::jpeg_frame_marker(marker);
    if (frame) {  // precision, height, width, count, then 3 bytes a component
      if (data.size() < 6 || data.size() < 6 + 3 * std::size_t{static_cast<unsigned char>(data[5])})
        return std::nullopt;
      put_jpeg_segment(body, marker, data.substr(0, 6 + 3 * static_cast<unsigned char>(data[5])));
    } else if (marker == 0xC4 || marker == 0xDB) {
      if (auto tables = jpeg_whole_tables(marker, data); !tables.empty())
        put_jpeg_segment(body, marker, tables);
    } else if (marker == 0xCC) {  // arithmetic conditioning, 2 bytes a table
      put_jpeg_segment(body, marker, data.substr(0, data.size() / 2 * 2));
    } else if (marker == 0xDD || marker == 0xDC) {  // restart interval, number of lines
      if (data.size() < 2) return std::nullopt;
      put_jpeg_segment(body, marker, data.substr(0, 2));
    } else if (marker == 0xDA) {
      // Count, 2 bytes a component, 3 of spectral selection and approximation; then the
      // entropy-coded data up to the next marker that is no restart (stuffed zeros and
      // restarts are part of it, with any fill bytes before them), as the header counts it.
      if (data.empty() || data.size() < 4 + 2 * std::size_t{static_cast<unsigned char>(data[0])})
        return std::nullopt;
      put_jpeg_segment(body, marker, data.substr(0, 4 + 2 * static_cast<unsigned char>(data[0])));
      const std::size_t entropy = s->data + s->length;
      body.append(b.substr(entropy, s->next - entropy));
    } else if (marker == 0xE0 && data.size() >= 14 &&
               data.starts_with(std::string_view("JFIF\0", 5))) {
      jfif = true;
    } else if (marker == 0xEE && data.size() >= 12 && data.starts_with("Adobe")) {
      adobe_transform = data[11];
    }
    // Every other segment goes: application data (EXIF, XMP, ICC, IPTC, JUMBF, ...) and
    // comments, wherever they stand, and markers no decoder of the variants reads.
  }
  if (segments.broken()) return std::nullopt;  // no end marker, or a segment cut short
  // What decides the colours is rebuilt, not copied: a JFIF header says YCbCr, Adobe's says
  // how the components are transformed (and that CMYK is stored inverted).
  std::string out("\xFF\xD8");
  if (jfif) put_jpeg_segment(out, 0xE0, std::string_view("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  if (adobe_transform) {
    std::string adobe("Adobe\0\x64\0\0\0\0", 11);
    adobe.push_back(*adobe_transform);
    put_jpeg_segment(out, 0xEE, adobe);
  }
  out += body;
  // What follows the end marker is left as it was.
  out.append(b.substr(at));
  return Bytes::from_string(std::move(out));
}

Bytes without_jpeg_jumbf(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (!b.starts_with("\xFF\xD8")) return bytes;
  std::string out;
  std::size_t copied = 0;  // bytes of `b` before this are in `out` or dropped
  discover::JpegSegments segments(bytes.span());
  while (const auto s = segments.next()) {
    if (s->marker == 0xDA || s->marker == 0xD9) break;  // the first scan, or the end: no metadata after
    if (s->marker == 0xEB && b.substr(s->data, s->length).starts_with("JP")) {
      out.append(b.substr(copied, s->at - copied));
      copied = s->data + s->length;
    }
  }
  if (copied == 0) return bytes;
  out.append(b.substr(copied));
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate
