// The Date header of replies (IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37
// GMT"). An origin server with a clock sends it on every reply it makes.
#pragma once

#include <ctime>
#include <string>

namespace morvane::remote::http {

// The IMF-fixdate text of `t` (seconds since the epoch, UTC).
std::string imf_fixdate(std::time_t t);

// The current time as IMF-fixdate; formatted at most once per second per
// thread. Thread-safe.
const std::string& http_date_now();

}  // namespace morvane::remote::http
