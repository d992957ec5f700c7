// UploadWaitMetricsGuard: times and counts a repository's wait for a backgrounded upload's
// outcome. Made when the wait starts; the wait disarms it once it has the outcome. Its drop
// records the seconds since the start in "vexilo.upload.wait.duration" and counts
// "vexilo.upload.wait", both labelled "completed" = "true" when disarmed and "false" when
// the wait ended any other way (an error, a time-out, the waiting request gone).
#pragma once

#include <chrono>
#include <utility>

namespace vex::backgrounded {

class UploadWaitMetricsGuard {
 public:
  static UploadWaitMetricsGuard guard() { return UploadWaitMetricsGuard(); }
  UploadWaitMetricsGuard(UploadWaitMetricsGuard&& o) noexcept
      : start_(o.start_), armed_(o.armed_), live_(std::exchange(o.live_, false)) {}
  UploadWaitMetricsGuard& operator=(UploadWaitMetricsGuard&&) = delete;
  ~UploadWaitMetricsGuard();

  // The wait has its outcome; records at once.
  void disarm() && {
    armed_ = false;
    UploadWaitMetricsGuard done(std::move(*this));
  }

 private:
  UploadWaitMetricsGuard() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point start_;
  bool armed_ = true;
  bool live_ = true;
};

}  // namespace vex::backgrounded
