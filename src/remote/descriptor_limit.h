// The process's descriptor budget: raising the soft limit to the hard one at
// start-up, and how many client connections may use it. Connections are
// capped below the limit so that idle clients can never take the
// descriptors brain work needs (databases, index files, git pipes, logs).
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::remote {

// Descriptors kept out of the connection cap whatever the pool size: the
// listener, standard streams, the event loop's own descriptors, the warm-up,
// a git command with its pipes, TLS or model files being read, the
// connections closed to make room that still linger past the cap (at most
// http::EVICTIONS_LINGERING_AT_MOST) and the one newcomer that waits,
// unserved, for a place.
inline constexpr std::uint64_t FIXED_DESCRIPTOR_RESERVE = 64;
// Descriptors one blocking thread may hold at once (a brain database with its
// write-ahead log and shared memory, the per-user brain, the lock file, an
// index or configuration file).
inline constexpr std::uint64_t DESCRIPTORS_PER_BLOCKING_THREAD = 8;

// Raises the soft RLIMIT_NOFILE to the hard limit (or to the kernel's
// nr_open when the hard limit is unlimited) and returns the soft limit in
// force afterwards. When raising fails the old limit stays and is returned.
// Call before threads that open descriptors start.
std::uint64_t raise_descriptor_limit();

// The most client connections a process with `descriptor_limit` descriptors
// and a pool of `blocking_threads` should hold: the limit less a reserve for
// everything else (FIXED_DESCRIPTOR_RESERVE plus
// DESCRIPTORS_PER_BLOCKING_THREAD per thread), the reserve never more than
// half the limit; at least 1.
std::size_t connection_cap(std::uint64_t descriptor_limit, std::size_t blocking_threads);

}  // namespace morvane::remote
