// Process-wide allocator tuning for the server.
#pragma once

namespace morvane::remote {

// Keeps up to 16 MiB of freed memory at the top of each malloc arena instead
// of returning it to the kernel at once. Every request opens its brain on a
// fresh SQLite connection whose page cache is allocated and freed whole; with
// glibc's default the freed heap is trimmed after each request and faulted
// back in by the next one, which made a memory search on a 10k-memory brain
// about three times slower and serialised concurrent requests on the
// kernel's mapping lock. An operator's MALLOC_TRIM_THRESHOLD_ wins. Call
// once, before threads start.
void tune_allocator();

}  // namespace morvane::remote
