/*
 * Converts retention text such as "7d" to a count with a unit and back, and works out the period
 * in seconds. from_str checks the count first and the unit second, so the first problem found
 * decides the RetentionError kind. to_string writes a form that from_str reads back to an equal
 * value.
 */
#include "config/retention.h"

#include <charconv>

#include "config/text.h"

namespace vex::config {

std::string RetentionError::message() const {
  switch (kind_) {
    case Kind::NoValue: return "No number in retention value";
    case Kind::InvalidValue: return "Provided value is invalid";
    case Kind::NoUnits: return "No units in retention value";
    case Kind::InvalidUnits: return "Provided units are invalid";
  }
  return {};
}

std::string RetentionError::log_form() const {
  switch (kind_) {
    case Kind::NoValue: return "NoValue";
    case Kind::InvalidValue: return "InvalidValue";
    case Kind::NoUnits: return "NoUnits";
    case Kind::InvalidUnits: return "InvalidUnits";
  }
  return {};
}

Result<RetentionValue, RetentionError> RetentionValue::from_str(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Signs, spaces and empty text stop the scan at once, so "-7d" and " 7d" both end here.
  if (digits == 0) return Err(RetentionError(RetentionError::Kind::NoValue));
  uint32_t count = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, count);
  // The scan let through nothing but digits, so this catches a count above 4294967295, such as
  // "4294967296d".
  if (ec != std::errc() || ptr != text.data() + digits)
    return Err(RetentionError(RetentionError::Kind::InvalidValue));
  const std::string unit = ascii_lower(text.substr(digits));
  if (unit.empty()) return Err(RetentionError(RetentionError::Kind::NoUnits));
  RetentionUnits units;
  // "7Day" matches here, while "7 d" leaves " d" and "7days" leaves "days", and both are refused
  // as units.
  if (unit == "m" || unit == "minute") units = RetentionUnits::Minute;
  else if (unit == "h" || unit == "hour") units = RetentionUnits::Hour;
  else if (unit == "d" || unit == "day") units = RetentionUnits::Day;
  else if (unit == "y" || unit == "year") units = RetentionUnits::Year;
  else return Err(RetentionError(RetentionError::Kind::InvalidUnits));
  return RetentionValue{count, units};
}

const char* unit_letter(RetentionUnits units) {
  switch (units) {
    case RetentionUnits::Minute: return "m";
    case RetentionUnits::Hour: return "h";
    case RetentionUnits::Day: return "d";
    case RetentionUnits::Year: return "y";
  }
  return "";
}

std::string RetentionValue::to_string() const { return std::to_string(value) + unit_letter(units); }

int64_t RetentionValue::to_duration() const {
  int64_t unit = 60;
  switch (units) {
    case RetentionUnits::Minute: unit = 60; break;
    case RetentionUnits::Hour: unit = 3600; break;
    case RetentionUnits::Day: unit = 86400; break;
    case RetentionUnits::Year: unit = 365LL * 86400; break;
  }
  // Widening before the multiplication keeps the product in range: the largest count in years
  // gives about 1.35e17 seconds.
  return static_cast<int64_t>(value) * unit;
}

std::string RetentionValue::debug_text() const {
  // Indexed by the enumerator's value, so the names must stay in the order of RetentionUnits.
  static constexpr const char* kNames[] = {"Minute", "Hour", "Day", "Year"};
  return "RetentionValue { value: " + std::to_string(value) +
         ", units: " + kNames[static_cast<int>(units)] + " }";
}

}  // namespace vex::config
