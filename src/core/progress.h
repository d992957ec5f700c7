// The progress arithmetic of the migrations (store, repository, upgrade): when a line is due,
// the percentage, the estimated time left and its text form. Pure functions, so the rules are
// tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vex {

// A duration as whole seconds and nanoseconds below one second.
struct SecsNanos {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static SecsNanos from(std::chrono::nanoseconds d);
  friend bool operator==(const SecsNanos&, const SecsNanos&) = default;
};

// The duration in its largest unit of at least one: "90s", "1.5s", "250ms", "3µs", "0ns";
// the fraction without trailing zeros, none when it is zero.
std::string duration_text(SecsNanos d);

struct ProgressLine {
  std::uint32_t percent = 0;
  SecsNanos eta;
};

// What a migration reports once `done` of `total` hashes are done, when the percentage has
// moved past `reported`, the last one written: the percentage, 100 x done / total truncated and
// never above 100, and the time left at the pace so far, elapsed x (total - done) / done.
// Nothing for an empty total or while the percentage has not moved (nor at 0 %).
std::optional<ProgressLine> progress_at(std::uint64_t done, std::uint64_t total, std::uint32_t reported,
                                        std::chrono::nanoseconds elapsed);

}  // namespace vex
