// A database directory on the simulated disk, opened for the log.
#pragma once

#include <gtest/gtest.h>

#include "log/log_config.h"
#include "support/fault_fs.h"

namespace glisk::test {

inline constexpr const char* kDbDir = "/db";

inline LogConfig open_log_config(FaultFs& fs, std::uint64_t ss, bool temporary = false) {
  auto c = LogConfig::open(fs, kDbDir, ss, temporary);
  if (!c) ADD_FAILURE() << c.error().display();
  return std::move(c).value();
}

inline std::string db_path() { return std::string(kDbDir) + "/db"; }

}  // namespace glisk::test
