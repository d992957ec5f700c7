// The configuration sources other than the records: the configuration file and the
// environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/error.h"
#include "config/value.h"
#include "core/result.h"

namespace vex::config {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The file at `path`, in the format its extension names: "toml", "json", "yaml" or "yml",
// "ron". A path that
// names no file is tried with each extension appended (settings -> settings.toml, ...).
Result<Value, ConfigError> file_source(const std::filesystem::path& path);

// The keys a variable named VEXILO__<SECTION>__<KEY>... stands for, lower-cased; nothing for
// a variable of another name or one that names an empty key.
std::optional<std::vector<std::string>> environment_keys(std::string_view name);

// The variables named VEXILO__<SECTION>__<KEY> (the prefix in any case), keys lower-cased,
// "__" between keys. Values are typed (boolean, integer, float, else text) and keep their
// original text for text settings and lists (environment_list).
Value environment_source(const Environment& environment);

// The items of a list setting given by one environment variable: its text split at every
// ",", each item trimmed of blank space, empty items dropped ("blur, resize" is blur and
// resize; the empty text is the empty list).
std::vector<std::string> environment_list(std::string_view text);

// The variables of this process.
Environment process_environment();

}  // namespace vex::config
