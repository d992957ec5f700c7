/*
 * Serialises the command-line overrides into a Value tree, or returns the write error.
 */
#include "config/config_format.h"

namespace vex::config {

Result<Value, ConfigError> write_overrides(const ConfigFormat& overrides) {
  SourceWriter w;
  VEX_TRY(record::write_members(w, overrides));
  return std::move(w).take();
}

}  // namespace vex::config
