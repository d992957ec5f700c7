// The product's run sequence and handlers (glisk repository, file store) for the handler
// tests. The parts of start-up that this build does not have yet (the upgrade from the
// previous major version, the periodic queue clean-up) are filled in as idle tasks and the
// queue's workers with the queue's own worker bodies, so that the
// real sequence can serve; a part the build does have is used as it is. The bound address
// is written to standard error as "listening on <address>:<port>". VEX_TEST_SHUTDOWN_TIMEOUT_MS
// shortens the graceful stop's wait.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "concurrent_processor/process_map.h"
#include "startup/startup.h"
#include "queue/workers.h"

namespace asio = boost::asio;
using namespace vex;

namespace {
// A crash of this test server prints its stack to standard error, which failing tests show:
// a fault that a loaded run meets once in a while is found from its first occurrence.
void print_stack_and_die(int sig) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  const char head[] = "\n[test server crashed; stack follows]\n";
  (void)!::write(STDERR_FILENO, head, sizeof head - 1);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

int main(int argc, char** argv) {
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, print_stack_and_die);
  startup::StartupServices services = startup::product_services();
  if (!services.migrate_04)
    services.migrate_04 = [](std::filesystem::path, startup::UpgradeContext) -> startup::RunFuture<bool> {
      co_return false;
    };
  if (!services.queue_cleanup)
    services.queue_cleanup = [](repo::ArcRepo, config::ConfigFile) -> asio::awaitable<void> { co_return; };
  if (!services.file_store_workers.complete()) {
    services.file_store_workers.cleanup_worker = queue::cleanup_worker_body<store::FileStore>();
    services.file_store_workers.process_worker =
        queue::process_worker_body<store::FileStore>(concurrent_processor::ProcessMap::make());
  }
  // A graceful stop the tests can outlast: how long it waits for requests in flight.
  if (const char* ms = std::getenv("VEX_TEST_SHUTDOWN_TIMEOUT_MS"))
    services.server_settings.shutdown_timeout = std::chrono::milliseconds(std::atoll(ms));
  // The address on standard error whatever the log level: the tests read their port from it.
  services.on_listening = [](const asio::ip::tcp::endpoint& e) {
    const std::string line = "listening on " + e.address().to_string() + ":" + std::to_string(e.port()) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  };
  return startup::main_entry(argc, argv, std::move(services));
}
