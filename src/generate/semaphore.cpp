/*
 * Sizes and holds the process's one semaphore, and reports the start, duration and end of a
 * guarded generation to the metrics recorder.
 */
#include "generate/semaphore.h"

#include <source_location>

#include "metrics/metrics.h"
#include "sync/runtime.h"
#include "sync/sync.h"

namespace vex::generate {

std::size_t semaphore_permits(std::optional<std::size_t> parallelism) noexcept {
  const std::size_t k = parallelism ? (*parallelism > 0 ? *parallelism - 1 : 0) : 0;
  // With 8 processors k is 7; with 2 it is 1; with 1 or an unknown count it is 0 and is raised to
  // 1, since without a permit no work could start.
  return k == 0 ? 1 : k;
}

const sync::Semaphore& process_semaphore() {
  static const sync::Semaphore semaphore =
      sync::semaphore(semaphore_permits(rt::available_parallelism()), std::source_location::current());
  return semaphore;
}

GenerateMetricsGuard GenerateMetricsGuard::guard() {
  metrics::increment_counter("vexilo.generate.start");
  return GenerateMetricsGuard();
}

void GenerateMetricsGuard::end() noexcept {
  // The destructor calls this again after disarm(), and a moved-from guard has ended_ set, so each
  // generation is reported once.
  if (ended_) return;
  ended_ = true;
  try {
    if (!metrics::has_recorder()) return;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    const auto labels = metrics::make_labels({{"completed", armed_ ? "false" : "true"}});
    metrics::record_histogram("vexilo.generate.duration", elapsed.count(), labels);
    metrics::increment_counter("vexilo.generate.end", 1, labels);
  } catch (...) {
  }
}

}  // namespace vex::generate
