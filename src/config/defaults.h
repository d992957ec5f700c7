// Defaults: the built-in values, the lowest configuration source.
//
// A key's built-in value is the initial value of its member in the record (config_file.h),
// except for the few that built_in_defaults sets. Optional keys have none. Of each tagged
// section only the record it starts as is written (a glisk repository, a file-system store),
// with the object-storage durations added to the store, so a store switched to
// "object_storage" inherits those two; its other keys and the postgres URL have no built-in
// value. The quality records of images and animations are optional, so the defaults hold no
// quality table for them.
#pragma once

#include <array>
#include <string_view>

#include "config/config_file.h"
#include "config/error.h"
#include "config/socket_address.h"
#include "config/targets.h"
#include "config/value.h"
#include "core/result.h"

namespace vex::config {

// The names of the processing operations; the built-in media.filters enables every one.
inline constexpr std::array<std::string_view, 5> kOperationNames = {"blur", "crop", "identity", "resize", "thumbnail"};

// The filter read from "info"; stops the process with "Valid targets string" if it failed.
Targets info_targets();
// 0.0.0.0:8080; stops the process with "Valid address string" if it failed to parse.
SocketAddress default_address();

// The configuration that no other source changes. Also completes the stores and glisk
// repositories the command line gives in part.
ConfigFile built_in_defaults();

// The defaults source.
Result<Value, ConfigError> write_defaults();

}  // namespace vex::config
