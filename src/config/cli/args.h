// The command line: the top-level options, the subcommands `run`, `migrate-store` and
// `migrate-repo`, their storage and repository subcommands, and the records they are read
// into.
//
// Each option belongs to the level that declares it and is accepted only between that
// level's name and the next subcommand name. An option that is not given stays empty, so
// the configuration file, the environment and the built-in defaults decide; only the
// migration concurrency has a default of its own (32).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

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

struct FilesystemOptions {
  std::optional<Path> path;
};

// The object-storage group below `run object-storage`: only the endpoint is required.
struct ObjectStorageOptions {
  Url endpoint;
  bool use_path_style = false;
  std::optional<std::string> bucket_name;
  std::optional<std::string> region;
  std::optional<std::string> access_key;     // secret
  std::optional<std::string> secret_key;     // secret
  std::optional<std::string> session_token;  // secret
  std::optional<uint64_t> signature_duration;
  std::optional<uint64_t> client_timeout;
};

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

struct GliskOptions {
  std::optional<Path> path;
  std::optional<uint64_t> cache_capacity;
  std::optional<Path> export_path;
};

struct PostgresOptions {
  Url url;  // secret: may carry a password
};

// `glisk` or `postgres`, below a storage subcommand or a store destination.
using RepoSubcommand = std::variant<GliskOptions, PostgresOptions>;

struct RunFilesystem : FilesystemOptions {
  std::optional<RepoSubcommand> repo;
};
struct RunObjectStorage : ObjectStorageOptions {
  std::optional<RepoSubcommand> repo;
};
// `filesystem` or `object-storage` after the options of `run`.
using RunStore = std::variant<RunFilesystem, RunObjectStorage>;

// ---- run ----------------------------------------------------------------------------------

struct Run {
  std::optional<SocketAddress> address;
  std::optional<std::string> api_key;  // secret
  std::optional<uint64_t> client_timeout;
  std::optional<uint64_t> upgrade_concurrency;
  std::optional<SocketAddress> metrics_prometheus_address;
  std::optional<uint32_t> max_file_count;

  std::optional<std::string> media_preprocess_steps;
  std::optional<Url> media_external_validation;
  std::optional<uint64_t> media_external_validation_timeout;
  std::optional<std::vector<std::string>> media_filters;  // every value, in order
  std::optional<uint64_t> media_max_file_size;
  std::optional<uint64_t> media_process_timeout;
  std::optional<RetentionValue> media_retention_variants;
  std::optional<RetentionValue> media_retention_proxy;

  std::optional<uint16_t> media_image_max_width;
  std::optional<uint16_t> media_image_max_height;
  std::optional<uint32_t> media_image_max_area;
  std::optional<uint64_t> media_image_max_file_size;
  std::optional<ImageFormat> media_image_format;
  std::optional<uint8_t> media_image_quality_avif;
  std::optional<uint8_t> media_image_quality_png;
  std::optional<uint8_t> media_image_quality_jpeg;
  std::optional<uint8_t> media_image_quality_jxl;
  std::optional<uint8_t> media_image_quality_webp;

  std::optional<uint16_t> media_animation_max_width;
  std::optional<uint16_t> media_animation_max_height;
  std::optional<uint32_t> media_animation_max_area;
  std::optional<uint32_t> media_animation_max_frame_count;
  std::optional<uint64_t> media_animation_max_file_size;
  std::optional<AnimationFormat> media_animation_format;
  std::optional<uint8_t> media_animation_quality_apng;
  std::optional<uint8_t> media_animation_quality_avif;
  std::optional<uint8_t> media_animation_quality_webp;

  bool media_video_disable = false;
  bool media_video_allow_audio = false;
  std::optional<uint16_t> media_video_max_width;
  std::optional<uint16_t> media_video_max_height;
  std::optional<uint32_t> media_video_max_area;
  std::optional<uint32_t> media_video_max_frame_count;
  std::optional<uint64_t> media_video_max_file_size;
  std::optional<VideoCodec> media_video_codec;
  std::optional<AudioCodec> media_video_audio_codec;
  std::optional<uint8_t> media_video_quality_max;
  std::optional<uint8_t> media_video_quality_240;
  std::optional<uint8_t> media_video_quality_360;
  std::optional<uint8_t> media_video_quality_480;
  std::optional<uint8_t> media_video_quality_720;
  std::optional<uint8_t> media_video_quality_1080;
  std::optional<uint8_t> media_video_quality_1440;
  std::optional<uint8_t> media_video_quality_2160;

  bool read_only = false;
  bool danger_dummy_mode = false;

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
  std::optional<Path> old_repo_path;
  std::optional<uint64_t> old_repo_cache_capacity;
  std::optional<LogFormat> log_format;
  std::optional<Targets> log_targets;
  std::optional<SocketAddress> console_address;
  std::optional<uint64_t> console_buffer_capacity;
  std::optional<Url> opentelemetry_url;
  std::optional<std::string> opentelemetry_service_name;
  std::optional<Targets> opentelemetry_targets;
  std::optional<Path> save_to;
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
