// The real run sequence with an in-memory repository (or, with VEX_TEST_REPO=glisk, the
// configured repository as the product opens it) and a file store or a bucket, for the start-up
// tests: the queue tasks and the slow route (GET /image/original/{filename}, answers after
// 500 ms) write one marker line each to standard error, and so does the listening port.
// Worker count from VEX_TEST_WORKERS (default 2).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "startup/open_repo.h"
#include "startup/startup.h"
#include "support/mem_repo.h"

namespace asio = boost::asio;
using namespace vex;

namespace {

void marker(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  startup::StartupServices services;
  const char* repo_kind = std::getenv("VEX_TEST_REPO");
  if (repo_kind && std::string(repo_kind) == "glisk") {
    services.open_repo = startup::open_repository;
  } else {
    services.open_repo = [](const config::Repo&) -> startup::RunFuture<startup::OpenedRepo> {
      co_return startup::OpenedRepo{std::make_shared<testing::MemRepo>(), {}};
    };
  }
  services.migrate_04 = [](std::filesystem::path, startup::UpgradeContext) -> startup::RunFuture<bool> {
    co_return false;
  };
  services.queue_cleanup = [](repo::ArcRepo, config::ConfigFile) -> asio::awaitable<void> {
    marker("task: queue-cleanup");
    co_return;
  };
  services.file_store_workers.cleanup_worker = [](repo::ArcRepo, store::FileStore,
                                                  config::ConfigFile) -> asio::awaitable<void> {
    marker("task: cleanup-worker");
    co_return;
  };
  services.file_store_workers.process_worker =
      [](std::shared_ptr<TmpDir>, repo::ArcRepo, store::FileStore, http_client::Client,
         config::ConfigFile) -> asio::awaitable<void> {
    marker("task: process-worker");
    co_return;
  };
  services.object_store_workers.cleanup_worker = [](repo::ArcRepo, store::ObjectStore,
                                                    config::ConfigFile) -> asio::awaitable<void> { co_return; };
  services.object_store_workers.process_worker =
      [](std::shared_ptr<TmpDir>, repo::ArcRepo, store::ObjectStore, http_client::Client,
         config::ConfigFile) -> asio::awaitable<void> {
    marker("task: process-worker");
    co_return;
  };
  services.file_store_handlers.serve_original = [](http::Request&) -> asio::awaitable<http::Response> {
    marker("slow: started");
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(500));
    co_await t.async_wait(asio::use_awaitable);
    co_return http::text_response(http::Status::ok, "finished");
  };
  const char* workers = std::getenv("VEX_TEST_WORKERS");
  services.server_settings.workers = workers ? static_cast<unsigned>(std::atoi(workers)) : 2;
  services.on_listening = [](const asio::ip::tcp::endpoint& e) {
    marker("listening: " + std::to_string(e.port()));
  };
  return startup::main_entry(argc, argv, std::move(services));
}
