/*
 * Turns a configuration error into text, either a sentence for people or a form that shows its
 * kind, key and detail.
 */
#include "config/error.h"

namespace vex::config {

const char* kind_name(ConfigErrorKind kind) {
  switch (kind) {
    case ConfigErrorKind::MissingField: return "MissingField";
    case ConfigErrorKind::InvalidType: return "InvalidType";
    case ConfigErrorKind::InvalidValue: return "InvalidValue";
    case ConfigErrorKind::InvalidLength: return "InvalidLength";
    case ConfigErrorKind::UnknownVariant: return "UnknownVariant";
    case ConfigErrorKind::Custom: return "Custom";
    case ConfigErrorKind::OutOfRange: return "OutOfRange";
    case ConfigErrorKind::File: return "File";
    case ConfigErrorKind::Io: return "Io";
  }
  // Reached just for a number that is none of the enumerators, as each of those returns above.
  return "";
}

std::string ConfigError::message() const {
  if (key_path_.empty()) return detail_;
  return detail_ + " for key `" + key_path_ + "`";
}

// An error without a key still shows the field, as an empty pair of quotes.
std::string ConfigError::log_form() const {
  return std::string("ConfigError { kind: ") + kind_name(kind_) + ", key: \"" + key_path_ +
         "\", detail: \"" + detail_ + "\" }";
}

}  // namespace vex::config
