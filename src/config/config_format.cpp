#include "config/config_format.h"

#include "config/source_writer.h"

namespace vex::config {

namespace {
using Status = SourceWriter::Status;
}

Result<Value, ConfigError> write_overrides(const ConfigFormat& o) {
  SourceWriter w;
  VEX_TRY(write_common_sections(w, o));
  if (o.old_repo) {
    VEX_TRY(w.section("old_repo", [&]() -> Status {
      VEX_TRY(w.field("path", o.old_repo->path));
      return w.field("cache_capacity", o.old_repo->cache_capacity);
    }));
  }
  VEX_TRY(write_tracing_and_metrics(w, o));
  const MediaOverride& m = o.media;
  VEX_TRY(w.section("media", [&]() -> Status {
    VEX_TRY(w.field("max_file_size", m.max_file_size));
    VEX_TRY(w.field("process_timeout", m.process_timeout));
    VEX_TRY(w.field("preprocess_steps", m.preprocess_steps));
    VEX_TRY(w.field("external_validation", m.external_validation));
    VEX_TRY(w.field("external_validation_timeout", m.external_validation_timeout));
    VEX_TRY(w.field("filters", m.filters));
    VEX_TRY(w.section("retention", [&]() -> Status {
      VEX_TRY(w.field("variants", m.retention.variants));
      return w.field("proxy", m.retention.proxy);
    }));
    VEX_TRY(w.section("image", [&]() -> Status {
      const ImageOverride& i = m.image;
      VEX_TRY(w.field("max_width", i.max_width));
      VEX_TRY(w.field("max_height", i.max_height));
      VEX_TRY(w.field("max_area", i.max_area));
      VEX_TRY(w.field("max_file_size", i.max_file_size));
      VEX_TRY(w.field("format", i.format));
      return w.section("quality", [&]() -> Status {
        VEX_TRY(w.field("avif", i.quality.avif));
        VEX_TRY(w.field("jpeg", i.quality.jpeg));
        VEX_TRY(w.field("jxl", i.quality.jxl));
        VEX_TRY(w.field("png", i.quality.png));
        return w.field("webp", i.quality.webp);
      });
    }));
    VEX_TRY(w.section("animation", [&]() -> Status {
      const AnimationOverride& a = m.animation;
      VEX_TRY(w.field("max_width", a.max_width));
      VEX_TRY(w.field("max_height", a.max_height));
      VEX_TRY(w.field("max_area", a.max_area));
      VEX_TRY(w.field("max_frame_count", a.max_frame_count));
      VEX_TRY(w.field("max_file_size", a.max_file_size));
      VEX_TRY(w.field("format", a.format));
      return w.section("quality", [&]() -> Status {
        VEX_TRY(w.field("apng", a.quality.apng));
        VEX_TRY(w.field("avif", a.quality.avif));
        return w.field("webp", a.quality.webp);
      });
    }));
    return w.section("video", [&]() -> Status {
      const VideoOverride& v = m.video;
      VEX_TRY(w.field("enable", v.enable));
      VEX_TRY(w.field("allow_audio", v.allow_audio));
      VEX_TRY(w.field("max_width", v.max_width));
      VEX_TRY(w.field("max_height", v.max_height));
      VEX_TRY(w.field("max_area", v.max_area));
      VEX_TRY(w.field("max_frame_count", v.max_frame_count));
      VEX_TRY(w.field("max_file_size", v.max_file_size));
      VEX_TRY(w.field("video_codec", v.video_codec));
      VEX_TRY(w.field("audio_codec", v.audio_codec));
      return w.section("quality", [&]() -> Status {
        const VideoQualityOverride& q = v.quality;
        VEX_TRY(w.field("crf_240", q.crf_240));
        VEX_TRY(w.field("crf_360", q.crf_360));
        VEX_TRY(w.field("crf_480", q.crf_480));
        VEX_TRY(w.field("crf_720", q.crf_720));
        VEX_TRY(w.field("crf_1080", q.crf_1080));
        VEX_TRY(w.field("crf_1440", q.crf_1440));
        VEX_TRY(w.field("crf_2160", q.crf_2160));
        return w.field("crf_max", q.crf_max);
      });
    });
  }));
  if (o.repo) {
    VEX_TRY(w.section("repo", [&]() -> Status {
      if (const auto* g = std::get_if<GliskOverride>(&*o.repo)) {
        VEX_TRY(w.field("type", "glisk"));
        VEX_TRY(w.field("path", g->path));
        VEX_TRY(w.field("cache_capacity", g->cache_capacity));
        return w.field("export_path", g->export_path);
      }
      VEX_TRY(w.field("type", "postgres"));
      return w.field("url", std::get<PostgresOverride>(*o.repo).url);
    }));
  }
  if (o.store) {
    VEX_TRY(w.section("store", [&]() -> Status {
      if (const auto* f = std::get_if<FilesystemOverride>(&*o.store)) {
        VEX_TRY(w.field("type", "filesystem"));
        return w.field("path", f->path);
      }
      const auto& s = std::get<ObjectStorageOverride>(*o.store);
      VEX_TRY(w.field("type", "object_storage"));
      VEX_TRY(w.field("endpoint", s.endpoint));
      VEX_TRY(w.field("use_path_style", s.use_path_style));
      VEX_TRY(w.field("bucket_name", s.bucket_name));
      VEX_TRY(w.field("region", s.region));
      VEX_TRY(w.field("access_key", s.access_key));
      VEX_TRY(w.field("secret_key", s.secret_key));
      VEX_TRY(w.field("session_token", s.session_token));
      VEX_TRY(w.field("signature_duration", s.signature_duration));
      VEX_TRY(w.field("client_timeout", s.client_timeout));
      return w.field("public_endpoint", s.public_endpoint);
    }));
  }
  return std::move(w).take();
}

}  // namespace vex::config
