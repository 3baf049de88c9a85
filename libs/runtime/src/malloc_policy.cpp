#include "vostel/runtime/malloc_policy.hpp"

#include <malloc.h>

// g++ names the sanitizers with macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOSTEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VOSTEL_SANITIZED 1
#endif
#endif

namespace vostel::rt {

void set_malloc_policy() {
  // Setting the threshold also turns glibc's dynamic adjustment of it (and of the trim
  // threshold) off.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block_bytes));
}

void release_free_memory() {
#ifndef VOSTEL_SANITIZED
  ::malloc_trim(0);
#endif
}

}  // namespace vostel::rt
