// glisk fatal stop: a broken internal invariant ends the process with a fixed
// message (written to stderr), never an error value and never an exception, so
// nothing half-installed can be observed afterwards.
//
//   GLISK_FATAL("pid {} was double-freed", pid);
//   GLISK_ASSERT(old == nullptr, "assertion failed: old.is_null()");
#pragma once

#include <string_view>

#include "core/fmt.h"

namespace glisk {

[[noreturn]] void fatal(std::string_view message);

}  // namespace glisk

#define GLISK_FATAL(...) ::glisk::fatal(::glisk::format(__VA_ARGS__))
#define GLISK_ASSERT(cond, ...)               \
  do {                                        \
    if (!(cond)) [[unlikely]] {               \
      GLISK_FATAL(__VA_ARGS__);               \
    }                                         \
  } while (0)
