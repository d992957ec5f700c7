// Opening a log on the simulated disk the way the page cache does: recover, then start.
#pragma once

#include <memory>

#include "log/log.h"
#include "log/snapshot.h"
#include "support/log_env.h"

namespace glisk::test {

struct OpenLog {
  LogConfig config;
  Snapshot snapshot;
  std::unique_ptr<Log> log;
};

inline Result<OpenLog> open_log(FaultFs& fs, std::uint64_t ss, bool temporary = false) {
  GLISK_TRY_ASSIGN(auto config, LogConfig::open(fs, kDbDir, ss, temporary));
  GLISK_TRY_ASSIGN(auto snapshot, recover_snapshot(config));
  GLISK_TRY_ASSIGN(auto log, Log::start(config, snapshot));
  return OpenLog{std::move(config), std::move(snapshot), std::move(log)};
}

}  // namespace glisk::test
