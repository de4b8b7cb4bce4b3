// Process-wide allocator tuning for the server.
#pragma once

#include <cstddef>

namespace morvane::remote {

// Keeps up to 16 MiB of freed memory at the top of each malloc arena instead
// of returning it to the kernel at once. Every request opens its brain on a
// fresh SQLite connection whose page cache is allocated and freed whole; with
// glibc's default the freed heap is trimmed after each request and faulted
// back in by the next one, which made a memory search on a 10k-memory brain
// about three times slower and serialised concurrent requests on the
// kernel's mapping lock.
//
// And allows at most as many malloc arenas as the machine has CPUs
// (allocator_arenas()). glibc gives every thread that allocates while the
// others are busy an arena of its own, up to eight per CPU, and an arena
// keeps what it grew to: after a burst of 64 requests each of the blocking
// pool's 64 threads held about a request's page cache in its own arena,
// resident for good, while malloc_trim cannot give back the top of an arena
// other than the main one. No more threads than CPUs run at once, so more
// arenas than CPUs buy little beyond that memory.
//
// An operator's MALLOC_TRIM_THRESHOLD_ and MALLOC_ARENA_MAX win. Call once,
// before threads start.
void tune_allocator();

// The arena bound tune_allocator() sets: the CPUs of the machine, at least 1.
std::size_t allocator_arenas();

}  // namespace morvane::remote
