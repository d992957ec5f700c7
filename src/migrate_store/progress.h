// The progress arithmetic of a store migration: which task reports, the percentage, the
// estimated time left and its text form. Pure functions, so the rules are tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vex::migrate_store {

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

// The elapsed time divided by the percentage, each division truncating as it goes.
SecsNanos divide(SecsNanos d, std::uint32_t by);
// The duration times n, exact.
SecsNanos multiply(SecsNanos d, std::uint32_t n);

struct ProgressLine {
  std::uint32_t percent = 0;
  SecsNanos eta;
};

// What the task with `index` reports once its hash is done: nothing when the step is 0, the
// index is not a multiple of it, or the percentage is 0; else the percentage and the time
// left, which is 0 past 100 %.
std::optional<ProgressLine> progress_at(std::uint64_t index, std::uint64_t percent_step,
                                        std::chrono::nanoseconds elapsed);

}  // namespace vex::migrate_store
