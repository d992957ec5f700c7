// glisk fatal stop: a broken invariant of the page cache or the log ends the process
// with a fixed message (written to stderr), never an error value and never an
// exception, so nothing half-installed can be observed afterwards.
//
//   GLISK_FATAL("pid {} was double-freed", pid);
//   GLISK_ASSERT(old == nullptr, "assertion failed: old.is_null()");
//
// An internal-consistency failure of the tree layer (a node that cannot take a change,
// a loop limit, a broken import) happens before anything is installed: it is thrown as
// `InternalFailure`, which abandons the operation and leaves the process running.
//
//   GLISK_FAIL("trying to merge {} into node {:?}", child, node);
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/fmt.h"

namespace glisk {

[[noreturn]] void fatal(std::string_view message);

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& what) : std::runtime_error(what) {}
};

// Throws the internal-consistency failure `text`.
[[noreturn]] void fail(std::string_view text);

}  // namespace glisk

#define GLISK_FAIL(...) ::glisk::fail(::glisk::format(__VA_ARGS__))

#define GLISK_FATAL(...) ::glisk::fatal(::glisk::format(__VA_ARGS__))
#define GLISK_ASSERT(cond, ...)               \
  do {                                        \
    if (!(cond)) [[unlikely]] {               \
      GLISK_FATAL(__VA_ARGS__);               \
    }                                         \
  } while (0)
