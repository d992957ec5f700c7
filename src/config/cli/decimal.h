// Unsigned numbers on the command line: ASCII decimal digits with an optional leading '+'.
//
// Nothing else is a number here: no minus sign (so "-1" never wraps round to the largest
// value), no base prefix ("0x10"), no octal reading of a leading zero ("010" is ten), no
// spaces, no fraction, and nothing beyond the type's range.
#pragma once

#include <concepts>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vex::cli {

template <std::unsigned_integral T>
Result<T, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return Err(std::string("invalid digit found in string"));
  T value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    const T d = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - d) / 10) too_large = true;
    if (!too_large) value = static_cast<T>(value * 10 + d);
  }
  if (too_large) return Err(std::string("number too large to fit in target type"));
  return value;
}

}  // namespace vex::cli
