// Targets: the filter that decides which log events and spans are written or exported,
// read from text such as "info" or "warn,vexilo::queue=debug".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_base.h"
#include "core/result.h"

namespace vex::config {

// Levels from least to most verbose; Off enables nothing.
enum class Level { Off, Error, Warn, Info, Debug, Trace };

// "off", "error", "warn", "info", "debug" or "trace".
const char* level_name(Level level);

class TargetsError final : public ErrorBase {
 public:
  explicit TargetsError(std::string message = {}) : message_(std::move(message)) {}
  std::string message() const override { return message_; }
  std::string log_form() const override { return "TargetsError { message: \"" + message_ + "\" }"; }

 private:
  std::string message_;
};

class Targets {
 public:
  struct Directive {
    std::optional<std::string> target;  // a byte prefix of the targets it covers
    std::vector<std::string> fields;    // directives with fields never decide the default
    Level level = Level::Trace;
    friend bool operator==(const Directive&, const Directive&) = default;
  };

  // Comma-separated directives, each a level, a target (every level enabled), or
  // target[{fields}]=level. Nothing is trimmed.
  static Result<Targets, TargetsError> from_str(std::string_view text);

  // Whether an event of `level` under `target` passes the filter.
  bool enabled(std::string_view target, Level level) const;

  // The text form: the default level (if any), then target=level in stored order.
  std::string to_string() const;

  // Most specific first.
  const std::vector<Directive>& directives() const { return directives_; }

  friend bool operator==(const Targets&, const Targets&) = default;

 private:
  std::vector<Directive> directives_;
};

}  // namespace vex::config
