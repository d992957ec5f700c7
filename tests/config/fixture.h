// Helpers of the configuration tests: a private folder per test and loading from text.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/load.h"

namespace vex::config::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexilo-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// The configuration from a TOML file holding `toml`, the given environment and overrides.
inline Result<ConfigFile, ConfigError> load(const std::string& toml, Environment env = {},
                                            ConfigFormat overrides = {}) {
  TempDir dir;
  ConfigSources s;
  s.overrides = std::move(overrides);
  s.config_file = dir.write("vexilo.toml", toml);
  s.environment = std::move(env);
  return build_configuration(s);
}

// The message of the load failure, or "loaded" when it loaded.
inline std::string load_error(const std::string& toml, Environment env = {}) {
  auto r = load(toml, std::move(env));
  return r ? std::string("loaded") : r.error().message();
}

}  // namespace vex::config::test
