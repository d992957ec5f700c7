/*
 * Replaces the program's global operator new and delete with malloc and free, so that a threshold
 * kept per thread can turn a large request into std::bad_alloc.
 */
#include "support/allocation_limit.h"

#include <cstdlib>
#include <new>

namespace glisk::testing {
namespace {
thread_local std::size_t limit = 0;
}
void limit_allocations(std::size_t from_bytes) { limit = from_bytes; }
}  // namespace glisk::testing

#ifndef GLISK_TEST_NO_ALLOCATION_LIMIT
void* operator new(std::size_t n) {
  if (glisk::testing::limit && n >= glisk::testing::limit) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion here.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
