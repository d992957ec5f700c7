#include "config/cli/overrides.h"

#include "config/defaults.h"

namespace vex::cli {

namespace {

using namespace vex::config;

// Narrow command-line numbers go into the override record's wider fields.
template <class T>
std::optional<uint64_t> widen(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// A switch that is written only when it is set.
std::optional<bool> only_when(bool set, bool value) {
  if (!set) return std::nullopt;
  return value;
}

RepoOverride repo_override(RepoSubcommand repo) {
  if (auto* g = std::get_if<GliskOptions>(&repo))
    return GliskOverride{std::move(g->path), g->cache_capacity, std::move(g->export_path)};
  return PostgresOverride{std::move(std::get<PostgresOptions>(repo).url)};
}

StoreOverride store_override(RunStore store) {
  if (auto* f = std::get_if<RunFilesystem>(&store)) return FilesystemOverride{std::move(f->path)};
  auto& o = std::get<RunObjectStorage>(store);
  ObjectStorageOverride s;
  s.endpoint = std::move(o.endpoint);
  s.use_path_style = o.use_path_style;
  s.bucket_name = std::move(o.bucket_name);
  s.region = std::move(o.region);
  s.access_key = std::move(o.access_key);
  s.secret_key = std::move(o.secret_key);
  s.session_token = std::move(o.session_token);
  s.signature_duration = o.signature_duration;
  s.client_timeout = o.client_timeout;
  return s;
}

std::optional<RepoOverride> repo_of(const RunStore& store) {
  const auto& repo = std::visit([](const auto& s) -> const std::optional<RepoSubcommand>& { return s.repo; }, store);
  if (!repo) return std::nullopt;
  return repo_override(*repo);
}

void apply_run(Run r, ConfigFormat& c) {
  c.server.address = r.address;
  c.server.api_key = std::move(r.api_key);
  c.server.read_only = only_when(r.read_only, true);
  c.server.danger_dummy_mode = only_when(r.danger_dummy_mode, true);
  c.server.max_file_count = widen(r.max_file_count);
  c.client.timeout = r.client_timeout;
  c.upgrade.concurrency = r.upgrade_concurrency;
  c.metrics.prometheus_address = r.metrics_prometheus_address;

  MediaOverride& m = c.media;
  m.preprocess_steps = std::move(r.media_preprocess_steps);
  m.external_validation = std::move(r.media_external_validation);
  m.external_validation_timeout = r.media_external_validation_timeout;
  m.filters = std::move(r.media_filters);
  m.max_file_size = r.media_max_file_size;
  m.process_timeout = r.media_process_timeout;
  m.retention.variants = r.media_retention_variants;
  m.retention.proxy = r.media_retention_proxy;

  ImageOverride& i = m.image;
  i.max_width = widen(r.media_image_max_width);
  i.max_height = widen(r.media_image_max_height);
  i.max_area = widen(r.media_image_max_area);
  i.max_file_size = r.media_image_max_file_size;
  i.format = r.media_image_format;
  i.quality.avif = widen(r.media_image_quality_avif);
  i.quality.png = widen(r.media_image_quality_png);
  i.quality.jpeg = widen(r.media_image_quality_jpeg);
  i.quality.jxl = widen(r.media_image_quality_jxl);
  i.quality.webp = widen(r.media_image_quality_webp);

  AnimationOverride& a = m.animation;
  a.max_width = widen(r.media_animation_max_width);
  a.max_height = widen(r.media_animation_max_height);
  a.max_area = widen(r.media_animation_max_area);
  a.max_frame_count = widen(r.media_animation_max_frame_count);
  a.max_file_size = r.media_animation_max_file_size;
  a.format = r.media_animation_format;
  a.quality.apng = widen(r.media_animation_quality_apng);
  a.quality.avif = widen(r.media_animation_quality_avif);
  a.quality.webp = widen(r.media_animation_quality_webp);

  VideoOverride& v = m.video;
  v.enable = only_when(r.media_video_disable, false);
  v.allow_audio = only_when(r.media_video_allow_audio, true);
  v.max_width = widen(r.media_video_max_width);
  v.max_height = widen(r.media_video_max_height);
  v.max_area = widen(r.media_video_max_area);
  v.max_frame_count = widen(r.media_video_max_frame_count);
  v.max_file_size = r.media_video_max_file_size;
  v.video_codec = r.media_video_codec;
  v.audio_codec = r.media_video_audio_codec;
  v.quality.crf_240 = widen(r.media_video_quality_240);
  v.quality.crf_360 = widen(r.media_video_quality_360);
  v.quality.crf_480 = widen(r.media_video_quality_480);
  v.quality.crf_720 = widen(r.media_video_quality_720);
  v.quality.crf_1080 = widen(r.media_video_quality_1080);
  v.quality.crf_1440 = widen(r.media_video_quality_1440);
  v.quality.crf_2160 = widen(r.media_video_quality_2160);
  v.quality.crf_max = widen(r.media_video_quality_max);

  if (r.store) {
    c.repo = repo_of(*r.store);
    c.store = store_override(std::move(*r.store));
  }
}

op::Store migration_store(FilesystemOptions fs) {
  if (fs.path) return op::FilesystemStore{std::move(*fs.path)};
  return op::FilesystemStore{std::get<Filesystem>(built_in_defaults().store).path};
}
op::Store migration_store(MigrateObjectStorageOptions os) { return os; }

op::MigrateStore apply_migrate_store(MigrateStore m, ConfigFormat& c) {
  op::MigrateStore out;
  out.skip_missing_files = m.skip_missing_files;
  out.concurrency = m.concurrency;
  MigrateStoreTo to = std::visit(
      [&](auto& from) {
        using From = std::decay_t<decltype(from)>;
        MigrateStoreTo t = std::move(from.to);
        if constexpr (std::is_same_v<From, MigrateFilesystem>)
          out.from = migration_store(static_cast<FilesystemOptions&&>(from));
        else
          out.from = migration_store(static_cast<MigrateObjectStorageOptions&&>(from));
        return t;
      },
      m.from);
  std::visit(
      [&](auto& dest) {
        using To = std::decay_t<decltype(dest)>;
        if (dest.repo) c.repo = repo_override(std::move(*dest.repo));
        if constexpr (std::is_same_v<To, MigrateFilesystemInner>)
          out.to = migration_store(static_cast<FilesystemOptions&&>(dest));
        else
          out.to = migration_store(static_cast<MigrateObjectStorageOptions&&>(dest));
      },
      to);
  return out;
}

Repo migration_repo(GliskOptions g) { return glisk_with_defaults(std::move(g)); }
Repo migration_repo(PostgresOptions p) { return Postgres{std::move(p.url)}; }

op::MigrateRepo apply_migrate_repo(MigrateRepo m) {
  op::MigrateRepo out;
  std::visit(
      [&](auto& from) {
        using From = std::decay_t<decltype(from)>;
        std::visit(
            [&](auto& to) {
              using To = std::decay_t<decltype(to)>;
              if constexpr (std::is_same_v<To, MigrateGliskInner>)
                out.to = migration_repo(static_cast<GliskOptions&&>(to));
              else
                out.to = migration_repo(static_cast<PostgresOptions&&>(to));
            },
            from.to);
        if constexpr (std::is_same_v<From, MigrateGliskRepo>)
          out.from = migration_repo(static_cast<GliskOptions&&>(from));
        else
          out.from = migration_repo(static_cast<PostgresOptions&&>(from));
      },
      m.from);
  return out;
}

}  // namespace

config::Glisk glisk_with_defaults(GliskOptions options) {
  auto glisk = std::get<config::Glisk>(built_in_defaults().repo);
  if (options.path) glisk.path = std::move(*options.path);
  if (options.cache_capacity) glisk.cache_capacity = *options.cache_capacity;
  if (options.export_path) glisk.export_path = std::move(*options.export_path);
  return glisk;
}

config::Store store_config(const op::Store& store) {
  if (const auto* f = std::get_if<op::FilesystemStore>(&store)) return config::Filesystem{f->path};
  const auto& o = std::get<op::ObjectStorageStore>(store);
  const config::ObjectStorage defaults;
  return config::ObjectStorage{o.endpoint,
                               o.use_path_style,
                               o.bucket_name,
                               o.region,
                               o.access_key,
                               o.secret_key,
                               o.session_token,
                               o.signature_duration.value_or(defaults.signature_duration),
                               o.client_timeout.value_or(defaults.client_timeout),
                               o.public_endpoint};
}

std::string debug_text(const Operation& operation) {
  if (std::holds_alternative<op::Run>(operation)) return "Run";
  if (const auto* m = std::get_if<op::MigrateStore>(&operation))
    return "MigrateStore { skip_missing_files: " + std::string(m->skip_missing_files ? "true" : "false") +
           ", concurrency: " + std::to_string(m->concurrency) + ", from: " + config::debug_text(store_config(m->from)) +
           ", to: " + config::debug_text(store_config(m->to)) + " }";
  const auto& r = std::get<op::MigrateRepo>(operation);
  return "MigrateRepo { from: " + config::debug_text(r.from) + ", to: " + config::debug_text(r.to) + " }";
}

Overrides Args::into_overrides() && {
  Overrides out;
  ConfigFormat& c = out.config;
  if (old_repo_path || old_repo_cache_capacity)
    c.old_repo = OldGlisk{std::move(old_repo_path), old_repo_cache_capacity};
  c.tracing.logging.format = log_format;
  c.tracing.logging.targets = std::move(log_targets);
  c.tracing.console.address = console_address;
  c.tracing.console.buffer_capacity = console_buffer_capacity;
  c.tracing.opentelemetry.url = std::move(opentelemetry_url);
  c.tracing.opentelemetry.service_name = std::move(opentelemetry_service_name);
  c.tracing.opentelemetry.targets = std::move(opentelemetry_targets);

  if (auto* run = std::get_if<Run>(&command)) {
    apply_run(std::move(*run), c);
    out.operation = op::Run{};
  } else if (auto* m = std::get_if<MigrateStore>(&command)) {
    out.operation = apply_migrate_store(std::move(*m), c);
  } else {
    out.operation = apply_migrate_repo(std::move(std::get<MigrateRepo>(command)));
  }
  out.save_to = std::move(save_to);
  out.config_file = std::move(config_file);
  return out;
}

}  // namespace vex::cli
