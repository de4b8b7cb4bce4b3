#include "remote/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace morvane::remote {

namespace {
constexpr int TRIM_THRESHOLD_BYTES = 16 * 1024 * 1024;
}

void tune_allocator() {
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr) return;
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
}

}  // namespace morvane::remote
