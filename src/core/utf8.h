// UTF-8 validation and lossy decoding.
//
// Validation refuses overlong forms, surrogates and values above U+10FFFF. Lossy decoding
// replaces every maximal invalid subpart with one U+FFFD, the rule of the Unicode standard
// and of the WHATWG Encoding Standard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error_base.h"

namespace vex::utf8 {

// Where a byte string stops being UTF-8: the valid prefix length, and the length of the bad
// sequence (none when the input ends in the middle of a sequence).
class Utf8Error final : public ErrorBase {
 public:
  Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len)
      : valid_up_to_(valid_up_to), error_len_(error_len) {}
  std::size_t valid_up_to() const { return valid_up_to_; }
  std::optional<std::size_t> error_len() const { return error_len_; }
  std::string message() const override;
  std::string log_form() const override;

 private:
  std::size_t valid_up_to_;
  std::optional<std::size_t> error_len_;
};

std::optional<Utf8Error> validate(std::span<const std::uint8_t> bytes);
inline std::optional<Utf8Error> validate(std::string_view text) {
  return validate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline bool is_valid(std::span<const std::uint8_t> bytes) { return !validate(bytes); }
inline bool is_valid(std::string_view text) { return !validate(text); }

std::string decode_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of a code point (a scalar value; callers pass U+FFFD for others).
void push_code_point(std::string& out, std::uint32_t cp);

}  // namespace vex::utf8
