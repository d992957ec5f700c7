// The periodic cleanup scheduler: queues one OutdatedVariants and one OutdatedProxies job at
// once and then every period, on a fixed schedule that catches up after a stall. A failed push
// is logged and the loop goes on; nothing stops it but the end of its task.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "config/config_file.h"
#include "repo/repo.h"

namespace vex::queue {

boost::asio::awaitable<void> run_cleanup_scheduler(
    repo::ArcRepo repo, std::chrono::steady_clock::duration period = std::chrono::seconds(30));

// The task "queue-cleanup" as start-up runs it.
boost::asio::awaitable<void> queue_cleanup(repo::ArcRepo repo, config::ConfigFile config);

}  // namespace vex::queue
