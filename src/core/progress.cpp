#include "core/progress.h"

#include <fmt/format.h>

#include <string_view>

namespace vex {
namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// "<whole><.fraction>unit", the fraction of `digits` digits without trailing zeros.
std::string with_fraction(std::uint64_t whole, std::uint64_t rest, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (rest != 0) {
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

std::optional<ProgressLine> progress_at(std::uint64_t done, std::uint64_t total, std::uint32_t reported,
                                        std::chrono::nanoseconds elapsed) {
  if (total == 0) return std::nullopt;
  // More done than counted at the start (hashes added meanwhile) is still 100 %.
  const std::uint64_t counted = done < total ? done : total;
  const auto percent = static_cast<std::uint32_t>(static_cast<unsigned __int128>(counted) * 100 / total);
  if (percent <= reported) return std::nullopt;
  const auto spent = static_cast<unsigned __int128>(elapsed.count() > 0 ? elapsed.count() : 0);
  const unsigned __int128 left = spent * (total - counted) / counted;
  const unsigned __int128 max = static_cast<unsigned __int128>(std::chrono::nanoseconds::max().count());
  return ProgressLine{percent,
                      SecsNanos::from(std::chrono::nanoseconds(static_cast<std::int64_t>(left < max ? left : max)))};
}

}  // namespace vex
