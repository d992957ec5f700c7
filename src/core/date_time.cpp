/*
 * Converts between three views of a moment: UTC seconds with nanoseconds, local calendar fields,
 * and RFC 3339 text. Calendar fields, day-of-year records and parsed text all end in from_local,
 * which validates them and subtracts the offset before from_unix stores the result. Reading goes
 * the other way: local() adds the offset back and splits the sum into a date and time for
 * to_rfc3339. Two day-count helpers do the calendar arithmetic, and floor_div keeps it right
 * before 1970.
 */
#include "core/date_time.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace vex {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so a leap day is the last day of its year and does not shift the
  // months before it. January and February count as months 10 and 11 of the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to the epoch.
  // For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, with the same eras and March-based years. Day 0 gives doe 135080,
// yoe 369, doy 306 and mp 10, which is 1 January; the final (m <= 2) then moves the year from 1969
// to 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m has to be 1 to 12, since it indexes the table; from_local therefore checks the month before
// the day.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds down where / truncates toward zero. -1 / 86400 is 0, but floor_div(-1, 86400) is -1, so
// the second before the epoch falls on the day before it, with a remainder of 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly n digits at text[pos]; -1 when they are not all digits.
long digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return -1;
  long v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

constexpr std::int32_t kMaxOffset = 26 * 3600 - 1;  // the widest offset the old form may hold

}  // namespace

std::string DateTimeError::log_form() const { return fmt::format("DateTimeError({:?})", text_); }

DateTime DateTime::now_utc() { return from_sys_time(std::chrono::system_clock::now()); }

// Nanos of a second or more carry into the seconds: 1'500'000'000 adds 1 and leaves 500'000'000,
// so nanos_ stays below one second. The offset is taken as given, without the range check of
// from_local.
DateTime DateTime::from_unix(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset_seconds) {
  DateTime t;
  t.seconds_ = seconds + nanos / 1'000'000'000;
  t.nanos_ = nanos % 1'000'000'000;
  t.offset_ = offset_seconds;
  return t;
}

DateTime DateTime::from_sys_time(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Flooring keeps the nanosecond part non-negative before 1970: -1 ns becomes second -1 and
  // 999'999'999 ns.
  std::int64_t s = floor_div(ns, 1'000'000'000);
  return from_unix(s, static_cast<std::uint32_t>(ns - s * 1'000'000'000), 0);
}

Result<DateTime, DateTimeError> DateTime::from_local(const Local& l, std::int32_t offset_seconds) {
  if (l.month < 1 || l.month > 12) return Err(DateTimeError("month out of range"));
  if (l.day < 1 || l.day > days_in_month(l.year, l.month)) return Err(DateTimeError("day out of range"));
  if (l.hour > 23) return Err(DateTimeError("hour out of range"));
  if (l.minute > 59) return Err(DateTimeError("minute out of range"));
  if (l.second > 59) return Err(DateTimeError("second out of range"));
  if (l.nanosecond > 999'999'999) return Err(DateTimeError("nanosecond out of range"));
  if (offset_seconds > kMaxOffset || offset_seconds < -kMaxOffset) {
    return Err(DateTimeError("offset out of range"));
  }
  std::int64_t local_seconds = days_from_civil(l.year, l.month, l.day) * 86400 +
                               std::int64_t(l.hour) * 3600 + l.minute * 60 + l.second;
  return from_unix(local_seconds - offset_seconds, l.nanosecond, offset_seconds);
}

Result<DateTime, DateTimeError> DateTime::from_ordinal(std::int32_t year, std::uint16_t ordinal,
                                                       std::uint8_t hour, std::uint8_t minute,
                                                       std::uint8_t second, std::uint32_t nanosecond,
                                                       std::int8_t oh, std::int8_t om, std::int8_t os) {
  if (ordinal < 1 || ordinal > (is_leap(year) ? 366 : 365)) {
    return Err(DateTimeError("day of the year out of range"));
  }
  // The parts of an offset share one sign.
  bool has_neg = oh < 0 || om < 0 || os < 0;
  bool has_pos = oh > 0 || om > 0 || os > 0;
  if (has_neg && has_pos) return Err(DateTimeError("offset parts with different signs"));
  // These limits add up to 25:59:59, exactly kMaxOffset, so an offset accepted here also passes
  // from_local.
  if (oh > 25 || oh < -25 || om > 59 || om < -59 || os > 59 || os < -59) {
    return Err(DateTimeError("offset out of range"));
  }
  // Day 60 is 29 February in 2024 but 1 March in 2023; going through the day count settles that
  // without a month table.
  std::int64_t days = days_from_civil(year, 1, 1) + ordinal - 1;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return from_local(Local{y, m, d, hour, minute, second, nanosecond},
                    std::int32_t(oh) * 3600 + std::int32_t(om) * 60 + os);
}

Result<DateTime, DateTimeError> DateTime::parse_rfc3339(std::string_view t) {
  auto bad = [](const char* what) { return Err(DateTimeError(fmt::format("invalid RFC 3339 date-time: {}", what))); };
  long year = digits(t, 0, 4);
  if (year < 0 || t.size() < 10 || t[4] != '-' || t[7] != '-') return bad("expected YYYY-MM-DD");
  long month = digits(t, 5, 2), day = digits(t, 8, 2);
  if (month < 0 || day < 0) return bad("expected YYYY-MM-DD");
  if (t.size() < 19 || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
    return bad("expected THH:MM:SS after the date");
  }
  long hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (hour < 0 || minute < 0 || second < 0) return bad("expected THH:MM:SS after the date");
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first digit is worth a tenth of a second, so .5 gives 500'000'000. After nine digits the
    // scale has divided down to 0, and further digits are read but add nothing.
    std::uint32_t scale = 100'000'000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      nanos += static_cast<std::uint32_t>(t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad("expected digits after '.'");
  }
  if (i >= t.size()) return bad("missing UTC offset");
  std::int32_t offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    long oh = digits(t, i + 1, 2), om = digits(t, i + 4, 2);
    // om is non-negative only if the text reaches i + 6, so reading t[i + 3] after that test stays
    // inside it.
    if (oh < 0 || om < 0 || t[i + 3] != ':') return bad("expected an offset +HH:MM or -HH:MM");
    if (oh > 23 || om > 59) return bad("offset out of range");
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad("expected 'Z' or an offset");
  }
  if (i != t.size()) return bad("unexpected characters after the offset");
  auto r = from_local(Local{year, unsigned(month), unsigned(day), unsigned(hour), unsigned(minute),
                            unsigned(second), nanos},
                      offset);
  if (!r) return bad(r.error().message().c_str());
  return r;
}

DateTime::Local DateTime::local() const {
  std::int64_t s = seconds_ + offset_;
  std::int64_t days = floor_div(s, 86400);
  std::int64_t rem = s - days * 86400;
  Local l{};
  civil_from_days(days, l.year, l.month, l.day);
  l.hour = static_cast<unsigned>(rem / 3600);
  l.minute = static_cast<unsigned>(rem / 60 % 60);
  l.second = static_cast<unsigned>(rem % 60);
  l.nanosecond = nanos_;
  return l;
}

Result<std::string, DateTimeError> DateTime::to_rfc3339() const {
  if (offset_ % 60 != 0) return Err(DateTimeError("cannot write an offset with a seconds part"));
  Local l = local();
  if (l.year < 0 || l.year > 9999) return Err(DateTimeError("cannot write a year outside 0 to 9999"));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", l.year, l.month, l.day, l.hour,
                                l.minute, l.second);
  if (nanos_ != 0) {
    // Padding to nine digits keeps the leading zeros: 5'000'000 becomes 005000000 and is cut to
    // .005. The trimming loop ends because a non-zero nanos_ has a non-zero digit.
    std::string frac = fmt::format("{:09}", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    std::int32_t a = std::abs(offset_);
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

std::chrono::system_clock::time_point DateTime::to_sys_time() const {
  using std::chrono::system_clock;
  using Dur = system_clock::duration;
  constexpr std::int64_t kPerSecond = Dur::period::den / Dur::period::num;
  // One second is held back so that adding the fraction cannot overflow. With a nanosecond clock
  // the limit is 9223372035 seconds; instants beyond it in either direction become max() or min().
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<Dur::rep>::max() / kPerSecond - 1;
  if (seconds_ > kMaxSeconds) return system_clock::time_point::max();
  if (seconds_ < -kMaxSeconds) return system_clock::time_point::min();
  auto frac = std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(nanos_));
  return system_clock::time_point(Dur(seconds_ * kPerSecond) + frac);
}

std::string DateTime::log_form() const {
  auto text = to_rfc3339();
  if (text) return *text;
  return fmt::format("DateTime {{ unix_seconds: {}, nanosecond: {}, offset_seconds: {} }}", seconds_,
                     nanos_, offset_);
}

}  // namespace vex
