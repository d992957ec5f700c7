#include "queue/retention.h"

namespace vex::queue {

DateTime retention_cutoff(DateTime now, const config::RetentionValue& retention) {
  const std::int64_t now_s = now.unix_seconds();
  const std::int64_t period = retention.to_duration();
  // Both fit in int64 with room to spare; the difference is clamped, never wraps.
  std::int64_t cut = now_s - period;
  if (cut < kEarliestUnixSeconds) return DateTime::from_unix(kEarliestUnixSeconds, 0);
  return DateTime::from_unix(cut, now.nanosecond());
}

}  // namespace vex::queue
