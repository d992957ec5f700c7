/*
 * Layers the sources into one tree, reads the typed configuration from it and, on request, saves
 * that as TOML. The checks for unknown names run apart from this, on a configuration that is
 * already built: they write it back into a tree and look up there what the file and the
 * environment gave. Loading and saving stop at the first error, while the key check leaves out
 * what it can't read.
 */
#include "config/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/defaults.h"
#include "config/toml_writer.h"

namespace vex::config {

namespace {

// Takes the error number as an argument because cleanup calls made before this one may change
// errno.
ConfigError io_error(const std::string& what, int err) {
  return ConfigError(ConfigErrorKind::Io, what + ": " + std::strerror(err));
}

// The dotted paths of the keys of `given` that `known` does not hold; nil values name nothing.
void unknown_paths(const Value& given, const Value& known, const std::string& prefix,
                   std::vector<std::string>& out) {
  if (!given.is_table()) return;
  for (const auto& [key, value] : given.as_table()) {
    if (value.is_nil()) continue;
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    const Value* match = known.is_table() ? known.find(key) : nullptr;
    // An unknown section is reported once, by its own path, without listing the keys inside it.
    if (!match)
      out.push_back(path);
    else
      unknown_paths(value, *match, path, out);
  }
}

}  // namespace

std::vector<UnknownKey> unknown_keys(const ConfigSources& sources, const ConfigFile& config) {
  std::vector<UnknownKey> out;
  auto known = write_config_file(config);
  // Without the known tree nothing can be compared, so the result is empty instead of an error.
  if (!known) return out;
  if (sources.config_file) {
    if (auto file = file_source(*sources.config_file)) {
      std::vector<std::string> paths;
      unknown_paths(*file, *known, "", paths);
      for (std::string& p : paths) out.push_back({std::move(p), "the file " + sources.config_file->string()});
    }
  }
  // Picks the environment by the same rule as merged_tree, so the names checked are those that
  // were merged.
  for (const auto& [name, value] : sources.environment ? *sources.environment : process_environment()) {
    std::optional<std::vector<std::string>> keys = environment_keys(name);
    if (!keys) continue;
    std::string path;
    // The full path is joined before the walk, so a name that fails at its first key is still
    // reported whole.
    for (const std::string& key : *keys) path += (path.empty() ? "" : ".") + key;
    const Value* at = &*known;
    for (const std::string& key : *keys) {
      // Below a setting that is not a section, the value is the setting's to judge.
      if (!at->is_table()) break;
      at = at->find(key);
      if (!at) {
        out.push_back({std::move(path), "the environment variable " + name});
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> unknown_filters(const ConfigFile& config) {
  std::vector<std::string> out;
  for (const std::string& name : config.media.filters)
    if (std::find(kOperationNames.begin(), kOperationNames.end(), name) == kOperationNames.end()) out.push_back(name);
  return out;
}

Result<Value, ConfigError> merged_tree(const ConfigSources& sources) {
  VEX_TRY_ASSIGN(Value tree, write_defaults());
  if (sources.config_file) {
    VEX_TRY_ASSIGN(Value file, file_source(*sources.config_file));
    tree.merge(std::move(file));
  }
  tree.merge(environment_source(sources.environment ? *sources.environment : process_environment()));
  VEX_TRY_ASSIGN(Value overrides, write_overrides(sources.overrides));
  // Merged last so that it wins: with port 9000 in the file, 9001 in the environment and 9002
  // here, 9002 stays.
  tree.merge(std::move(overrides));
  return tree;
}

Result<ConfigFile, ConfigError> build_configuration(const ConfigSources& sources) {
  VEX_TRY_ASSIGN(Value tree, merged_tree(sources));
  VEX_TRY_ASSIGN(ConfigFile config, read_config_file(tree));
  // Saving comes after a successful read, so a configuration that fails to read leaves the saved
  // file untouched.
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
  // A bare file name such as "vex.toml" has no parent, and the open of the folder below needs a
  // real path.
  if (dir.empty()) dir = ".";
  // For "/etc/app/vex.toml" this gives "/etc/app/.vex.toml.XXXXXX"; mkstemp replaces the X's in
  // place, so tmpl then holds the real name used by unlink and rename.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600, so the secrets are never readable by others.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Err(io_error("could not create the saved configuration", errno));
  auto fail = [&](const char* what) {
    // Kept before close and unlink, which may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Err(io_error(what, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("could not set the mode of the saved configuration");
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte; an
  // interrupted call is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not write the saved configuration");
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("could not write the saved configuration");
  // Does not go through fail, which would close the descriptor a second time.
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
  // Syncing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vex::config
