// The synchronisation primitives park their waiters with the same queue the generator
// streams use.
#pragma once

#include "rivlet/detail/wait_queue.h"

namespace vex::sync::detail {
using rivlet::detail::park;
using rivlet::detail::wake;
using rivlet::detail::wake_all;
using rivlet::detail::WaitHandler;
using rivlet::detail::WaitQueue;
}  // namespace vex::sync::detail
