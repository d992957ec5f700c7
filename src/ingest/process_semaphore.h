// The process-wide processing semaphore: max(n - 1, 1) permits for the n processors the
// process may use (1 when that is unknown). Ingests hold a permit through their processing
// phase and variant generation takes its permits from the same semaphore, so together they
// never run more media-tool work at once than that.
#pragma once

#include <cstddef>
#include <optional>

#include "sync/semaphore.h"

namespace vex::ingest {

// The permit count for `processors` available processors.
std::size_t process_permits(std::optional<std::size_t> processors) noexcept;

// Built on the first call (thread-safe); every later call returns the same semaphore.
const sync::Semaphore& process_semaphore();

}  // namespace vex::ingest
