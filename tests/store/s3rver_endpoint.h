// The endpoint of the test run's s3rver (scripts/s3-server.sh; the test command exports it as
// VEXILO_S3_ENDPOINT). Without it a test fails loudly: it never skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vex::testing {

inline std::string s3rver_endpoint() {
  const char* e = std::getenv("VEXILO_S3_ENDPOINT");
  if (!e || !*e) {
    ADD_FAILURE() << "VEXILO_S3_ENDPOINT is not set: run the tests through scripts/test.sh, or start "
                     "scripts/s3-server.sh start <dir> and export the endpoint it prints";
    return "http://127.0.0.1:1";
  }
  return e;
}

}  // namespace vex::testing
