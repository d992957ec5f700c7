// RFC 3339 reading and writing of DateTime and the old nine-integer form.
#include <gtest/gtest.h>

#include "core/date_time.h"

namespace vex {
namespace {

// The fields are the local time at the given offset, not UTC: hour 14 with offset 7200 prints as
// 14:00:00+02:00 and is the instant 12:00 UTC.
DateTime utc(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0,
             std::int32_t offset = 0) {
  return DateTime::from_local({y, mo, d, h, mi, s, ns}, offset).value();
}

TEST(DateTime, WritesShortestFaithfulText) {
  // Fractions lose their trailing zeros, so 120'000'000 nanoseconds print as .12 and zero prints
  // no fraction at all. Offset zero prints as Z. Each text is also read back, which shows that the
  // shortening loses nothing.
  const std::pair<DateTime, const char*> cases[] = {
      {utc(2024, 5, 1, 12, 0, 0), "2024-05-01T12:00:00Z"},
      {utc(2024, 5, 1, 12, 0, 0, 500'000'000), "2024-05-01T12:00:00.5Z"},
      {utc(2024, 5, 1, 12, 0, 0, 120'000'000), "2024-05-01T12:00:00.12Z"},
      {utc(2024, 5, 1, 12, 0, 0, 123'456'789), "2024-05-01T12:00:00.123456789Z"},
      {utc(2024, 5, 1, 12, 0, 0, 1), "2024-05-01T12:00:00.000000001Z"},
      {utc(2024, 5, 1, 14, 0, 0, 0, 7200), "2024-05-01T14:00:00+02:00"},
      {utc(2024, 5, 1, 6, 30, 0, 0, -(5 * 3600 + 30 * 60)), "2024-05-01T06:30:00-05:30"},
      {utc(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {utc(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {utc(1969, 12, 31, 23, 59, 59, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
      {utc(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(t.to_rfc3339().value(), text);
    EXPECT_EQ(DateTime::parse_rfc3339(text).value(), t) << text;
  }
}

TEST(DateTime, RefusesUnwritableValues) {
  // These values can be built but not written: the text has four year digits without a sign, and
  // an offset in whole minutes, which 3601 seconds is not.
  EXPECT_FALSE(utc(10000, 1, 1, 0, 0, 0).to_rfc3339());
  EXPECT_FALSE(utc(-1, 1, 1, 0, 0, 0).to_rfc3339());
  EXPECT_FALSE(utc(2024, 1, 1, 0, 0, 0, 0, 3600 + 1).to_rfc3339());
}

TEST(DateTime, ParsesVariantsAndRefusesBadText) {
  EXPECT_EQ(DateTime::parse_rfc3339("2024-05-01t12:00:00z").value(), utc(2024, 5, 1, 12, 0, 0));
  // Digits past nanoseconds are dropped.
  EXPECT_EQ(DateTime::parse_rfc3339("2024-05-01T12:00:00.1234567891Z").value().nanosecond(), 123'456'789u);
  // The minus sign of a zero offset is not kept.
  EXPECT_EQ(DateTime::parse_rfc3339("2024-05-01T12:00:00-00:00").value().offset_seconds(), 0);
  // Seconds end at 59, so the leap second form 12:00:60 is refused as well. An offset is required,
  // with two digits for its hours.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
                          "2024-05-01T12:00:60Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+2:00",
                          "2024-05-01T12:00:00+24:00", "2024-05-01T12:00:00Zx", "24-05-01T12:00:00Z"}) {
    EXPECT_FALSE(DateTime::parse_rfc3339(bad)) << bad;
  }
}

TEST(DateTime, OrdinalFormOfThePreviousVersion) {
  // Day 366 of a leap year is 31 December.
  EXPECT_EQ(DateTime::from_ordinal(2024, 366, 10, 20, 30, 5, 0, 0, 0).value().to_rfc3339().value(),
            "2024-12-31T10:20:30.000000005Z");
  // Day 60 is the 31 days of January plus 29 of February. The last three arguments are the hours,
  // minutes and seconds of the offset.
  EXPECT_EQ(DateTime::from_ordinal(2024, 60, 0, 0, 0, 0, 2, 0, 0).value().to_rfc3339().value(),
            "2024-02-29T00:00:00+02:00");
  // Days count from 1 to the length of the year, and 2023 has 365; the nanosecond must stay below
  // one thousand million.
  EXPECT_FALSE(DateTime::from_ordinal(2023, 366, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(DateTime::from_ordinal(2024, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(DateTime::from_ordinal(2024, 1, 24, 0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(DateTime::from_ordinal(2024, 1, 0, 0, 0, 1'000'000'000, 0, 0, 0));
  EXPECT_FALSE(DateTime::from_ordinal(2024, 1, 0, 0, 0, 0, 1, -30, 0));  // mixed signs
  // An offset with seconds is a valid value, it just cannot be written as RFC 3339.
  auto odd = DateTime::from_ordinal(2024, 1, 0, 0, 0, 0, 0, 0, 30).value();
  EXPECT_EQ(odd.offset_seconds(), 30);
  EXPECT_FALSE(odd.to_rfc3339());
}

TEST(DateTime, SystemTimeIsTheInstantWhateverTheOffset) {
  auto a = DateTime::parse_rfc3339("2024-05-01T14:00:00.25+02:00").value();
  auto b = DateTime::parse_rfc3339("2024-05-01T12:00:00.25Z").value();
  EXPECT_EQ(a.to_sys_time(), b.to_sys_time());
  auto before_epoch = DateTime::parse_rfc3339("1969-12-31T23:59:59.5Z").value();
  // The fraction counts forward from the whole second, also before 1970: second -1 plus 0.5 is
  // -500 ms, not -1500 ms.
  EXPECT_EQ(before_epoch.to_sys_time().time_since_epoch(), std::chrono::milliseconds(-500));
  auto now = std::chrono::system_clock::now();
  // The comparison is exact, so the way through DateTime may not drop any digit of the clock's
  // reading.
  EXPECT_EQ(DateTime::from_sys_time(now).to_sys_time(), now);
}

}  // namespace
}  // namespace vex
