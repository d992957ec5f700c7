// The TOML text of a configuration tree, keys in the tree's own order.
//
// Within each table the plain keys come first, in order, then its sub-tables; a table that
// holds only sub-tables gets no header of its own. TOML has no null, so nil values are left
// out.
#pragma once

#include <string>

#include "config/error.h"
#include "config/value.h"
#include "core/result.h"

namespace vex::config {

Result<std::string, ConfigError> to_toml(const Value& root);

}  // namespace vex::config
