/*
 * Makes notifiers and semaphores under TRACE spans that end with the construction.
 */
#include "sync/sync.h"

namespace vex::sync {

std::shared_ptr<Notify> notify() {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "make notifier");
  std::shared_ptr<Notify> n;
  {
    auto entered = span.enter();
    n = std::make_shared<Notify>();
  }
  return n;
}

Semaphore semaphore(std::size_t permits, std::source_location loc) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "make semaphore");
  auto entered = span.enter();
  // Passes `loc` on, so location() reports the caller's line, not this one.
  return Semaphore(permits, loc);
}

}  // namespace vex::sync
