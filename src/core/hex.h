// Hexadecimal text of byte strings: lowercase on output, either case on input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_base.h"
#include "core/result.h"

namespace vex::hex {

// Why a text is not hexadecimal: an odd number of digits, or the first character that is
// no hexadecimal digit (with its position).
class HexError final : public ErrorBase {
 public:
  static HexError odd_length() { return HexError(true, '\0', 0); }
  static HexError invalid_character(char c, std::size_t index) { return HexError(false, c, index); }

  bool is_odd_length() const { return odd_; }
  std::string message() const override;
  std::string log_form() const override;

 private:
  HexError(bool odd, char c, std::size_t index) : odd_(odd), c_(c), index_(index) {}
  bool odd_;
  char c_;
  std::size_t index_;
};

// The value of one hexadecimal digit (either case), or -1.
constexpr int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, HexError> decode(std::string_view text);

}  // namespace vex::hex
