/*
 * Derives the permit count once, at the first call: 8 processors give 7 permits.
 */
#include "ingest/process_semaphore.h"

#include "sync/runtime.h"
#include "sync/sync.h"

namespace vex::ingest {

std::size_t process_permits(std::optional<std::size_t> processors) noexcept {
  // Zero must not reach the subtraction, which would wrap.
  if (!processors || *processors <= 1) return 1;
  return *processors - 1;
}

const sync::Semaphore& process_semaphore() {
  static const sync::Semaphore semaphore = sync::semaphore(process_permits(rt::available_parallelism()));
  return semaphore;
}

}  // namespace vex::ingest
