// The two worker task bodies in the shape start-up spawns them: one cleanup worker and one
// process worker per HTTP worker thread, for store type S. The process workers of a process
// share the process map they are given; start-up gives them the one its requests use, so a
// job and a request for one variant share one generation.
#pragma once

#include <memory>
#include <utility>

#include "queue/cleanup.h"
#include "queue/process.h"

namespace vex::queue {

template <class S>
auto cleanup_worker_body() {
  return [](repo::ArcRepo repo, S store, config::ConfigFile config) {
    return run_cleanup_worker(std::move(repo), std::move(store), std::move(config));
  };
}

template <class S>
auto process_worker_body(concurrent_processor::ProcessMap process_map) {
  return [process_map](std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                       http_client::Client client, config::ConfigFile config) {
    return run_process_worker(std::move(tmp_dir), std::move(repo), std::move(store), std::move(client),
                              process_map, std::move(config));
  };
}

}  // namespace vex::queue
