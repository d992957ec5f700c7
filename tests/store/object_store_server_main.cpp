// The real run sequence on object storage with the product's repository opening, for the
// object store's start-up tests: the job-queue workers are stand-ins that write a marker line
// to standard error, and so does the listening port. Arguments are those of `vexilo`.
#include <unistd.h>

#include <string>

#include "startup/open_repo.h"
#include "startup/startup.h"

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
  services.open_repo = startup::open_repository;
  services.queue_cleanup = [](repo::ArcRepo, config::ConfigFile) -> asio::awaitable<void> { co_return; };
  services.object_store_workers.cleanup_worker = [](repo::ArcRepo, store::ObjectStore,
                                                    config::ConfigFile) -> asio::awaitable<void> { co_return; };
  services.object_store_workers.process_worker = [](std::shared_ptr<TmpDir>, repo::ArcRepo, store::ObjectStore,
                                                    http_client::Client, config::ConfigFile) -> asio::awaitable<void> {
    marker("task: process-worker");
    co_return;
  };
  services.server_settings.workers = 2;
  services.on_listening = [](const asio::ip::tcp::endpoint& e) { marker("listening: " + std::to_string(e.port())); };
  return startup::main_entry(argc, argv, std::move(services));
}
