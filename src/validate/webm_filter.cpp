#include "validate/webm_filter.h"

#include <array>
#include <cstdint>
#include <string>

#include "validate/av1_config.h"
#include "validate/filter_bytes.h"

namespace vex::validate {

using namespace filter;

namespace {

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

}  // namespace

std::optional<Bytes> keep_webm_decoder_configuration(Bytes bytes) {
  const std::string_view b = bytes.view();
  std::string out(b);
  if (!webm_configurations(b, 0, b.size(), out)) return std::nullopt;
  if (out == b) return bytes;
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate
