// The main run sequence: from the parsed command line to a running HTTP server or a finished
// migration.
//
//   main_entry: build the configuration, install logging, tracing and metrics, then run the
//   operation inside the main thread's local task set; "Error: <report>" and status 1 on any
//   failure, status 0 after a normal stop (SIGTERM, SIGINT or SIGQUIT).
//
//   run: create the temporary directory and the outgoing client, then either migrate, or open
//   the repository, build the store, upgrade from the previous major version once, start the
//   periodic queue cleanup (not in read-only mode) and serve HTTP until the server stops.
//
// The parts the sequence drives that live elsewhere (opening a repository, the upgrade, the
// queue tasks, the migrations, the route handlers) come in through StartupServices, so tests
// run the real sequence with an in-memory repository. A part that is not available fails the
// start with an error naming it; nothing stands in for it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/cli/overrides.h"
#include "config/config_file.h"
#include "config/socket_address.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "startup/app_factory.h"
#include "http/routes.h"
#include "http/server.h"
#include "http_client/client.h"
#include "repo/repo.h"
#include "store/file_store/file_store.h"
#include "store/object_store/object_store.h"
#include "tmp_file/tmp_file.h"

namespace vex::startup {

inline constexpr const char* kStartupTarget = "vexilo";
// The repository setting that marks the upgrade from the previous major version as done.
inline constexpr const char* kMigrate04Key = "migrate-0.4";

template <class T>
using RunResult = Result<T, DynError>;
template <class T>
using RunFuture = boost::asio::awaitable<Result<T, DynError>>;

// The effective configuration and what the command line asked for.
struct StartupConfiguration {
  config::ConfigFile config;
  cli::Operation operation;
};

// An opened repository: the shared handle, and for the embedded engine the export route it
// adds under /internal (empty for the others).
struct OpenedRepo {
  repo::ArcRepo repo;
  ExtraInternalRoutes export_route;

  repo::ArcRepo to_arc() const { return repo; }
};

// A store the configuration or a migration names: the file store or a bucket.
using AnyStore = std::variant<store::FileStore, store::ObjectStore>;

// What the upgrade from the previous major version works with.
struct UpgradeContext {
  std::shared_ptr<TmpDir> tmp_dir;
  repo::ArcRepo repo;
  AnyStore store;
  config::ConfigFile config;
};

struct StartupServices {
  // Opens the repository a section describes.
  std::function<RunFuture<OpenedRepo>(const config::Repo&)> open_repo;
  // Looks for the previous major version's database at the path and, when there is one,
  // migrates it; gives false when there is none.
  std::function<RunFuture<bool>(std::filesystem::path, UpgradeContext)> migrate_04;
  // The periodic queue cleanup, run as the task "queue-cleanup".
  std::function<boost::asio::awaitable<void>(repo::ArcRepo, config::ConfigFile)> queue_cleanup;
  // The generations in flight, one map for the whole process: the requests of every worker
  // and the process workers' generate jobs share it, so a variant is generated once.
  concurrent_processor::ProcessMap process_map = concurrent_processor::ProcessMap::make();
  // The queue workers every HTTP worker starts.
  QueueWorkers<store::FileStore> file_store_workers;
  // The route handlers of the file-store application (healthz is built in).
  RouteHandlers file_store_handlers;
  // The same for a service on object storage.
  QueueWorkers<store::ObjectStore> object_store_workers;
  RouteHandlers object_store_handlers;
  // Moves every stored file from one store into another (each a file store or a bucket).
  std::function<RunFuture<void>(std::shared_ptr<TmpDir>, repo::ArcRepo, AnyStore from, AnyStore to,
                                bool skip_missing_files, std::uint64_t process_timeout,
                                std::uint64_t concurrency)>
      migrate_store;
  // Copies one repository into another.
  std::function<RunFuture<void>(repo::ArcRepo from, repo::ArcRepo to)> migrate_repo;

  ServerSettings server_settings;
  // Told the bound address once the server listens (tests learn their port from it).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
};

// The services of this build: every part not available yet fails with an error naming it.
StartupServices product_services();

// The error's message and, below it, its causes: the report written after "Error: ".
std::string error_report(const ErrorBase& error);

boost::asio::ip::tcp::endpoint to_endpoint(const config::SocketAddress& address);

// The process entry over the parsed command line; returns the exit status.
int main_entry(int argc, char** argv, StartupServices services);

// Runs the operation; must run inside a local task set.
RunFuture<void> run(StartupConfiguration startup, const StartupServices& services);

// Steps 1 to 5 of the upgrade from the previous major version.
RunFuture<void> upgrade_from_04(const UpgradeContext& ctx, const StartupServices& services);

// Starts "queue-cleanup" unless the configuration is read-only.
RunResult<void> spawn_queue_cleanup(repo::ArcRepo repo, const config::ConfigFile& config,
                                    const StartupServices& services);

}  // namespace vex::startup
