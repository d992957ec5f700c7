#include "startup/startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/cli/args.h"
#include "config/defaults.h"
#include "config/load.h"
#include "generate/semaphore.h"
#include "handlers/route_handlers.h"
#include "http/form.h"
#include "startup/open_repo.h"
#include "queue/scheduler.h"
#include "queue/workers.h"
#include "repo/migrate/migrate_04.h"
#include "repo/migrate/migrate_repo.h"
#include "repo/postgres/postgres_repo.h"
#include "repo/repo_04/glisk_repo.h"
#include "metrics/prometheus.h"
#include "migrate_store/store_pairs.h"
#include "sync/runtime.h"
#include "trace/init_tracing.h"
#include "trace/trace.h"
#include "validate/limits.h"

namespace vex::startup {
namespace {

namespace asio = boost::asio;

DynError missing(std::string what) {
  return DynError::msg(fmt::format("Not available in this build: {}", what));
}

template <class E>
DynError report(E&& e) {
  return DynError(std::forward<E>(e));
}

// A start-up failure in the operator's terms (what could not be opened, where, and the
// setting that named it), over the error that caused it. The chain goes on from `shown`, an
// error within `cause` (which keeps it alive), or else from `cause` itself.
class StartFailure final : public ErrorBase {
 public:
  StartFailure(std::string message, DynError cause, const ErrorBase* shown)
      : message_(std::move(message)), cause_(std::move(cause)), shown_(shown) {}
  std::string message() const override { return message_; }
  const ErrorBase* cause() const override { return shown_ ? shown_ : cause_.empty() ? nullptr : &cause_; }
  std::string log_form() const override { return "StartFailure(" + cause_.log_form() + ")"; }

 private:
  std::string message_;
  DynError cause_;
  const ErrorBase* shown_;
};

DynError start_failure(std::string message, DynError cause, const ErrorBase* shown = nullptr) {
  return DynError(StartFailure(std::move(message), std::move(cause), shown));
}

// The settings that name a repository's or a store's place, as the operator wrote them.
struct Setting {
  const char* path;
  const char* url;
};
constexpr Setting kRunRepo{"repo.path", "repo.url"};
constexpr Setting kRunStore{"store.path", "store.endpoint"};
constexpr Setting kFromRepo{"the first repository's --path", "the first repository's --url"};
constexpr Setting kToRepo{"the second repository's --path", "the second repository's --url"};
constexpr Setting kFromStore{"the first store's --path", "the first store's --endpoint"};
constexpr Setting kToStore{"the second store's --path", "the second store's --endpoint"};

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  const std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  asio::ip::make_address(bare, ec);
  return !ec;
}

// An error and its causes on one line, each after a colon, each by its first line: a store's
// answer follows its status on the lines after it, and is no part of a log line.
std::string chain_text(const ErrorBase& error) {
  std::string out;
  for (const ErrorBase* e = &error; e; e = e->cause()) {
    const std::string message = e->message();
    out += (out.empty() ? "" : ": ") + message.substr(0, message.find('\n'));
  }
  return out;
}

// A store section as its store: a file store, or an object store on the process's client.
// A bucket that does not exist stops the start, named: every request would fail on it, with
// an answer that may not name it. Any other failure of that first request (an endpoint that
// does not answer yet) is named in a warning and left to the health check. The store opened
// is named by its place, never by its keys.
boost::asio::awaitable<RunResult<AnyStore>> build_store(const config::Store& section, repo::ArcRepo repo,
                                                        const http_client::Client& client, Setting setting) {
  if (const auto* fs = std::get_if<config::Filesystem>(&section)) {
    auto built = co_await store::FileStore::build(fs->path, std::move(repo));
    if (!built)
      co_return Err(start_failure(
          fmt::format("Could not open the file store at \"{}\" (set by {})", fs->path.string(), setting.path),
          report(std::move(built.error()))));
    VEX_EVENT(trace::Level::Info, kStartupTarget, "Using the file store at \"{}\" ({})", fs->path.string(),
              setting.path);
    co_return AnyStore(std::move(*built));
  }
  const auto& os = std::get<config::ObjectStorage>(section);
  // Virtual-host addressing puts the bucket in the host name, which an address cannot take.
  if (!os.use_path_style && is_ip_address(os.endpoint.host()))
    VEX_EVENT(trace::Level::Warn, kStartupTarget,
              "The object store endpoint {} ({}) is an IP address, where the bucket cannot be addressed as "
              "\"{}.{}\": use path-style addressing (-u, --use-path-style, or store.use_path_style = true)",
              os.endpoint.str(), setting.url, os.bucket_name, os.endpoint.host());
  auto setup = co_await store::ObjectStore::build(
      os.endpoint, os.bucket_name, os.use_path_style ? store::s3::UrlStyle::Path : store::s3::UrlStyle::VirtualHost,
      os.region, os.access_key, os.secret_key, os.session_token, os.signature_duration, os.client_timeout,
      os.public_endpoint, std::move(repo));
  if (!setup) co_return Err(report(std::move(setup.error())));
  store::ObjectStore objects = std::move(*setup).attach_client(client);
  if (auto checked = co_await objects.health_check(); !checked) {
    if (checked.error().is_not_found())
      co_return Err(DynError::msg(fmt::format("The bucket \"{}\" does not exist at {}: create it first",
                                              os.bucket_name, os.endpoint.str())));
    VEX_EVENT(trace::Level::Warn, kStartupTarget,
              "The object store at {} ({}), bucket \"{}\", did not answer at start: {}; starting anyway, "
              "and /healthz and every upload fail until it answers",
              os.endpoint.without_password(), setting.url, os.bucket_name, chain_text(checked.error()));
  }
  VEX_EVENT(trace::Level::Info, kStartupTarget, "Using the object store at {} ({}), bucket \"{}\"",
            os.endpoint.without_password(), setting.url, os.bucket_name);
  co_return AnyStore(std::move(objects));
}

// The repository of the section. A PostgreSQL URL is checked first: one without its scheme
// ("user:pw@host/db") would be taken by the driver as a database name on the local socket.
RunFuture<OpenedRepo> open_repo(const config::Repo& section, const StartupServices& services, Setting setting) {
  if (!services.open_repo) co_return Err(missing(fmt::format("the {} repository", config::type_tag(section))));
  const auto* pg = std::get_if<config::Postgres>(&section);
  // The URL is not repeated: not understood, it may show its password as something else.
  if (pg && pg->url.scheme() != "postgres" && pg->url.scheme() != "postgresql")
    co_return Err(DynError::msg(fmt::format(
        "The PostgreSQL URL ({}) was not understood: it must begin with postgres:// or postgresql://, "
        "as in postgres://user:password@host:5432/database",
        setting.url)));
  auto opened = co_await services.open_repo(section);
  if (opened) {
    if (pg)
      VEX_EVENT(trace::Level::Info, kStartupTarget, "Using the PostgreSQL repository at {} ({})",
                pg->url.without_password(), setting.url);
    else if (const auto* glisk = std::get_if<config::Glisk>(&section))
      VEX_EVENT(trace::Level::Info, kStartupTarget, "Using the glisk repository at \"{}\" ({})",
                glisk->path.string(), setting.path);
    co_return opened;
  }
  if (pg) {
    // The first connection of every start is the one that checks the schema: failing, it says
    // nothing of migrations, which may have had nothing to do.
    const auto* connect = dynamic_cast<const repo::postgres::ConnectPostgresError*>(opened.error().get());
    const ErrorBase* shown =
        connect && connect->kind() == repo::postgres::ConnectPostgresError::Kind::ConnectForMigration
            ? connect->cause()
            : nullptr;
    co_return Err(start_failure(fmt::format("Could not connect to the PostgreSQL repository at {} (set by {})",
                                            pg->url.without_password(), setting.url),
                                std::move(opened.error()), shown));
  }
  if (const auto* glisk = std::get_if<config::Glisk>(&section))
    co_return Err(start_failure(fmt::format("Could not open the glisk repository at \"{}\" (set by {})",
                                            glisk->path.string(), setting.path),
                                std::move(opened.error())));
  co_return opened;
}

// The folders a start creates when missing (the glisk repository's, the file store's): a
// start that fails after creating them says so, so that a mistyped path leaves no folder
// unexplained.
class CreatedFolders {
 public:
  explicit CreatedFolders(const config::ConfigFile& config) {
    if (const auto* glisk = std::get_if<config::Glisk>(&config.repo)) note(glisk->path, kRunRepo.path);
    if (const auto* fs = std::get_if<config::Filesystem>(&config.store)) note(fs->path, kRunStore.path);
  }
  void report_after_failure() const {
    for (const auto& [path, setting] : missing_) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec))
        VEX_EVENT(trace::Level::Warn, kStartupTarget, "This failed start created \"{}\" ({}); remove it if it is not wanted",
                  path.string(), setting);
    }
  }

 private:
  void note(const std::filesystem::path& path, const char* setting) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) missing_.emplace_back(path, setting);
  }
  std::vector<std::pair<std::filesystem::path, const char*>> missing_;
};

// Whether the server could listen on the address, tried before anything is opened or created:
// an address in use (or not of this host) stops the start with nothing left behind. Port 0
// takes any free port and needs no trial.
RunResult<void> check_address(const config::SocketAddress& address) {
  if (address.port() == 0) return {};
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  const asio::ip::tcp::endpoint endpoint = to_endpoint(address);
  boost::system::error_code ec;
  probe.open(endpoint.protocol(), ec);
  if (!ec) probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  if (ec) return Err(DynError::msg(fmt::format("Failed to listen on {}: {}", address.to_string(), ec.message())));
  return {};
}

template <class S>
RunFuture<void> launch_server(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                              http_client::Client client, config::ConfigFile config,
                              ExtraInternalRoutes export_route, const QueueWorkers<S>& workers,
                              const RouteHandlers& handlers, const StartupServices& services) {
  const asio::ip::tcp::endpoint address = to_endpoint(config.server.address);
  const std::string address_text = config.server.address.to_string();
  ServerSettings settings = http::with_upload_limit(services.server_settings, config);
  if (!workers.complete()) co_return Err(missing("the job queue workers"));
  if (auto spawned = spawn_queue_cleanup(repo, config, services); !spawned)
    co_return Err(std::move(spawned.error()));

  ApplicationData<S> data{std::move(config), std::move(store),  std::move(tmp_dir), std::move(client),
                          std::move(repo),   std::move(export_route), workers,     handlers,
                          services.process_map};
  Server server(app_factory(std::move(data)), std::move(settings));
  if (auto bound = server.bind(address); !bound)
    co_return Err(DynError::msg(fmt::format("Failed to listen on {}: {}", address_text, bound.error().message())));
  // Announced once the server handles SIGTERM: a stop sent on seeing this line is never
  // taken by the default action, which would end the process without a clean stop.
  // Named first: g++ 12 destroys a capturing lambda temporary of a co_await operand twice.
  std::function<void()> announce = [&server, &services] {
    VEX_EVENT(trace::Level::Info, kStartupTarget, "Starting server on {}",
              fmt::format("{}:{}", server.local_endpoint().address().to_string(),
                          server.local_endpoint().port()));
    if (services.on_listening) services.on_listening(server.local_endpoint());
  };
  co_await server.run(std::move(announce));
  co_return RunResult<void>{};
}

// Whether a previous major version's database lies at the old repository path: its
// "v0.4.0-alpha.1" folder. Without one there is nothing to upgrade.
static bool old_database_present(const std::filesystem::path& old_path) {
  std::error_code ec;
  return std::filesystem::exists(old_path / "v0.4.0-alpha.1", ec);
}

// The outcome of work that wrote to `repo`, once what it wrote is durable: the process may end
// while other handles of the repository are still held, so its last flush is not awaited.
RunFuture<void> flush_after(RunResult<void> outcome, repo::ArcRepo repo) {
  auto flushed = co_await repo->flush();
  if (!outcome) co_return std::move(outcome);
  if (!flushed) co_return Err(report(std::move(flushed.error())));
  co_return RunResult<void>{};
}

RunFuture<void> run_http(std::shared_ptr<TmpDir> tmp_dir, http_client::Client client,
                         config::ConfigFile config, const StartupServices& services) {
  // An empty key would be matched by an empty header; no key keeps the internal routes closed.
  if (config.server.api_key && config.server.api_key->empty())
    co_return Err(DynError::msg("The API key (server.api_key) is set but empty: give it a value, or leave it "
                                "unset to keep the internal routes closed"));
  if (auto checked = check_address(config.server.address); !checked) co_return checked;
  const CreatedFolders created(config);
  auto opened = co_await open_repo(config.repo, services, kRunRepo);
  if (!opened) {
    created.report_after_failure();
    co_return Err(std::move(opened.error()));
  }
  if (config.server.read_only)
    VEX_EVENT(trace::Level::Warn, kStartupTarget, "Launching in READ ONLY mode");
  repo::ArcRepo repo = opened->to_arc();
  auto store = co_await build_store(config.store, repo, client, kRunStore);
  if (!store) {
    created.report_after_failure();
    co_return Err(std::move(store.error()));
  }

  UpgradeContext upgrade{tmp_dir, repo, *store, config};
  if (auto up = co_await upgrade_from_04(upgrade, services); !up) {
    created.report_after_failure();
    co_return Err(std::move(up.error()));
  }

  // The queue workers and background tasks keep their own handles of the repository past the
  // server's end, so a clean stop cannot wait for the last handle to go: it flushes this one.
  const repo::ArcRepo kept = repo;
  RunResult<void> served;
  if (auto* object_store = std::get_if<store::ObjectStore>(&*store)) {
    served = co_await launch_server(tmp_dir, std::move(repo), std::move(*object_store), std::move(client),
                                    std::move(config), opened->export_route, services.object_store_workers,
                                    services.object_store_handlers, services);
  } else {
    auto& file_store = std::get<store::FileStore>(*store);
    served = co_await launch_server(tmp_dir, std::move(repo), std::move(file_store), std::move(client),
                                    std::move(config), opened->export_route, services.file_store_workers,
                                    services.file_store_handlers, services);
  }
  if (auto stopped = co_await flush_after(std::move(served), kept); !stopped) co_return std::move(stopped);
  auto cleaned = co_await TmpDir::cleanup(std::move(tmp_dir));
  if (!cleaned) co_return Err(report(std::move(cleaned.error())));
  co_return RunResult<void>{};
}

RunFuture<void> run_migrate_store(std::shared_ptr<TmpDir> tmp_dir, const config::ConfigFile& config,
                                  const cli::op::MigrateStore& op, const http_client::Client& client,
                                  const StartupServices& services) {
  auto opened = co_await open_repo(config.repo, services, kRunRepo);
  if (!opened) co_return Err(std::move(opened.error()));
  repo::ArcRepo repo = opened->to_arc();
  auto from = co_await build_store(cli::store_config(op.from), repo, client, kFromStore);
  if (!from) co_return Err(std::move(from.error()));
  auto to = co_await build_store(cli::store_config(op.to), repo, client, kToStore);
  if (!to) co_return Err(std::move(to.error()));
  if (!services.migrate_store) co_return Err(missing("store migration"));
  auto migrated = co_await services.migrate_store(std::move(tmp_dir), repo, std::move(*from), std::move(*to),
                                                  op.skip_missing_files, config.media.process_timeout,
                                                  op.concurrency);
  co_return co_await flush_after(std::move(migrated), repo);
}

RunFuture<void> run_migrate_repo(const cli::op::MigrateRepo& op, const StartupServices& services) {
  auto from = co_await open_repo(op.from, services, kFromRepo);
  if (!from) co_return Err(std::move(from.error()));
  auto to = co_await open_repo(op.to, services, kToRepo);
  if (!to) co_return Err(std::move(to.error()));
  if (!services.migrate_repo) co_return Err(missing("repository migration"));
  repo::ArcRepo target = to->to_arc();
  auto migrated = co_await services.migrate_repo(from->to_arc(), target);
  co_return co_await flush_after(std::move(migrated), target);
}

// The store migration for whichever pair of stores the subcommand named.
RunFuture<void> migrate_any_store(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, AnyStore from, AnyStore to,
                                  bool skip_missing_files, std::uint64_t process_timeout,
                                  std::uint64_t concurrency) {
  migrate_store::MigrateOptions options;
  options.timeout = process_timeout;
  options.concurrency = static_cast<std::size_t>(concurrency);
  options.skip_missing_files = skip_missing_files;
  auto pair = [&](auto& old_store, auto& new_store) {
    return migrate_store::migrate_store(std::move(old_store), std::move(new_store), repo, tmp_dir, options);
  };
  auto migration = std::visit(pair, from, to);
  auto migrated = co_await std::move(migration);
  if (!migrated) co_return Err(report(std::move(migrated.error())));
  co_return RunResult<void>{};
}

int fail(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

StartupServices product_services() {
  StartupServices services;
  services.open_repo = open_repository;
  services.file_store_handlers = handlers::route_handlers<store::FileStore>();
  services.object_store_handlers = handlers::route_handlers<store::ObjectStore>();
  services.queue_cleanup = queue::queue_cleanup;
  services.migrate_store = migrate_any_store;
  services.file_store_workers = {queue::cleanup_worker_body<store::FileStore>(),
                                 queue::process_worker_body<store::FileStore>(services.process_map)};
  services.object_store_workers = {queue::cleanup_worker_body<store::ObjectStore>(),
                                   queue::process_worker_body<store::ObjectStore>(services.process_map)};
  services.migrate_repo = [](repo::ArcRepo from, repo::ArcRepo to) -> RunFuture<void> {
    auto migrated = co_await repo::migrate::migrate_repo(std::move(from), std::move(to));
    if (!migrated) co_return Err(report(std::move(migrated).error()));
    co_return RunResult<void>{};
  };
  services.migrate_04 = [](std::filesystem::path old_path, UpgradeContext ctx) -> RunFuture<bool> {
    auto old_repo = repo_04::open(old_path);
    if (!old_repo) co_return Err(std::move(old_repo).error());
    if (!*old_repo) co_return false;
    Result<void, Error> migrated;
    if (auto* objects = std::get_if<store::ObjectStore>(&ctx.store))
      migrated = co_await repo::migrate::migrate_04(std::move(ctx.config), std::move(ctx.tmp_dir),
                                                    std::move(**old_repo), std::move(ctx.repo), std::move(*objects));
    else
      migrated = co_await repo::migrate::migrate_04(std::move(ctx.config), std::move(ctx.tmp_dir),
                                                    std::move(**old_repo), std::move(ctx.repo),
                                                    std::get<store::FileStore>(std::move(ctx.store)));
    if (!migrated) co_return Err(report(std::move(migrated).error()));
    co_return true;
  };
  return services;
}

std::string error_report(const ErrorBase& error) {
  std::string out = error.message();
  const ErrorBase* cause = error.cause();
  if (!cause) return out;
  out += "\n\nCaused by:";
  for (int i = 0; cause; cause = cause->cause(), ++i) out += fmt::format("\n   {}: {}", i, cause->message());
  return out;
}

asio::ip::tcp::endpoint to_endpoint(const config::SocketAddress& address) {
  const auto& b = address.bytes();
  if (address.family() == config::SocketAddress::Family::V4) {
    asio::ip::address_v4::bytes_type v4{b[0], b[1], b[2], b[3]};
    return {asio::ip::address_v4(v4), address.port()};
  }
  asio::ip::address_v6::bytes_type v6;
  std::copy(b.begin(), b.end(), v6.begin());
  return {asio::ip::address_v6(v6), address.port()};
}

RunResult<void> spawn_queue_cleanup(repo::ArcRepo repo, const config::ConfigFile& config,
                                    const StartupServices& services) {
  if (config.server.read_only) return {};
  if (!services.queue_cleanup) return Err(missing("the periodic queue cleanup"));
  sync::spawn("queue-cleanup", services.queue_cleanup(std::move(repo), config));
  return {};
}

RunFuture<void> upgrade_from_04(const UpgradeContext& ctx, const StartupServices& services) {
  auto marker = co_await ctx.repo->get(kMigrate04Key);
  if (!marker) co_return Err(report(std::move(marker.error())));
  if (*marker) co_return RunResult<void>{};
  const std::filesystem::path* old_path = ctx.config.old_repo_path();
  if (!old_path) co_return RunResult<void>{};
  if (!services.migrate_04) {
    // A build without the upgrade still starts where there is nothing to upgrade (the
    // default configuration names an old repository path whether or not one was ever there).
    if (!old_database_present(*old_path)) co_return RunResult<void>{};
    co_return Err(missing("the upgrade from the previous major version"));
  }
  auto migrated = co_await services.migrate_04(*old_path, ctx);
  if (!migrated) co_return Err(std::move(migrated.error()));
  if (!*migrated) co_return RunResult<void>{};
  auto set = co_await ctx.repo->set(kMigrate04Key, Bytes::from_static("migrated"));
  if (!set) co_return Err(report(std::move(set.error())));
  co_return RunResult<void>{};
}

RunFuture<void> run(StartupConfiguration startup, const StartupServices& services) {
  // Every media tool started from here on is bounded by what the media limits let through,
  // and by its permit's share of the machine's memory and processors.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t machine = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  const std::size_t permits = generate::semaphore_permits(rt::available_parallelism());
  process::set_child_limits(validate::child_limits_for(
      startup.config.media, std::thread::hardware_concurrency(), machine / permits, permits));
  auto tmp_dir = co_await TmpDir::init();
  if (!tmp_dir) co_return Err(report(std::move(tmp_dir.error())));
  auto client = http_client::build_client(std::chrono::seconds(startup.config.client.timeout),
                                          startup.config.client.allow_private_addresses);
  if (!client) co_return Err(report(std::move(client.error())));

  if (const auto* op = std::get_if<cli::op::MigrateStore>(&startup.operation))
    co_return co_await run_migrate_store(std::move(*tmp_dir), startup.config, *op, *client, services);
  if (const auto* op = std::get_if<cli::op::MigrateRepo>(&startup.operation))
    co_return co_await run_migrate_repo(*op, services);
  co_return co_await run_http(std::move(*tmp_dir), std::move(*client), std::move(startup.config),
                              services);
}

int main_entry(int argc, char** argv, StartupServices services) {
  // Under a file-size limit (`ulimit -f`, systemd's LimitFSIZE=) a write past it would end the
  // process by signal; ignored, it fails that write with EFBIG, which fails one request.
  ::signal(SIGXFSZ, SIG_IGN);
  cli::Overrides overrides = cli::Args::parse(argc, argv).into_overrides();
  config::ConfigSources sources;
  sources.overrides = std::move(overrides.config);
  sources.config_file = std::move(overrides.config_file);
  sources.save_to = std::move(overrides.save_to);
  auto config = config::build_configuration(sources);
  if (!config) return fail(error_report(config.error()));
  if (auto r = trace::install_tracing(*config); !r) return fail(error_report(r.error()));
  if (auto r = metrics::install_metrics(config->metrics); !r) return fail(error_report(r.error()));
  for (const config::UnknownKey& unknown : config::unknown_keys(sources, *config))
    VEX_EVENT(trace::Level::Warn, kStartupTarget, "Skipping unknown configuration key \"{}\" from {}", unknown.key,
              unknown.source);
  for (const std::string& name : config::unknown_filters(*config))
    VEX_EVENT(trace::Level::Warn, kStartupTarget,
              "The media filter \"{}\" (media.filters) names no operation and enables nothing; the operations are {} "
              "(one name per --media-filters option, or separated by commas in VEXILO__MEDIA__FILTERS)",
              name, fmt::join(config::kOperationNames, ", "));
  // An empty list (VEXILO__MEDIA__FILTERS= among them) turns every operation off, which a
  // setting left blank rarely means.
  if (config->media.filters.empty())
    VEX_EVENT(trace::Level::Warn, kStartupTarget,
              "The media filters (media.filters) are empty and enable nothing: every operation is off; the operations "
              "are {} (one name per --media-filters option, or separated by commas in VEXILO__MEDIA__FILTERS)",
              fmt::join(config::kOperationNames, ", "));
  VEX_EVENT(trace::Level::Debug, kStartupTarget, "Configuration: {}", config::debug_text(*config));

  StartupConfiguration startup{std::move(*config), std::move(overrides.operation)};
  RunResult<void> outcome;
  try {
    // Every local task still alive when run ends (the queue cleanup, repository background
    // tasks) is dropped with the set.
    rt::LocalSet set;
    outcome = set.block_on(run(std::move(startup), services));
  } catch (const std::exception& e) {
    outcome = Err(DynError::msg(e.what()));
  }
  if (!outcome) return fail(error_report(outcome.error()));
  return 0;
}

}  // namespace vex::startup
