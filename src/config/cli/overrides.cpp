#include "config/cli/overrides.h"

#include "config/defaults.h"

namespace vex::cli {

namespace {

using namespace vex::config;

// The store section `run` names, without its repository subcommand.
StoreOverride store_override(const RunStore& store) {
  if (const auto* f = std::get_if<RunFilesystem>(&store)) return FilesystemOverride(*f);
  return ObjectStorageOverride(std::get<RunObjectStorage>(store));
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
        if (dest.repo) c.repo = std::move(*dest.repo);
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
  config::record::assign_given(glisk, options);
  return glisk;
}

config::Store store_config(const op::Store& store) {
  if (const auto* f = std::get_if<op::FilesystemStore>(&store)) return config::Filesystem{f->path};
  config::ObjectStorage object_storage;
  config::record::assign_given(object_storage, std::get<op::ObjectStorageStore>(store));
  return object_storage;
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
  c = std::move(config);
  if (old_repo.path || old_repo.cache_capacity) c.old_repo = std::move(old_repo);

  if (auto* run = std::get_if<Run>(&command)) {
    if (run->store) {
      c.repo = std::visit([](auto& s) { return std::move(s.repo); }, *run->store);
      c.store = store_override(*run->store);
    }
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
