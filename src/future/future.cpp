/*
 * Files a guard's elapsed seconds under the label set its completion flag selects.
 */
#include "future/future.h"

#include "metrics/metrics.h"

namespace vex {

FutureMetricsGuard::~FutureMetricsGuard() {
  // The null name of a moved-from guard prevents a second record for one operation.
  if (name_ == nullptr) return;
  auto rec = metrics::recorder();
  if (!rec) return;
  static const metrics::Labels kTrue{{"complete", "true"}};
  static const metrics::Labels kFalse{{"complete", "false"}};
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  try {
    rec->record_histogram(name_, complete_ ? kTrue : kFalse, elapsed.count());
  } catch (...) {
    // A recorder failure must not escape a destructor.
  }
}

}  // namespace vex
