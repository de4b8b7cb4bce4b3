/*
 * Sets two glibc malloc options for the whole process through mallopt, each only when its
 * environment variable is absent.
 */
#include "remote/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace morvane::remote {

namespace {
constexpr int TRIM_THRESHOLD_BYTES = 16 * 1024 * 1024;
}

// The standard lets hardware_concurrency() return 0 when the count is unknown; max turns that into
// 1.
std::size_t allocator_arenas() { return std::max(1u, std::thread::hardware_concurrency()); }

void tune_allocator() {
  // A variable set to an empty string still counts as set, because only a null pointer leads to
  // mallopt.
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, static_cast<int>(allocator_arenas()));
}

}  // namespace morvane::remote
