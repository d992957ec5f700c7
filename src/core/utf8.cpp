#include "core/utf8.h"

#include <fmt/format.h>

namespace vex::utf8 {

namespace {

// Length of the valid sequence at bytes[i], or the length of the maximal invalid subpart
// (at least 1) as a negative number; 0 means the input ended inside a valid prefix.
// Follows Table 3-7 of the Unicode standard (well-formed byte sequences).
long sequence_at(std::span<const std::uint8_t> b, std::size_t i) {
  std::uint8_t c = b[i];
  if (c < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= b.size()) return 0;
    std::uint8_t x = b[i + k];
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len_) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len_, valid_up_to_);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to_);
}

std::string Utf8Error::log_form() const {
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", valid_up_to_,
                     error_len_ ? fmt::format("Some({})", *error_len_) : std::string("None"));
}

std::optional<Utf8Error> validate(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    long n = sequence_at(b, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Utf8Error(i, std::nullopt);
    return Utf8Error(i, static_cast<std::size_t>(-n));
  }
  return std::nullopt;
}

std::string decode_lossy(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    long n = sequence_at(b, i);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(b.data() + i), static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // A truncated tail is one maximal subpart: everything that is left.
    i = n == 0 ? b.size() : i + static_cast<std::size_t>(-n);
  }
  return out;
}

void push_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vex::utf8
