// StallMark: marks one read or write of a connection as pending for the server's stall sweep.
//
// The connection keeps, per direction, since when its pending operation has waited
// (kNotWaiting: none is pending); the sweep cuts a connection whose operation waited for the
// idle timeout. Each socket operation that completes moved bytes, so the mark is renewed per
// operation; a pending write is renewed too whenever the sweep finds that the client has
// acknowledged more bytes. Worker thread only.
#pragma once

#include <chrono>

namespace vex::http {

using StallClock = std::chrono::steady_clock;
inline constexpr StallClock::time_point kNotWaiting = StallClock::time_point::max();

class StallMark {
 public:
  explicit StallMark(StallClock::time_point& since) : since_(since) { since_ = StallClock::now(); }
  ~StallMark() { since_ = kNotWaiting; }
  StallMark(const StallMark&) = delete;
  StallMark& operator=(const StallMark&) = delete;

 private:
  StallClock::time_point& since_;
};

}  // namespace vex::http
