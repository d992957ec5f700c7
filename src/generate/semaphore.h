// The processing semaphore and the generation metrics.
//
// One semaphore for the whole process bounds the media work that runs at once: every ingest
// and every variant generation holds one permit while its tools run. It has one permit less
// than the processors the process may use, and at least one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "sync/semaphore.h"

namespace vex::generate {

inline constexpr const char* kTarget = "vexilo::generate";

// max(P - 1, 1) for the available parallelism P; 1 when it is unknown.
std::size_t semaphore_permits(std::optional<std::size_t> parallelism) noexcept;

// The process-wide semaphore, made on the first call (callers that arrive meanwhile wait for
// it); never closed.
const sync::Semaphore& process_semaphore();

// Counts and times one variant generation: "vexilo.generate.start" when made, then one
// "vexilo.generate.duration" sample (seconds) and one "vexilo.generate.end", both labelled
// "completed" = "true" when disarmed and "false" when dropped armed.
class GenerateMetricsGuard {
 public:
  static GenerateMetricsGuard guard();
  GenerateMetricsGuard(GenerateMetricsGuard&& o) noexcept
      : start_(o.start_), armed_(o.armed_), ended_(std::exchange(o.ended_, true)) {}
  GenerateMetricsGuard& operator=(GenerateMetricsGuard&&) = delete;
  ~GenerateMetricsGuard() { end(); }

  // The generation completed; ends the guard.
  void disarm() && {
    armed_ = false;
    end();
  }

 private:
  GenerateMetricsGuard() : start_(std::chrono::steady_clock::now()) {}
  void end() noexcept;

  std::chrono::steady_clock::time_point start_;
  bool armed_ = true;
  bool ended_ = false;
};

}  // namespace vex::generate
