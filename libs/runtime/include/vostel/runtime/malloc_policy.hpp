#pragma once
// How the process's allocator treats large buffers (pictures, decoder planes).

#include <cstddef>

namespace vostel::rt {

// Blocks of this size or more are mapped from the system for each allocation and unmapped when
// freed.
inline constexpr std::size_t large_block_bytes = std::size_t{1} << 20;

// Call first in main, before any thread starts. glibc's default raises its mmap threshold to the
// size of every large block freed (up to 32 MiB): after the first freed picture, later pictures
// came from the per-thread arenas, each thread's arena kept its own high-water mark of pictures
// and none of it went back when a session ended. A fixed threshold keeps large blocks out of the
// arenas.
void set_malloc_policy();

// Hands the memory freed in glibc's arenas back to the system (after a session, which frees tens
// of megabytes across the runtime's threads). Blocking: call it on the blocking pool. Does nothing
// under the sanitizers, whose allocator replaces glibc's: there glibc's arenas may never have been
// set up, and two first calls at once race on setting them up.
void release_free_memory();

}  // namespace vostel::rt
