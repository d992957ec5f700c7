// The worker's application: the state every worker shares (ApplicationData), the factory the
// server calls once on each worker thread (app_factory), and what that call builds: the
// worker's queue workers, its middleware, its application data and its route table.
//
// Everything in ApplicationData is shared by handle (repository, temporary directory, the
// client's connection pool, the store's internals) or copied (configuration); a worker's
// application and the copies it holds are used on that worker's thread only.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "concurrent_processor/process_map.h"
#include "config/config_file.h"
#include "core/error.h"
#include "http/deadline.h"
#include "http/json_response.h"
#include "http/payload.h"
#include "http/request_metrics.h"
#include "http/request_tracing.h"
#include "http/routes.h"
#include "http/server.h"
#include "http_client/client.h"
#include "repo/repo.h"
#include "sync/sync.h"
#include "tmp_file/tmp_file.h"
#include "trace/instrument.h"

namespace vex::startup {

// The application is assembled from the HTTP layer's parts throughout.
using namespace ::vex::http;

// The two job-queue workers each HTTP worker runs on its own thread, for store type S.
template <class S>
struct QueueWorkers {
  std::function<boost::asio::awaitable<void>(repo::ArcRepo, S, config::ConfigFile)> cleanup_worker;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<TmpDir>, repo::ArcRepo, S,
                                             http_client::Client, config::ConfigFile)>
      process_worker;

  bool complete() const { return cleanup_worker && process_worker; }
};

template <class S>
struct ApplicationData {
  config::ConfigFile config;
  S store;
  std::shared_ptr<TmpDir> tmp_dir;
  http_client::Client client;
  repo::ArcRepo repo;
  // The embedded repository's export route, added last under /internal; empty otherwise.
  ExtraInternalRoutes export_route;
  QueueWorkers<S> workers;
  // The handlers of the routes; a handler not set leaves its route out.
  RouteHandlers handlers;
  // The generations in flight, made once with the application data and shared by every
  // worker's copy, so that one variant is generated once in the whole process.
  concurrent_processor::ProcessMap process_map = concurrent_processor::ProcessMap::make();
};

// GET /healthz: the repository's health check, then the store's; 200 with an empty body when
// both pass, else the first failure.
template <class S>
boost::asio::awaitable<Response> healthz(Request& req) {
  const repo::ArcRepo* repo = req.data<repo::ArcRepo>();
  const S* store = req.data<S>();
  auto span = VEX_SPAN(trace::Level::Info, kRequestTracingTarget, "healthz");
  auto check = [](repo::ArcRepo repo, S store) -> boost::asio::awaitable<Response> {
    if (auto r = co_await repo->health_check(); !r) co_return error_response(Error(r.error()));
    if (auto s = co_await store.health_check(); !s) co_return error_response(Error(s.error()));
    co_return Response(Status::ok);
  };
  co_return co_await trace::instrument(span, check(*repo, *store));
}

// Starts the worker thread's "cleanup-worker" and "process-worker"; keeps no handle to them.
template <class S>
void spawn_workers(const QueueWorkers<S>& workers, std::shared_ptr<TmpDir> tmp_dir,
                   repo::ArcRepo repo, S store, http_client::Client client,
                   config::ConfigFile config) {
  sync::spawn("cleanup-worker", workers.cleanup_worker(repo, store, config));
  sync::spawn("process-worker", workers.process_worker(std::move(tmp_dir), std::move(repo),
                                                       std::move(store), std::move(client),
                                                       std::move(config)));
}

// Called on the worker thread, inside its local task set.
template <class S>
App build_app(const ApplicationData<S>& data) {
  // The application's own copies.
  std::shared_ptr<TmpDir> tmp_dir = data.tmp_dir;
  http_client::Client client = data.client;
  S store = data.store;
  repo::ArcRepo repo = data.repo;
  config::ConfigFile config = data.config;

  spawn_workers(data.workers, data.tmp_dir, data.repo, data.store, data.client, data.config);

  // Innermost first: a request passes payload draining, metrics, deadline, tracing, router.
  App app;
  app.wrap(request_tracing());
  app.wrap(request_deadline());
  app.wrap(request_metrics());
  app.wrap(drain_payloads());

  app.data(tmp_dir);
  app.data(data.process_map);

  RouteHandlers handlers = data.handlers;
  if (!handlers.healthz) handlers.healthz = healthz<S>;
  std::optional<std::string> api_key = config.server.api_key;
  app.data(std::move(repo));
  app.data(std::move(store));
  app.data(std::move(client));
  // The forms and handlers share one copy of the configuration per worker.
  app.data(std::make_shared<const config::ConfigFile>(config));
  app.data(std::move(config));
  configure_routes(app, handlers, std::move(api_key), data.export_route);
  return app;
}

// The factory the server copies for each worker.
template <class S>
AppFactory app_factory(ApplicationData<S> data) {
  return [data = std::move(data)] { return build_app(data); };
}

}  // namespace vex::startup
