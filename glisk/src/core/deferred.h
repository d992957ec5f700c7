// glisk epoch-deferred work items: the raise of the log's atomic header lsn and the
// release of a retired shared object (an IO buffer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/epoch.h"
#include "core/types.h"

namespace glisk {

// Raises `cell` to `lsn` (never lowers it) once no thread pinned now is left.
void defer_bump_lsn(const Guard& guard, Lsn lsn, std::shared_ptr<std::atomic<Lsn>> cell);

// Releases one reference of `obj` once no thread pinned now can still use it.
template <class T>
void defer_drop(const Guard& guard, std::shared_ptr<T> obj) {
  guard.defer([o = std::move(obj)]() mutable { o.reset(); });
}

}  // namespace glisk
