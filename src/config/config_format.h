// ConfigFormat: the overrides given on the command line, the highest configuration source.
//
// The override records are described like the configuration records (config/record.h) and
// written in their own declaration order. Every field is optional and writes its key only
// when set, so the file, the environment and the built-in defaults keep every key the
// command line does not mention. Switches that can only be turned on (read_only,
// danger_dummy_mode, allow_audio) or only off (enable) are set by the command line only when
// given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/error.h"
#include "config/config_file.h"
#include "config/media_names.h"
#include "config/record.h"
#include "config/retention.h"
#include "config/socket_address.h"
#include "config/targets.h"
#include "config/url.h"
#include "config/value.h"
#include "core/result.h"

namespace vex::config {

struct ServerOverride {
  std::optional<SocketAddress> address;
  std::optional<std::string> api_key;
  std::optional<bool> read_only;
  std::optional<bool> danger_dummy_mode;
  std::optional<uint64_t> max_file_count;
};
VEX_CONFIG_RECORD(ServerOverride, address, api_key, read_only, danger_dummy_mode, max_file_count)

struct ClientOverride {
  std::optional<uint64_t> timeout;
  std::optional<bool> allow_private_addresses;
};
VEX_CONFIG_RECORD(ClientOverride, timeout, allow_private_addresses)

struct UpgradeOverride {
  std::optional<uint64_t> concurrency;
};
VEX_CONFIG_RECORD(UpgradeOverride, concurrency)

// The previous version's database; cache_capacity is written but no section reads it.
struct OldGlisk {
  std::optional<std::filesystem::path> path;
  std::optional<uint64_t> cache_capacity;
};
VEX_CONFIG_RECORD(OldGlisk, path, cache_capacity)

struct LoggingOverride {
  std::optional<LogFormat> format;
  std::optional<Targets> targets;
};
VEX_CONFIG_RECORD(LoggingOverride, format, targets)
struct ConsoleOverride {
  std::optional<SocketAddress> address;
  std::optional<uint64_t> buffer_capacity;
};
VEX_CONFIG_RECORD(ConsoleOverride, address, buffer_capacity)
struct OpenTelemetryOverride {
  std::optional<Url> url;
  std::optional<std::string> service_name;
  std::optional<Targets> targets;
};
VEX_CONFIG_RECORD(OpenTelemetryOverride, url, service_name, targets)
struct TracingOverride {
  LoggingOverride logging;
  ConsoleOverride console;
  OpenTelemetryOverride opentelemetry;
};
VEX_CONFIG_RECORD(TracingOverride, logging, console, opentelemetry)

struct MetricsOverride {
  std::optional<SocketAddress> prometheus_address;
};
VEX_CONFIG_RECORD(MetricsOverride, prometheus_address)

struct RetentionOverride {
  std::optional<RetentionValue> variants;
  std::optional<RetentionValue> proxy;
};
VEX_CONFIG_RECORD(RetentionOverride, variants, proxy)
struct ImageQualityOverride {
  std::optional<uint64_t> avif, jpeg, jxl, png, webp;
};
VEX_CONFIG_RECORD(ImageQualityOverride, avif, jpeg, jxl, png, webp)
struct ImageOverride {
  std::optional<uint64_t> max_width, max_height, max_area, max_file_size;
  std::optional<ImageFormat> format;
  ImageQualityOverride quality;
};
VEX_CONFIG_RECORD(ImageOverride, max_width, max_height, max_area, max_file_size, format, quality)
struct AnimationQualityOverride {
  std::optional<uint64_t> apng, avif, webp;
};
VEX_CONFIG_RECORD(AnimationQualityOverride, apng, avif, webp)
struct AnimationOverride {
  std::optional<uint64_t> max_width, max_height, max_area, max_frame_count, max_file_size;
  std::optional<AnimationFormat> format;
  AnimationQualityOverride quality;
};
VEX_CONFIG_RECORD(AnimationOverride, max_width, max_height, max_area, max_frame_count,
                  max_file_size, format, quality)
struct VideoQualityOverride {
  std::optional<uint64_t> crf_240, crf_360, crf_480, crf_720, crf_1080, crf_1440, crf_2160,
      crf_max;
};
VEX_CONFIG_RECORD(VideoQualityOverride, crf_240, crf_360, crf_480, crf_720, crf_1080, crf_1440,
                  crf_2160, crf_max)
struct VideoOverride {
  std::optional<bool> enable;
  std::optional<bool> allow_audio;
  std::optional<uint64_t> max_width, max_height, max_area, max_frame_count, max_file_size;
  std::optional<VideoCodec> video_codec;
  std::optional<AudioCodec> audio_codec;
  VideoQualityOverride quality;
};
VEX_CONFIG_RECORD(VideoOverride, enable, allow_audio, max_width, max_height, max_area,
                  max_frame_count, max_file_size, video_codec, audio_codec, quality)
struct MediaOverride {
  std::optional<uint64_t> max_file_size;
  std::optional<uint64_t> process_timeout;
  std::optional<std::string> preprocess_steps;  // urlencoded text, read like the file's
  std::optional<Url> external_validation;
  std::optional<uint64_t> external_validation_timeout;
  std::optional<std::vector<std::string>> filters;
  RetentionOverride retention;
  ImageOverride image;
  AnimationOverride animation;
  VideoOverride video;
};
VEX_CONFIG_RECORD(MediaOverride, max_file_size, process_timeout, preprocess_steps,
                  external_validation, external_validation_timeout, filters, retention, image,
                  animation, video)

// "type" = "glisk", then the given keys.
struct GliskOverride {
  std::optional<std::filesystem::path> path;
  std::optional<uint64_t> cache_capacity;
  std::optional<std::filesystem::path> export_path;
};
VEX_CONFIG_RECORD(GliskOverride, path, cache_capacity, export_path)
// "type" = "postgres" and the url.
struct PostgresOverride {
  Url url;
};
VEX_CONFIG_RECORD(PostgresOverride, url)
using RepoOverride = std::variant<GliskOverride, PostgresOverride>;
template <>
struct TaggedSection<RepoOverride> : TaggedSection<Repo> {};

// "type" = "filesystem", then path when given.
struct FilesystemOverride {
  std::optional<std::filesystem::path> path;
};
VEX_CONFIG_RECORD(FilesystemOverride, path)
// "type" = "object_storage", endpoint and use_path_style always, then the given keys.
struct ObjectStorageOverride {
  Url endpoint;
  bool use_path_style = false;
  std::optional<std::string> bucket_name;
  std::optional<std::string> region;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> session_token;
  std::optional<uint64_t> signature_duration;
  std::optional<uint64_t> client_timeout;
  std::optional<Url> public_endpoint;
};
VEX_CONFIG_RECORD(ObjectStorageOverride, endpoint, use_path_style, bucket_name, region, access_key,
                  secret_key, session_token, signature_duration, client_timeout, public_endpoint)
using StoreOverride = std::variant<FilesystemOverride, ObjectStorageOverride>;
template <>
struct TaggedSection<StoreOverride> : TaggedSection<Store> {};

struct ConfigFormat {
  ServerOverride server;
  ClientOverride client;
  UpgradeOverride upgrade;
  std::optional<OldGlisk> old_repo;
  TracingOverride tracing;
  MetricsOverride metrics;
  MediaOverride media;
  std::optional<RepoOverride> repo;
  std::optional<StoreOverride> store;
};
VEX_CONFIG_RECORD(ConfigFormat, server, client, upgrade, old_repo, tracing, metrics, media, repo,
                  store)

// The override source: exactly the keys of the fields that are set.
Result<Value, ConfigError> write_overrides(const ConfigFormat& overrides);

}  // namespace vex::config
