#include "vostel/runtime/malloc_policy.hpp"

#include <malloc.h>

namespace vostel::rt {

void set_malloc_policy() {
  // Setting the threshold also turns glibc's dynamic adjustment of it (and of the trim
  // threshold) off.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block_bytes));
}

}  // namespace vostel::rt
