// ConfigFile: the effective configuration, built once at start-up and read-only afterwards.
//
// Each record holds its section's keys in declaration order, and its VEX_CONFIG_RECORD line
// lists them once more for reading, saving, the debug text and equality (config/record.h);
// that order is the order of the saved file and of the debug text. Optional settings are
// std::optional; the store and repository sections are a choice of two records each. A
// member's initial value is its built-in default unless defaults.h says otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "config/error.h"
#include "config/media_names.h"
#include "config/preprocess_steps.h"
#include "config/record.h"
#include "config/retention.h"
#include "config/socket_address.h"
#include "config/targets.h"
#include "config/url.h"
#include "config/value.h"
#include "core/result.h"

namespace vex::config {

struct Server {
  SocketAddress address;
  std::optional<std::string> api_key;  // secret
  bool read_only = false;
  bool danger_dummy_mode = false;
  uint32_t max_file_count = 1;
};
VEX_CONFIG_RECORD(Server, address, api_key, read_only, danger_dummy_mode, max_file_count)
constexpr bool secret_member(const Server*, std::string_view key) { return key == "api_key"; }

struct Client {
  uint64_t timeout = 30;  // seconds
  // Whether URLs that callers name (downloads, proxied media) may reach loopback and private
  // networks; off, they are refused.
  bool allow_private_addresses = false;
};
VEX_CONFIG_RECORD(Client, timeout, allow_private_addresses)

struct Upgrade {
  uint64_t concurrency = 32;
};
VEX_CONFIG_RECORD(Upgrade, concurrency)

struct Logging {
  LogFormat format = LogFormat::Normal;
  Targets targets;
};
VEX_CONFIG_RECORD(Logging, format, targets)

struct Console {
  std::optional<SocketAddress> address;
  uint64_t buffer_capacity = 102400;
};
VEX_CONFIG_RECORD(Console, address, buffer_capacity)

struct OpenTelemetry {
  std::optional<Url> url;
  std::string service_name;
  Targets targets;
};
VEX_CONFIG_RECORD(OpenTelemetry, url, service_name, targets)

struct Tracing {
  Logging logging;
  Console console;
  OpenTelemetry opentelemetry;
};
VEX_CONFIG_RECORD(Tracing, logging, console, opentelemetry)

struct Metrics {
  std::optional<SocketAddress> prometheus_address;
};
VEX_CONFIG_RECORD(Metrics, prometheus_address)

struct OldRepo {
  std::optional<std::filesystem::path> path;
};
VEX_CONFIG_RECORD(OldRepo, path)

struct Retention {
  RetentionValue variants;
  RetentionValue proxy;
};
VEX_CONFIG_RECORD(Retention, variants, proxy)

struct Image;
struct Animation;
struct Video;

struct ImageQuality {
  std::optional<uint8_t> avif, png, jpeg, jxl, webp;
  // The quality for output in `format`, at most 100; none without a quality table or key.
  static std::optional<uint8_t> quality_for(const Image& image, ImageFormat format);
};
VEX_CONFIG_RECORD(ImageQuality, avif, png, jpeg, jxl, webp)

struct Image {
  uint16_t max_width = 10000;
  uint16_t max_height = 10000;
  uint32_t max_area = 40000000;
  uint64_t max_file_size = 40;  // mebibytes
  std::optional<ImageFormat> format;
  std::optional<ImageQuality> quality;
};
VEX_CONFIG_RECORD(Image, max_width, max_height, max_area, max_file_size, format, quality)

struct AnimationQuality {
  std::optional<uint8_t> apng, avif, webp;
  // As for images; GIF output has no quality.
  static std::optional<uint8_t> quality_for(const Animation& animation, AnimationFormat format);
};
VEX_CONFIG_RECORD(AnimationQuality, apng, avif, webp)

struct Animation {
  uint16_t max_width = 1920;
  uint16_t max_height = 1920;
  uint32_t max_area = 2073600;
  uint64_t max_file_size = 40;  // mebibytes
  uint32_t max_frame_count = 900;
  std::optional<AnimationFormat> format;
  std::optional<AnimationQuality> quality;
};
VEX_CONFIG_RECORD(Animation, max_width, max_height, max_area, max_file_size, max_frame_count, format,
                  quality)

struct VideoQuality {
  std::optional<uint8_t> crf_240, crf_360, crf_480, crf_720, crf_1080, crf_1440, crf_2160;
  uint8_t crf_max = 32;
  // The constant rate factor for a video of these dimensions, at most 63: the bracket of
  // the smaller dimension or the next larger bracket that is set, else crf_max.
  static uint8_t crf_for(const Video& video, uint16_t width, uint16_t height);
};
VEX_CONFIG_RECORD(VideoQuality, crf_240, crf_360, crf_480, crf_720, crf_1080, crf_1440, crf_2160, crf_max)

struct Video {
  bool enable = true;
  bool allow_audio = false;
  uint16_t max_width = 3840;
  uint16_t max_height = 3840;
  uint32_t max_area = 8294400;
  uint64_t max_file_size = 40;  // mebibytes
  uint32_t max_frame_count = 900;
  std::optional<VideoCodec> video_codec;
  VideoQuality quality;
  std::optional<AudioCodec> audio_codec;
};
VEX_CONFIG_RECORD(Video, enable, allow_audio, max_width, max_height, max_area, max_file_size,
                  max_frame_count, video_codec, quality, audio_codec)

struct Media {
  std::optional<Url> external_validation;
  uint64_t external_validation_timeout = 30;  // seconds
  uint64_t max_file_size = 40;                // mebibytes
  uint64_t process_timeout = 30;              // seconds
  std::optional<PreprocessSteps> preprocess_steps;
  std::set<std::string> filters;  // byte order, each name once
  Retention retention;
  Image image;
  Animation animation;
  Video video;

  // The configured pre-processing steps as a view of this record; none when unset.
  std::optional<std::span<const std::pair<std::string, std::string>>> preprocess_steps_view() const;
};
VEX_CONFIG_RECORD(Media, external_validation, external_validation_timeout, max_file_size,
                  process_timeout, preprocess_steps, filters, retention, image, animation, video)

struct Filesystem {
  std::filesystem::path path;
};
VEX_CONFIG_RECORD(Filesystem, path)

struct ObjectStorage {
  Url endpoint;
  bool use_path_style = false;
  std::string bucket_name;
  std::string region;
  std::string access_key;               // secret
  std::string secret_key;               // secret
  std::optional<std::string> session_token;  // secret
  uint64_t signature_duration = 15;     // seconds
  uint64_t client_timeout = 30;         // seconds
  std::optional<Url> public_endpoint;
};
VEX_CONFIG_RECORD(ObjectStorage, endpoint, use_path_style, bucket_name, region, access_key,
                  secret_key, session_token, signature_duration, client_timeout, public_endpoint)
constexpr bool secret_member(const ObjectStorage*, std::string_view key) {
  return key == "access_key" || key == "secret_key" || key == "session_token";
}

struct Glisk {
  std::filesystem::path path;
  uint64_t cache_capacity = 67108864;  // bytes
  std::filesystem::path export_path;
};
VEX_CONFIG_RECORD(Glisk, path, cache_capacity, export_path)

struct Postgres {
  Url url;  // secret; its password never reaches debug text
};
VEX_CONFIG_RECORD(Postgres, url)
constexpr bool secret_member(const Postgres*, std::string_view key) { return key == "url"; }

// The store section, tagged by "type": "filesystem" or "object_storage".
using Store = std::variant<Filesystem, ObjectStorage>;
template <>
struct TaggedSection<Store> {
  static constexpr std::string_view name = "Store";
  static constexpr const char* tags[] = {"filesystem", "object_storage"};
};

// The repository section, tagged by "type": "glisk" or "postgres".
using Repo = std::variant<Glisk, Postgres>;
template <>
struct TaggedSection<Repo> {
  static constexpr std::string_view name = "Repo";
  static constexpr const char* tags[] = {"glisk", "postgres"};
};

struct ConfigFile {
  Server server;
  Client client;
  Upgrade upgrade;
  Tracing tracing;
  Metrics metrics;
  OldRepo old_repo;
  Media media;
  Repo repo;
  Store store;

  // Where the previous major version's database lies: old_repo.path, else the path of a
  // glisk repository, else none.
  const std::filesystem::path* old_repo_path() const;
};
VEX_CONFIG_RECORD(ConfigFile, server, client, upgrade, tracing, metrics, old_repo, media, repo,
                  store)

// Reads the merged configuration tree. Unknown keys are ignored; the first missing or
// malformed key fails with an error naming its path.
Result<ConfigFile, ConfigError> read_config_file(const Value& tree);

// The tree of the effective configuration in record order, as it is saved: absent optional
// values are left out, the store and repository sections carry "type" first.
Result<Value, ConfigError> write_config_file(const ConfigFile& config);

// "ConfigFile { server: Server { address: 0.0.0.0:8080, api_key: None, ... }, ... }" with
// secrets shown only as set or unset and URLs without passwords.
std::string debug_text(const ConfigFile& config);
std::string debug_text(const Store& store);
std::string debug_text(const Repo& repo);

// "filesystem"/"object_storage", "glisk"/"postgres".
const char* type_tag(const Store& store);
const char* type_tag(const Repo& repo);

}  // namespace vex::config
