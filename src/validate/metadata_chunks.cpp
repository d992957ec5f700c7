#include "validate/metadata_chunks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace vex::validate {

namespace {

std::uint64_t be(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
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

}  // namespace

std::optional<Bytes> keep_jxl_codestream(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (!b.starts_with(kJxlSignature)) return bytes;
  std::string out;
  out.reserve(b.size());
  for (std::size_t at = 0; at < b.size();) {
    if (b.size() - at < 8) return std::nullopt;
    std::uint64_t size = be(b, at, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (b.size() - at < 16) return std::nullopt;
      size = be(b, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = b.size() - at;  // the last box runs to the end of the file
    }
    if (size < header || size > b.size() - at) return std::nullopt;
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
