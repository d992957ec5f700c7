// ConfigError: why the configuration could not be built, loaded or saved.
//
// Every failure names what went wrong and, where there is one, the dotted path of the
// offending key. Errors about keys that hold secrets never quote the value.
#pragma once

#include <string>

#include "core/error_base.h"

namespace vex::config {

enum class ConfigErrorKind {
  MissingField,    // a required key no source supplies
  InvalidType,     // a value of the wrong kind
  InvalidValue,    // a value of the right kind that does not parse or is out of range
  InvalidLength,   // a record given as a list of the wrong length
  UnknownVariant,  // an enumeration name or section tag that is not one of the accepted ones
  Custom,          // a value parser's own message (retention values, target filters)
  OutOfRange,      // a number too large to be written into a source or a saved file
  File,            // the configuration file is missing, of an unknown format or malformed
  Io,              // reading or writing a file failed
};

class ConfigError final : public ErrorBase {
 public:
  ConfigError() = default;
  ConfigError(ConfigErrorKind kind, std::string detail, std::string key_path = {})
      : kind_(kind), detail_(std::move(detail)), key_path_(std::move(key_path)) {}

  ConfigErrorKind kind() const { return kind_; }
  // The complaint without the key path.
  const std::string& detail() const { return detail_; }
  // The dotted key path ("media.image.max_width"); empty for errors not tied to one key.
  const std::string& key_path() const { return key_path_; }
  // Adds the key path when the error does not carry one yet.
  ConfigError with_path(std::string path) && {
    if (key_path_.empty()) key_path_ = std::move(path);
    return std::move(*this);
  }

  // "<detail> for key `<path>`", or the detail alone.
  std::string message() const override;
  std::string log_form() const override;

 private:
  ConfigErrorKind kind_ = ConfigErrorKind::Custom;
  std::string detail_;
  std::string key_path_;
};

const char* kind_name(ConfigErrorKind kind);

}  // namespace vex::config
