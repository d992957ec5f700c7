// RetentionValue: how long outdated variants and proxied media are kept, such as "7d".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_base.h"
#include "core/result.h"

namespace vex::config {

enum class RetentionUnits { Minute, Hour, Day, Year };

class RetentionError final : public ErrorBase {
 public:
  enum class Kind { NoValue, InvalidValue, NoUnits, InvalidUnits };
  explicit RetentionError(Kind kind = Kind::NoValue) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "No number in retention value", "Provided value is invalid",
  // "No units in retention value" or "Provided units are invalid".
  std::string message() const override;
  std::string log_form() const override;
  friend bool operator==(const RetentionError& a, const RetentionError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

struct RetentionValue {
  uint32_t value = 0;
  RetentionUnits units = RetentionUnits::Minute;

  // A count of ASCII digits directly followed by a unit: m/minute, h/hour, d/day or y/year,
  // the unit in any letter case. Nothing is trimmed.
  static Result<RetentionValue, RetentionError> from_str(std::string_view text);
  // The written form: the count without leading zeros and the unit letter ("7d").
  std::string to_string() const;
  // The period in whole seconds; a year is 365 days.
  int64_t to_duration() const;
  // RetentionValue { value: 7, units: Day }
  std::string debug_text() const;

  friend bool operator==(const RetentionValue&, const RetentionValue&) = default;
};

// "m", "h", "d" or "y".
const char* unit_letter(RetentionUnits units);

}  // namespace vex::config
