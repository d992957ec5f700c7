// DateTime: an instant with nanosecond precision and the UTC offset it was written with,
// plus its RFC 3339 text form.
//
// The instant is held as seconds and nanoseconds since the Unix epoch (UTC), so dates far
// outside the range of a nanosecond clock still fit; the offset (in seconds, hours, minutes
// and seconds allowed) only changes how the local date and time read.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_base.h"
#include "core/result.h"

namespace vex {

class DateTimeError final : public ErrorBase {
 public:
  explicit DateTimeError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string log_form() const override;

 private:
  std::string text_;
};

class DateTime {
 public:
  struct Local {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanosecond;
  };

  constexpr DateTime() = default;  // the Unix epoch in UTC

  static DateTime now_utc();
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset_seconds = 0);
  static DateTime from_sys_time(std::chrono::system_clock::time_point t);
  // From local calendar fields and an offset; refuses invalid dates, times and offsets.
  static Result<DateTime, DateTimeError> from_local(const Local& local, std::int32_t offset_seconds);
  // From a year and a day of the year (1 to 366), as the previous major version stored dates.
  static Result<DateTime, DateTimeError> from_ordinal(std::int32_t year, std::uint16_t ordinal,
                                                      std::uint8_t hour, std::uint8_t minute,
                                                      std::uint8_t second, std::uint32_t nanosecond,
                                                      std::int8_t offset_hours, std::int8_t offset_minutes,
                                                      std::int8_t offset_seconds);

  // RFC 3339 date-time: "T" (or "t") between date and time, an optional fraction of any
  // length (digits past the ninth are dropped), and "Z", "z" or a +hh:mm / -hh:mm offset.
  static Result<DateTime, DateTimeError> parse_rfc3339(std::string_view text);
  // The shortest faithful form: the fraction only when non-zero with trailing zeros removed,
  // "Z" for a zero offset. Fails for years outside 0 to 9999 and offsets with seconds.
  Result<std::string, DateTimeError> to_rfc3339() const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanosecond() const { return nanos_; }
  std::int32_t offset_seconds() const { return offset_; }
  Local local() const;
  DateTime to_offset(std::int32_t offset_seconds) const { return from_unix(seconds_, nanos_, offset_seconds); }
  // The instant on the system clock, saturated at the ends of its range.
  std::chrono::system_clock::time_point to_sys_time() const;

  // Debug rendering: the RFC 3339 text where it exists, the raw fields otherwise.
  std::string log_form() const;

  // Same instant and same offset.
  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace vex
