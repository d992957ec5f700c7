// Building the effective configuration from its four sources, and saving it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/config_format.h"
#include "config/defaults.h"
#include "config/error.h"
#include "config/sources.h"
#include "core/result.h"

namespace vex::config {

struct ConfigSources {
  // The command-line overrides: the highest source.
  ConfigFormat overrides;
  // The configuration file (--config-file); without one no file is read.
  std::optional<std::filesystem::path> config_file;
  // Where to save the effective configuration (--save-to).
  std::optional<std::filesystem::path> save_to;
  // The environment; the process's own when none.
  std::optional<Environment> environment;
};

// The four sources merged, lowest first: defaults, file, environment, overrides. A higher
// source replaces exactly the keys it holds.
Result<Value, ConfigError> merged_tree(const ConfigSources& sources);

// Merges the sources, reads ConfigFile and, when asked, saves it. The first failure of any
// source, reader or the save ends it.
Result<ConfigFile, ConfigError> build_configuration(const ConfigSources& sources);

// A key of the file or the environment that names no setting. It is skipped, but a misspelt
// key leaves its setting at the default, so the start names it and where it came from.
struct UnknownKey {
  std::string key;     // the dotted path: "server.adress"
  std::string source;  // "the file <path>" or "the environment variable <name>"
};

// The keys of the configuration file and the environment that `config`, built from the same
// sources, does not hold.
std::vector<UnknownKey> unknown_keys(const ConfigSources& sources, const ConfigFile& config);

// The names of media.filters that name no processing operation ("Blur", "blur,resize"): each
// enables nothing, so the start names it.
std::vector<std::string> unknown_filters(const ConfigFile& config);

// The configuration as TOML.
Result<std::string, ConfigError> to_toml_text(const ConfigFile& config);

// Writes the configuration as TOML to `path`, replacing it atomically (a temporary file in
// the same folder, then a rename). The file holds secrets, so it is created with mode 0600.
Result<void, ConfigError> save_configuration(const ConfigFile& config, const std::filesystem::path& path);

}  // namespace vex::config
