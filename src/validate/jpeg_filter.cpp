#include "validate/jpeg_filter.h"

#include <cstdint>
#include <string>

#include "discover/jpeg_segments.h"
#include "validate/filter_bytes.h"

namespace vex::validate {

using namespace filter;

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
