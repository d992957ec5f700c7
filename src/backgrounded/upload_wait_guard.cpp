/*
 * Turns the guard's start time and armed flag into one histogram sample and one count.
 */
#include "backgrounded/upload_wait_guard.h"

#include "metrics/metrics.h"

namespace vex::backgrounded {

UploadWaitMetricsGuard::~UploadWaitMetricsGuard() {
  // disarm() moves the guard into a local, so the emptied original must stay silent.
  if (!live_ || !metrics::has_recorder()) return;
  auto labels = metrics::make_labels({{"completed", armed_ ? "false" : "true"}});
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  metrics::record_histogram("vexilo.upload.wait.duration", elapsed.count(), labels);
  metrics::increment_counter("vexilo.upload.wait", 1, labels);
}

}  // namespace vex::backgrounded
