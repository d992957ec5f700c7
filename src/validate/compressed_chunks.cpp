#include "validate/compressed_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "discover/png_chunks.h"

namespace vex::validate {

namespace {

// The bytes the zlib stream `data` inflates to, counted up to a little past `limit`; what
// inflated before a damaged stream's error.
std::uint64_t inflated_size(std::string_view data, std::uint64_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::array<unsigned char, 16384> out;
  std::uint64_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    if (r != Z_OK || total > limit) break;
  }
  inflateEnd(&z);
  return total;
}

// Where the zlib stream of a compressed chunk's `data` starts, or none when it holds none:
// after the keyword and the compression method ("zTXt", "iCCP"), or after the keyword, the
// compression flag and method, the language and the translated keyword ("iTXt").
std::string_view compressed_part(std::string_view type, std::string_view data) {
  const std::size_t keyword = data.find('\0');
  if (keyword == std::string_view::npos) return {};
  if (type == "zTXt" || type == "iCCP") return data.substr(std::min(data.size(), keyword + 2));
  if (data.size() - keyword < 3 || data[keyword + 1] == '\0') return {};  // not compressed
  const std::size_t language = data.find('\0', keyword + 3);
  if (language == std::string_view::npos) return {};
  const std::size_t translated = data.find('\0', language + 1);
  if (translated == std::string_view::npos) return {};
  return data.substr(translated + 1);
}

// Whether a zlib stream's two-byte header starts `data`: deflate, a window ExifTool's and
// ffprobe's inflate take, and the check bits.
bool zlib_header(std::string_view data) {
  if (data.size() < 2) return false;
  const auto cmf = static_cast<unsigned char>(data[0]);
  const auto flg = static_cast<unsigned char>(data[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256u + flg) % 31 == 0;
}

// How far into a chunk of another type a tool looks for its zlib stream: ExifTool inflates an
// "eXIf" or "zxIf" whose data is a zero byte, four bytes of size and a stream, after an
// "Exif\0\0" it skips first.
constexpr std::size_t kStreamSearch = 16;

}  // namespace

bool compressed_metadata_within(std::string_view b, std::uint64_t limit) {
  if (!b.starts_with(discover::kPngSignature)) return true;
  std::uint64_t total = 0;
  auto within = [&](std::string_view stream) {
    total += inflated_size(stream, limit - total);
    return total <= limit;
  };
  // Every chunk the bytes hold, those after "IEND" as well. The image data is bounded by the
  // size of its rows where the filter keeps it.
  std::size_t at = discover::kPngSignature.size();
  while (const auto c = discover::png_chunk_at(b, at)) {
    at += c->whole.size();
    if (c->type == "IDAT" || c->type == "fdAT") continue;
    if (c->type == "zTXt" || c->type == "iTXt" || c->type == "iCCP") {
      const std::string_view stream = compressed_part(c->type, c->data);
      if (!stream.empty() && !within(stream)) return false;
      continue;
    }
    // Any other chunk, "eXIf" and "zxIf" among them: every zlib stream near its start counts.
    for (std::size_t from = 0; from < std::min(c->data.size(), kStreamSearch); ++from) {
      const std::string_view stream = c->data.substr(from);
      if (zlib_header(stream) && !within(stream)) return false;
    }
  }
  return true;
}

}  // namespace vex::validate
