// A test's way to make one big allocation fail as an exhausted address space would: while a
// limit is set on a thread, any single allocation of at least that many bytes made by that
// thread throws std::bad_alloc. Not available under sanitizers, which own the allocator.
#pragma once

#include <cstddef>

namespace glisk::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GLISK_TEST_NO_ALLOCATION_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GLISK_TEST_NO_ALLOCATION_LIMIT 1
#endif
#endif

// 0 lifts the limit.
void limit_allocations(std::size_t from_bytes);

}  // namespace glisk::testing
