/*
 * Estimates the time left in a migration and writes durations as short text. Elapsed time is split
 * into whole seconds and nanoseconds, divided by the percentage reached and multiplied by the
 * percentage left, in integers throughout.
 */
#include "migrate_store/progress.h"

#include <fmt/format.h>

#include <string_view>

namespace vex::migrate_store {
namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// "<whole><.fraction>unit", the fraction of `digits` digits without trailing zeros.
std::string with_fraction(std::uint64_t whole, std::uint64_t rest, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (rest != 0) {
    // Zero padding keeps the place value: 1 ms and 5,000 ns has rest 5000 with 6 digits, giving
    // "005000" and then "1.005ms".
    std::string frac = fmt::format("{:0{}}", rest, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

SecsNanos SecsNanos::from(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  const auto n = static_cast<std::uint64_t>(d.count());
  return {n / kNanosPerSec, static_cast<std::uint32_t>(n % kNanosPerSec)};
}

std::string duration_text(SecsNanos d) {
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return std::to_string(d.nanos) + "ns";
}

SecsNanos divide(SecsNanos d, std::uint32_t by) {
  if (by == 0) return d;
  const std::uint64_t secs = d.secs / by;
  const std::uint64_t carry = d.secs - secs * by;
  // The leftover seconds are below `by`, so times a billion they fit in 64 bits. 10 s by 4 gives 2
  // s, carry 2 and extra 500,000,000 ns: 2.5 s.
  const std::uint64_t extra = carry * kNanosPerSec / by;
  std::uint64_t nanos = d.nanos / by + extra;
  return {secs + nanos / kNanosPerSec, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

SecsNanos multiply(SecsNanos d, std::uint32_t n) {
  const std::uint64_t nanos = static_cast<std::uint64_t>(d.nanos) * n;
  return {d.secs * n + nanos / kNanosPerSec, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

std::optional<ProgressLine> progress_at(std::uint64_t index, std::uint64_t percent_step,
                                        std::chrono::nanoseconds elapsed) {
  if (percent_step == 0 || index % percent_step != 0) return std::nullopt;
  const auto percent = static_cast<std::uint32_t>(index / percent_step);
  if (percent == 0) return std::nullopt;
  const SecsNanos per_percent = divide(SecsNanos::from(elapsed), percent);
  // Past 100 the unsigned subtraction would wrap, so the factor becomes 0. Index 50 with step 2
  // after 100 s is 25 %, 4 s each, so 300 s are left.
  return ProgressLine{percent, multiply(per_percent, percent > 100 ? 0 : 100 - percent)};
}

}  // namespace vex::migrate_store
