// Variant access times written behind the requests that record them. A request records the
// latest time of its variant in memory and goes on; the repository writes what was recorded
// in one go every interval, so that a busy variant costs one UPDATE per interval instead of
// one per request (and concurrent requests for one variant no longer queue on its row lock).
// A crash may lose the last interval of access times.
//
// A recorded time stays visible to pending() until its write has finished, so a read of the
// access time always sees the latest one recorded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/date_time.h"

namespace vex::repo::postgres {

class AccessTimes {
 public:
  // The hash in its SQL text, and the variant key.
  using Key = std::pair<std::string, std::string>;
  using Batch = std::map<Key, DateTime>;

  // Records the key's latest access. True when no write was due yet: the caller schedules one.
  bool record(Key key, DateTime accessed);
  // The time recorded for the key and not yet written.
  std::optional<DateTime> pending(const Key& key) const;
  // Takes what is recorded for writing; it stays visible to pending() until finished().
  // One write at a time: the caller serialises take() ... finished().
  Batch take();
  void finished();
  // Asked by the scheduled writer after its write: true when more was recorded meanwhile
  // (it writes again); otherwise the next record() schedules a write.
  bool rearm();
  // Drops the key's unwritten time (its row is gone).
  void forget(const Key& key);
  // Takes everything recorded or being written, for a last write (nothing is scheduled).
  Batch take_all();

 private:
  mutable std::mutex mu_;
  Batch recorded_;
  Batch writing_;
  bool scheduled_ = false;
};

}  // namespace vex::repo::postgres
