/*
 * Turns filter text into an ordered list of directives and uses that list to decide whether a
 * level passes for a target. from_str cuts the text at commas, has parse_directive read each
 * piece, and sorts the result with more_specific. enabled depends on that order, because it stops
 * at the first directive that applies. to_string finds the default level by querying enabled
 * instead of searching the list.
 */
#include "config/targets.h"

#include <algorithm>

#include "config/text.h"

namespace vex::config {

namespace {

constexpr const char* kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";
constexpr const char* kProbeTarget = "not_a_real_target_so_nothing_can_conflict";

// Empty text reads as Error, so "db=" sets db to Error and an empty filter becomes one default
// directive at Error.
std::optional<Level> parse_level(std::string_view text) {
  if (text.empty()) return Level::Error;
  const std::string l = ascii_lower(text);
  if (l == "off" || l == "0") return Level::Off;
  if (l == "error" || l == "1") return Level::Error;
  if (l == "warn" || l == "2") return Level::Warn;
  if (l == "info" || l == "3") return Level::Info;
  if (l == "debug" || l == "4") return Level::Debug;
  if (l == "trace" || l == "5") return Level::Trace;
  return std::nullopt;
}

TargetsError directive_error(const char* what) {
  return TargetsError(std::string("invalid filter directive: ") + what);
}

// Counts matches that don't overlap. The needle must not be empty, or the search position would
// never advance.
size_t count(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string_view::npos; p = s.find(needle, p + needle.size()))
    ++n;
  return n;
}

Result<Targets::Directive, TargetsError> parse_directive(std::string_view text) {
  Targets::Directive d;
  size_t eq = count(text, "=");
  if (eq > 1) return Err(directive_error("too many '=' in filter directive, expected 0 or 1"));
  if (eq == 0) {
    // Without '=', a piece that reads as a level sets the default, and any other text is a target:
    // "INFO" is a level, "infos" a target at Trace.
    if (auto level = parse_level(text)) {
      d.level = *level;
    } else {
      d.target = std::string(text);
      d.level = Level::Trace;
    }
    return d;
  }
  size_t at = text.find('=');
  std::string_view target = text.substr(0, at);
  std::string_view level_text = text.substr(at + 1);
  size_t open = count(target, "[{");
  if (open > 1) return Err(directive_error("too many '[{' in filter directive, expected 0 or 1"));
  if (open == 1) {
    size_t start = target.find("[{");
    std::string_view list = target.substr(start + 2);
    if (list.size() < 2 || list.substr(list.size() - 2) != "}]")
      return Err(directive_error("expected fields list to end with '}]'"));
    list.remove_suffix(2);
    target = target.substr(0, start);
    while (!list.empty()) {
      size_t c = list.find(',');
      d.fields.emplace_back(list.substr(0, c));
      if (c == std::string_view::npos) break;
      list.remove_prefix(c + 1);
    }
    // "db[{}]=info" names no field; the one empty entry still marks the directive as having
    // fields, so enabled passes over it.
    if (d.fields.empty()) d.fields.emplace_back();
  }
  // "=info" leaves the target unset and so equals the plain directive "info".
  if (!target.empty()) d.target = std::string(target);
  auto level = parse_level(level_text);
  if (!level) return Err(TargetsError(kLevelError));
  d.level = *level;
  return d;
}

// Most specific first: with a target before without, longer targets first, more fields
// first, equal-length targets in descending byte order.
bool more_specific(const Targets::Directive& a, const Targets::Directive& b) {
  if (a.target.has_value() != b.target.has_value()) return a.target.has_value();
  size_t la = a.target ? a.target->size() : 0, lb = b.target ? b.target->size() : 0;
  if (la != lb) return la > lb;
  if (a.fields.size() != b.fields.size()) return a.fields.size() > b.fields.size();
  if (a.target && b.target) return *a.target > *b.target;
  return false;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Off: return "off";
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "";
}

Result<Targets, TargetsError> Targets::from_str(std::string_view text) {
  Targets t;
  while (true) {
    size_t c = text.find(',');
    VEX_TRY_ASSIGN(Directive d, parse_directive(text.substr(0, c)));
    auto same = std::find_if(t.directives_.begin(), t.directives_.end(), [&](const Directive& e) {
      return e.target == d.target && e.fields == d.fields;
    });
    // A later directive replaces an earlier one with the same target and fields:
    // "db=info,db=debug" keeps only db at Debug.
    if (same != t.directives_.end()) *same = std::move(d);
    else t.directives_.push_back(std::move(d));
    if (c == std::string_view::npos) break;
    text.remove_prefix(c + 1);
  }
  std::stable_sort(t.directives_.begin(), t.directives_.end(), more_specific);
  return t;
}

bool Targets::enabled(std::string_view target, Level level) const {
  for (const Directive& d : directives_) {
    if (!d.fields.empty()) continue;
    if (d.target && target.substr(0, d.target->size()) != *d.target) continue;
    // The first match is final, even when it refuses. With "warn,db=debug", target "db::pool" at
    // Debug meets db first and passes, while "http" at Info falls to the default and fails, since
    // Info ranks above Warn.
    return d.level != Level::Off && level != Level::Off && level <= d.level;
  }
  return false;
}

std::string Targets::to_string() const {
  std::string out;
  // Tries the most verbose level first, so the first one to pass is the default level; for "warn",
  // three levels fail before Warn. This relies on no directive's target being a prefix of
  // kProbeTarget.
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (enabled(kProbeTarget, l)) {
      out = level_name(l);
      break;
    }
  }
  for (const Directive& d : directives_) {
    if (!d.target) continue;
    if (!out.empty()) out += ',';
    out += *d.target + "=" + level_name(d.level);
  }
  return out;
}

}  // namespace vex::config
