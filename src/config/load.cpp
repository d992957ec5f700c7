#include "config/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/toml_writer.h"

namespace vex::config {

namespace {

ConfigError io_error(const std::string& what, int err) {
  return ConfigError(ConfigErrorKind::Io, what + ": " + std::strerror(err));
}

}  // namespace

Result<Value, ConfigError> merged_tree(const ConfigSources& sources) {
  VEX_TRY_ASSIGN(Value tree, write_defaults());
  if (sources.config_file) {
    VEX_TRY_ASSIGN(Value file, file_source(*sources.config_file));
    tree.merge(std::move(file));
  }
  tree.merge(environment_source(sources.environment ? *sources.environment : process_environment()));
  VEX_TRY_ASSIGN(Value overrides, write_overrides(sources.overrides));
  tree.merge(std::move(overrides));
  return tree;
}

Result<ConfigFile, ConfigError> build_configuration(const ConfigSources& sources) {
  VEX_TRY_ASSIGN(Value tree, merged_tree(sources));
  VEX_TRY_ASSIGN(ConfigFile config, read_config_file(tree));
  if (sources.save_to) VEX_TRY(save_configuration(config, *sources.save_to));
  return config;
}

Result<std::string, ConfigError> to_toml_text(const ConfigFile& config) {
  VEX_TRY_ASSIGN(Value tree, write_config_file(config));
  return to_toml(tree);
}

Result<void, ConfigError> save_configuration(const ConfigFile& config, const std::filesystem::path& path) {
  VEX_TRY_ASSIGN(std::string text, to_toml_text(config));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600, so the secrets are never readable by others.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Err(io_error("could not create the saved configuration", errno));
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Err(io_error(what, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("could not set the mode of the saved configuration");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not write the saved configuration");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("could not write the saved configuration");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Err(io_error("could not write the saved configuration", err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Err(io_error("could not replace the saved configuration", err));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vex::config
