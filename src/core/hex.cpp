/*
 * Converts bytes to hexadecimal text and back, and words the errors for text that cannot be
 * decoded.
 */
#include "core/hex.h"

#include <fmt/format.h>

namespace vex::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string HexError::message() const {
  if (odd_) return "Odd number of digits";
  return fmt::format("Invalid character {:?} at position {}", c_, index_);
}

std::string HexError::log_form() const {
  if (odd_) return "OddLength";
  return fmt::format("InvalidHexCharacter {{ c: {:?}, index: {} }}", c_, index_);
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High four bits first: 0xaf becomes 'a', then 'f'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<std::uint8_t>, HexError> decode(std::string_view text) {
  // A bad character is reported before an odd length, so the message points at the byte
  // that is actually wrong.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) return Err(HexError::invalid_character(text[i], i));
  }
  // The loop below reads text[i + 1], which for "abc" would lie past the end at i = 2.
  if (text.size() % 2 != 0) return Err(HexError::odd_length());
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The first loop has refused every character for which digit_value gives -1, so both halves
    // are 0 to 15: "2F" gives 2 << 4 | 15 = 47.
    out.push_back(static_cast<std::uint8_t>(digit_value(text[i]) << 4 | digit_value(text[i + 1])));
  }
  return out;
}

}  // namespace vex::hex
