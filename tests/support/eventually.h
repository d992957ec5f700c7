// eventually: polls a condition of a service under test until it holds or a bound passes.
//
// The bound is for a hung service, not a pace: a test states what must come true, and this
// waits for it. Calling thread only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vex::testing {

// Whether `cond` held within `limit`, asked every 50 ms.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace vex::testing
