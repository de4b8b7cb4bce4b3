/*
 * Raises the soft descriptor limit as far as the system allows, and separately divides a given
 * limit between a reserve and client connections, with arithmetic that saturates instead of
 * wrapping.
 */
#include "remote/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "core/util/fs.h"
#include "core/util/numbers.h"
#include "core/util/text.h"

namespace morvane::remote {

namespace {
// The kernel's ceiling for RLIMIT_NOFILE when the hard limit is unlimited.
constexpr const char* NR_OPEN_FILE = "/proc/sys/fs/nr_open";
}  // namespace

std::uint64_t raise_descriptor_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    target = 1024 * 1024;
    // An unreadable, unparsable or zero value leaves the 1048576 fallback in place.
    if (auto text = util::read_file_nofollow(NR_OPEN_FILE, 64)) {
      if (auto n = util::parse_u64(util::trim(*text)); n && *n > 0) target = static_cast<rlim_t>(*n);
    }
  }
  // Never lowers the limit; an unlimited soft limit is reported as the finite target, so callers
  // get a number they can divide up.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) {
    return lim.rlim_cur == RLIM_INFINITY ? static_cast<std::uint64_t>(target) : lim.rlim_cur;
  }
  struct rlimit raised = lim;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return lim.rlim_cur;
  return target;
}

std::size_t connection_cap(std::uint64_t descriptor_limit, std::size_t blocking_threads) {
  // Dividing first detects overflow; a wrapped product would yield a tiny reserve.
  const std::uint64_t per_threads =
      blocking_threads > std::numeric_limits<std::uint64_t>::max() / DESCRIPTORS_PER_BLOCKING_THREAD
          ? std::numeric_limits<std::uint64_t>::max()
          : DESCRIPTORS_PER_BLOCKING_THREAD * blocking_threads;
  const std::uint64_t wanted = per_threads > std::numeric_limits<std::uint64_t>::max() - FIXED_DESCRIPTOR_RESERVE
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : FIXED_DESCRIPTOR_RESERVE + per_threads;
  // With limit 1024, 16 threads want 64 + 128 = 192, leaving 832; 64 threads want 576, but half
  // the limit caps the reserve at 512.
  const std::uint64_t reserve = std::min(wanted, descriptor_limit / 2);
  const std::uint64_t cap = descriptor_limit - reserve;
  return static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max())));
}

}  // namespace morvane::remote
