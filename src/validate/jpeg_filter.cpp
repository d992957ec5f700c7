#include "validate/jpeg_filter.h"

#include <algorithm>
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

// The arithmetic conditioning pairs of a DAC segment's data that are valid (a class of 0 or
// 1 and a table of 0 to 3; a DC pair's lower bound at most its upper, an AC pair's
// threshold 1 to 63); what follows the first that is not is no table. ffmpeg reads no DAC
// but searches it for markers, and no valid pair holds one.
std::string_view jpeg_conditioning(std::string_view data) {
  std::size_t at = 0;
  for (; data.size() - at >= 2; at += 2) {
    const auto table = static_cast<unsigned char>(data[at]);
    const auto value = static_cast<unsigned char>(data[at + 1]);
    if ((table >> 4) > 1 || (table & 0x0F) > 3) break;
    if ((table >> 4) == 0 ? (value & 0x0F) > (value >> 4) : value < 1 || value > 63) break;
  }
  return data.substr(0, at);
}

// Entropy-coded data, with every run of fill bytes before a stuffed zero or a restart made
// one fill byte: libjpeg and ffmpeg read a run of any length as they read one (a lone fill
// byte before a restart as none), and ExifTool reads fill bytes one at a time.
void put_entropy_coded(std::string& out, std::string_view data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t ff = data.find('\xFF', at);
    if (ff == std::string_view::npos) break;
    std::size_t run = ff + 1;
    while (run < data.size() && data[run] == '\xFF') ++run;
    out.append(data.substr(at, std::min(run, ff + 2) - at));
    at = run;
  }
  out.append(data.substr(at));
}

}  // namespace

std::optional<Bytes> keep_jpeg_image_segments(Bytes bytes, bool keep_orientation) {
  const std::string_view b = bytes.view();
  if (!b.starts_with("\xFF\xD8\xFF")) return std::nullopt;
  std::string body;
  body.reserve(b.size());
  bool jfif = false, framed = false, scanned = false, exif_kept = false, xmp_kept = false;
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
    if (discover::jpeg_frame_marker(marker)) {  // precision, height, width, count, then 3 bytes a component
      // One frame a picture: the variants' decoder refuses a second, and ffmpeg searches the
      // fields of one it does not read for markers.
      if (framed || data.size() < 6 ||
          data.size() < 6 + 3 * std::size_t{static_cast<unsigned char>(data[5])})
        return std::nullopt;
      framed = true;
      put_jpeg_segment(body, marker, data.substr(0, 6 + 3 * static_cast<unsigned char>(data[5])));
    } else if (marker == 0xC4 || marker == 0xDB) {
      if (auto tables = jpeg_whole_tables(marker, data); !tables.empty())
        put_jpeg_segment(body, marker, tables);
    } else if (marker == 0xCC) {
      if (auto tables = jpeg_conditioning(data); !tables.empty()) put_jpeg_segment(body, marker, tables);
    } else if (marker == 0xDD) {  // restart interval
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
      put_entropy_coded(body, b.substr(entropy, s->next - entropy));
      scanned = true;
    } else if (marker == 0xE0 && data.size() >= 14 &&
               data.starts_with(std::string_view("JFIF\0", 5))) {
      jfif = true;
    } else if (marker == 0xEE && data.size() >= 12 && data.starts_with("Adobe")) {
      adobe_transform = data[11];
    } else if (keep_orientation && !scanned && marker == 0xE1) {
      // The first of each is the one ExifTool and ImageMagick read the orientation from;
      // an extended XMP packet holds none, and ExifTool would gather all of it in memory.
      const bool exif = data.starts_with(std::string_view("Exif\0", 5));
      const bool xmp = data.starts_with(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
      if ((exif && !exif_kept) || (xmp && !xmp_kept)) body.append(b.substr(s->at, s->next - s->at));
      exif_kept = exif_kept || exif;
      xmp_kept = xmp_kept || xmp;
    }
    // Every other segment goes with all of its data: application data (XMP, ICC, IPTC,
    // JUMBF, ...) and comments wherever they stand, the number of lines (which the
    // variants' decoder passes over), and every marker no decoder of the variants reads
    // (reserved, JPGn, hierarchical): ffmpeg searches the data of a segment it does not
    // read for markers, and decodes the scans it finds there.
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

}  // namespace vex::validate
