// The command line: the top-level options, the subcommands `run`, `migrate-store` and
// `migrate-repo`, their storage and repository subcommands, and the records they are read
// into.
//
// Each option belongs to the level that declares it and is accepted only between that
// level's name and the next subcommand name. An option that is not given stays empty, so
// the configuration file, the environment and the built-in defaults decide; only the
// migration concurrency has a default of its own (32). An option that sets a configuration
// key is declared with the field of the override record it writes, so that mapping is
// written once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config/config_format.h"
#include "config/media_names.h"
#include "config/retention.h"
#include "config/socket_address.h"
#include "config/targets.h"
#include "config/url.h"

namespace vex::cli {

using config::LogFormat;
using config::RetentionValue;
using config::SocketAddress;
using config::Targets;
using config::Url;
using Path = std::filesystem::path;

// What `vexilo --version` prints after the program name.
inline constexpr const char* kCommandVersion = "0.5.0-beta.2";

// ---- Storage and repository option groups -------------------------------------------------

using FilesystemOptions = config::FilesystemOverride;

// The object-storage group below `run object-storage`: only the endpoint is required, and
// the public endpoint has no option there.
using ObjectStorageOptions = config::ObjectStorageOverride;

// The object-storage group of the migrations: bucket, region and both keys are required,
// and the public endpoint may be given.
struct MigrateObjectStorageOptions {
  Url endpoint;
  bool use_path_style = false;
  std::string bucket_name;
  std::string region;
  std::string access_key;                    // secret
  std::string secret_key;                    // secret
  std::optional<std::string> session_token;  // secret
  std::optional<uint64_t> signature_duration;
  std::optional<uint64_t> client_timeout;
  std::optional<Url> public_endpoint;
};
VEX_CONFIG_RECORD(MigrateObjectStorageOptions, endpoint, use_path_style, bucket_name, region,
                  access_key, secret_key, session_token, signature_duration, client_timeout,
                  public_endpoint)

using GliskOptions = config::GliskOverride;
using PostgresOptions = config::PostgresOverride;  // the URL is a secret: it may carry a password

// `glisk` or `postgres`, below a storage subcommand or a store destination.
using RepoSubcommand = config::RepoOverride;

struct RunFilesystem : FilesystemOptions {
  std::optional<RepoSubcommand> repo;
};
struct RunObjectStorage : ObjectStorageOptions {
  std::optional<RepoSubcommand> repo;
};
// `filesystem` or `object-storage` after the options of `run`.
using RunStore = std::variant<RunFilesystem, RunObjectStorage>;

// ---- run ----------------------------------------------------------------------------------

// The options of `run` itself write into Args::config; the storage subcommand after them is
// kept here.
struct Run {
  std::optional<RunStore> store;
};

// ---- migrate-store ------------------------------------------------------------------------

struct MigrateFilesystemInner : FilesystemOptions {
  std::optional<RepoSubcommand> repo;
};
struct MigrateObjectStorageInner : MigrateObjectStorageOptions {
  std::optional<RepoSubcommand> repo;
};
using MigrateStoreTo = std::variant<MigrateFilesystemInner, MigrateObjectStorageInner>;

struct MigrateFilesystem : FilesystemOptions {
  MigrateStoreTo to;
};
struct MigrateObjectStorage : MigrateObjectStorageOptions {
  MigrateStoreTo to;
};
using MigrateStoreFrom = std::variant<MigrateFilesystem, MigrateObjectStorage>;

inline constexpr uint64_t kDefaultMigrationConcurrency = 32;

struct MigrateStore {
  bool skip_missing_files = false;
  uint64_t concurrency = kDefaultMigrationConcurrency;
  MigrateStoreFrom from;
};

// ---- migrate-repo -------------------------------------------------------------------------

struct MigrateGliskInner : GliskOptions {};
struct MigratePostgresInner : PostgresOptions {};
using MigrateRepoTo = std::variant<MigrateGliskInner, MigratePostgresInner>;

struct MigrateGliskRepo : GliskOptions {
  MigrateRepoTo to;
};
struct MigratePostgresRepo : PostgresOptions {
  MigrateRepoTo to;
};
using MigrateRepoFrom = std::variant<MigrateGliskRepo, MigratePostgresRepo>;

struct MigrateRepo {
  MigrateRepoFrom from;
};

// ---- the whole command line ---------------------------------------------------------------

using Command = std::variant<Run, MigrateStore, MigrateRepo>;

struct Overrides;

// How parsing ended without a command line to act on: help or version (status 0, text for
// standard output) or an argument error (status 2, text for standard error).
struct ParseExit {
  int status = 2;
  std::string out;
  std::string err;
};

struct Args {
  std::optional<Path> config_file;
  std::optional<Path> save_to;
  // The configuration keys the top-level options and those of `run` set.
  config::ConfigFormat config;
  // The previous version's database, written only when one of its options is given.
  config::OldGlisk old_repo;
  Command command = Run{};

  // Parses the process's arguments (argv[0] is the program path, whose file name usage
  // lines show). Help and version requests print to standard output and end the process
  // with status 0; argument errors print the message and the usage to standard error and
  // end it with status 2, as does a command line that is empty or stops right after a level
  // that needs a subcommand (that level's help is printed then).
  static Args parse(int argc, const char* const* argv);

  // The same without printing or exiting.
  static std::variant<Args, ParseExit> try_parse(std::span<const std::string> argv);

  // The configuration overrides, the operation and the two paths that steer loading.
  Overrides into_overrides() &&;
};

}  // namespace vex::cli
