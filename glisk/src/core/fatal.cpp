/*
 * `fatal` passes an explicit length because a string_view need not be zero-terminated, then
 * flushes before aborting.
 */
#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace glisk {

void fatal(std::string_view message) {
  std::fprintf(stderr, "glisk fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void fail(std::string_view text) { throw InternalFailure(std::string(text)); }

}  // namespace glisk
