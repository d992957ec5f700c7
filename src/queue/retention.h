// The retention cut-off of the variant and proxy clean-ups: now minus the retention, in whole
// seconds of 64-bit arithmetic (the longest retention, 2^32-1 years, is about 1.35e17 s, far
// beyond a nanosecond clock), saturated at the earliest representable instant.
#pragma once

#include <cstdint>

#include "config/retention.h"
#include "core/date_time.h"

namespace vex::queue {

// 1 January of the year -9999, 00:00:00 UTC, in seconds since the Unix epoch.
inline constexpr std::int64_t kEarliestUnixSeconds = -377705116800;

DateTime retention_cutoff(DateTime now, const config::RetentionValue& retention);

}  // namespace vex::queue
