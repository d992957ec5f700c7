#include "config/defaults.h"

#include <cstdio>
#include <cstdlib>

#include "config/source_writer.h"

namespace vex::config {

namespace {

// The built-in texts always parse; failing here is a broken build, not a configuration.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

Targets info_targets() {
  auto t = Targets::from_str("info");
  if (!t) fatal("Valid targets string");
  return *t;
}

SocketAddress default_address() {
  auto address = SocketAddress::parse("0.0.0.0:8080");
  if (!address) fatal("Valid address string");
  return *address;
}

Result<Value, ConfigError> write_defaults(const Defaults& d) {
  SourceWriter w;
  VEX_TRY(w.section("server", [&]() -> SourceWriter::Status {
    VEX_TRY(w.field("address", d.server.address));
    VEX_TRY(w.field("read_only", d.server.read_only));
    VEX_TRY(w.field("danger_dummy_mode", d.server.danger_dummy_mode));
    return w.field("max_file_count", d.server.max_file_count);
  }));
  VEX_TRY(w.section("client", [&] { return w.field("timeout", d.client.timeout); }));
  VEX_TRY(w.section("upgrade", [&] { return w.field("concurrency", d.upgrade.concurrency); }));
  VEX_TRY(w.section("tracing", [&]() -> SourceWriter::Status {
    VEX_TRY(w.section("logging", [&]() -> SourceWriter::Status {
      VEX_TRY(w.field("format", d.tracing.logging.format));
      return w.field("targets", d.tracing.logging.targets);
    }));
    VEX_TRY(w.section("console", [&] {
      return w.field("buffer_capacity", d.tracing.console.buffer_capacity);
    }));
    return w.section("opentelemetry", [&]() -> SourceWriter::Status {
      VEX_TRY(w.field("service_name", d.tracing.opentelemetry.service_name));
      return w.field("targets", d.tracing.opentelemetry.targets);
    });
  }));
  const MediaDefaults& m = d.media;
  VEX_TRY(w.section("media", [&]() -> SourceWriter::Status {
    VEX_TRY(w.field("external_validation_timeout", m.external_validation_timeout));
    VEX_TRY(w.field("max_file_size", m.max_file_size));
    VEX_TRY(w.field("process_timeout", m.process_timeout));
    VEX_TRY(w.field("filters", m.filters));
    VEX_TRY(w.section("retention", [&]() -> SourceWriter::Status {
      VEX_TRY(w.field("variants", m.retention.variants));
      return w.field("proxy", m.retention.proxy);
    }));
    VEX_TRY(w.section("image", [&]() -> SourceWriter::Status {
      VEX_TRY(w.field("max_width", m.image.max_width));
      VEX_TRY(w.field("max_height", m.image.max_height));
      VEX_TRY(w.field("max_area", m.image.max_area));
      return w.field("max_file_size", m.image.max_file_size);
    }));
    VEX_TRY(w.section("animation", [&]() -> SourceWriter::Status {
      VEX_TRY(w.field("max_width", m.animation.max_width));
      VEX_TRY(w.field("max_height", m.animation.max_height));
      VEX_TRY(w.field("max_area", m.animation.max_area));
      VEX_TRY(w.field("max_frame_count", m.animation.max_frame_count));
      return w.field("max_file_size", m.animation.max_file_size);
    }));
    return w.section("video", [&]() -> SourceWriter::Status {
      VEX_TRY(w.field("enable", m.video.enable));
      VEX_TRY(w.field("allow_audio", m.video.allow_audio));
      VEX_TRY(w.field("max_height", m.video.max_height));
      VEX_TRY(w.field("max_width", m.video.max_width));
      VEX_TRY(w.field("max_area", m.video.max_area));
      VEX_TRY(w.field("max_frame_count", m.video.max_frame_count));
      VEX_TRY(w.field("max_file_size", m.video.max_file_size));
      return w.section("quality", [&] { return w.field("crf_max", m.video.quality.crf_max); });
    });
  }));
  VEX_TRY(w.section("repo", [&]() -> SourceWriter::Status {
    VEX_TRY(w.field("type", "glisk"));
    VEX_TRY(w.field("path", d.repo.path));
    VEX_TRY(w.field("cache_capacity", d.repo.cache_capacity));
    return w.field("export_path", d.repo.export_path);
  }));
  VEX_TRY(w.section("store", [&]() -> SourceWriter::Status {
    VEX_TRY(w.field("type", d.store.type));
    VEX_TRY(w.field("path", d.store.path));
    VEX_TRY(w.field("signature_duration", d.store.signature_duration));
    return w.field("client_timeout", d.store.client_timeout);
  }));
  return std::move(w).take();
}

}  // namespace vex::config
