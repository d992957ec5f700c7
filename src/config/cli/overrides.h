// Turning the parsed command line into configuration overrides and the operation to run.
//
// An option that was not given writes no key, so every setting the command line does not
// mention keeps the value of the lower sources. Switches only move one way: --read-only,
// --danger-dummy-mode and --media-video-allow-audio can turn their setting on but never
// off, and --media-video-disable can turn video off but never on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "config/config_file.h"
#include "config/config_format.h"
#include "config/cli/args.h"

namespace vex::cli {

// What the process is to do; distinct from the command-line records of the same names.
namespace op {

struct Run {
  friend bool operator==(const Run&, const Run&) = default;
};

struct FilesystemStore {
  std::filesystem::path path;
};
// The object-storage store as given; durations that were not given stay empty.
using ObjectStorageStore = MigrateObjectStorageOptions;
using Store = std::variant<FilesystemStore, ObjectStorageStore>;

struct MigrateStore {
  bool skip_missing_files = false;
  uint64_t concurrency = kDefaultMigrationConcurrency;
  Store from;
  Store to;
};

struct MigrateRepo {
  config::Repo from;
  config::Repo to;
};

}  // namespace op

using Operation = std::variant<op::Run, op::MigrateStore, op::MigrateRepo>;

struct Overrides {
  config::ConfigFormat config;
  Operation operation;
  std::optional<std::filesystem::path> save_to;
  std::optional<std::filesystem::path> config_file;
};

// Glisk options completed with the built-in glisk defaults for whatever was not given.
config::Glisk glisk_with_defaults(GliskOptions options);

// A migration store as the store section it describes; the durations that were not given
// are 15 and 30 seconds.
config::Store store_config(const op::Store& store);

// "Run", or the migration with its stores (completed as store_config does) and repositories,
// secrets left out.
std::string debug_text(const Operation& operation);

}  // namespace vex::cli
