// RFC 3339 time text as the system writes and reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::util {

using SystemTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC; the fraction is the nanoseconds
// with trailing zeros removed, left out entirely when zero.
std::string format_rfc3339(SystemTime t);

// format_rfc3339 of the current time.
std::string now_rfc3339();

// Lenient parse: accepts offsets (+hh:mm / -hh:mm / Z), fractions of any
// length (digits past nanoseconds are dropped), lower-case 't' / 'z' and a
// space for the 'T'. A leap second (:60) is the next minute's first second.
// nullopt when invalid (including impossible dates like 02-30, and times
// outside SystemTime's range, about years 1678-2261).
// All functions are thread-safe.
std::optional<SystemTime> parse_rfc3339(std::string_view s);

// Seconds since the Unix epoch, now.
std::uint64_t unix_seconds_now();

}  // namespace morvane::util
