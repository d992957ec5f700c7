#include "validate/compressed_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace vex::validate {

namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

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

}  // namespace

bool compressed_metadata_within(std::string_view b, std::uint64_t limit) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!b.starts_with(kSignature)) return true;
  std::uint64_t total = 0;
  for (std::size_t at = kSignature.size(); b.size() - at >= 12;) {
    const std::uint64_t length = be32(b, at);
    if (length > b.size() - at - 12) break;
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "IEND") break;
    if (type == "zTXt" || type == "iTXt" || type == "iCCP") {
      const std::string_view stream = compressed_part(type, b.substr(at + 8, length));
      if (!stream.empty()) total += inflated_size(stream, limit - total);
      if (total > limit) return false;
    }
    at += 12 + length;
  }
  return true;
}

}  // namespace vex::validate
