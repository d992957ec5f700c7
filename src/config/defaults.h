// Defaults: the built-in values, the lowest configuration source.
//
// Only the keys listed here have built-in values. The quality records of images and
// animations have no fields, so the defaults hold no quality table for them; the store
// defaults mix the file-system path with the object-storage durations, so a store switched
// to "object_storage" inherits those two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/error.h"
#include "config/media_names.h"
#include "config/retention.h"
#include "config/socket_address.h"
#include "config/targets.h"
#include "config/value.h"
#include "core/result.h"

namespace vex::config {

// The filter read from "info"; stops the process with "Valid targets string" if it failed.
Targets info_targets();
// 0.0.0.0:8080; stops the process with "Valid address string" if it failed to parse.
SocketAddress default_address();

struct ServerDefaults {
  SocketAddress address = default_address();
  bool read_only = false;
  bool danger_dummy_mode = false;
  uint32_t max_file_count = 1;
};

struct ClientDefaults {
  uint64_t timeout = 30;
};

struct UpgradeDefaults {
  uint64_t concurrency = 32;
};

struct LoggingDefaults {
  LogFormat format = LogFormat::Normal;
  Targets targets = info_targets();
};

struct ConsoleDefaults {
  uint64_t buffer_capacity = 102400;
};

struct OpenTelemetryDefaults {
  std::string service_name = "vexilo";
  Targets targets = info_targets();
};

struct TracingDefaults {
  LoggingDefaults logging;
  ConsoleDefaults console;
  OpenTelemetryDefaults opentelemetry;
};

struct RetentionDefaults {
  std::string variants = "7d";
  std::string proxy = "7d";
};

struct ImageDefaults {
  uint16_t max_width = 10000;
  uint16_t max_height = 10000;
  uint32_t max_area = 40000000;
  uint64_t max_file_size = 40;
};

struct AnimationDefaults {
  uint16_t max_width = 1920;
  uint16_t max_height = 1920;
  uint32_t max_area = 2073600;
  uint32_t max_frame_count = 900;
  uint64_t max_file_size = 40;
};

struct VideoQualityDefaults {
  uint8_t crf_max = 32;
};

struct VideoDefaults {
  bool enable = true;
  bool allow_audio = false;
  uint16_t max_height = 3840;
  uint16_t max_width = 3840;
  uint32_t max_area = 8294400;
  uint32_t max_frame_count = 900;
  uint64_t max_file_size = 40;
  VideoQualityDefaults quality;
};

struct MediaDefaults {
  uint64_t external_validation_timeout = 30;
  uint64_t max_file_size = 40;
  uint64_t process_timeout = 30;
  std::vector<std::string> filters{"blur", "crop", "identity", "resize", "thumbnail"};
  RetentionDefaults retention;
  ImageDefaults image;
  AnimationDefaults animation;
  VideoDefaults video;
};

// Also completes partly given glisk options on the command line.
struct GliskDefaults {
  std::filesystem::path path = "/mnt/glisk-repo";
  uint64_t cache_capacity = 67108864;
  std::filesystem::path export_path = "/mnt/exports";
};

struct StoreDefaults {
  std::string type = "filesystem";
  std::filesystem::path path = "/mnt/files";
  uint64_t signature_duration = 15;
  uint64_t client_timeout = 30;
};

struct Defaults {
  ServerDefaults server;
  ClientDefaults client;
  UpgradeDefaults upgrade;
  TracingDefaults tracing;
  MediaDefaults media;
  GliskDefaults repo;
  StoreDefaults store;
};

// The defaults source.
Result<Value, ConfigError> write_defaults(const Defaults& defaults);

}  // namespace vex::config
