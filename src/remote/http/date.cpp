/*
 * Formats times as HTTP dates with fixed English names, since strftime's would follow the locale,
 * and keeps the current second's text per thread.
 */
#include "remote/http/date.h"

#include <cstdio>

namespace morvane::remote::http {

namespace {
constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string imf_fixdate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday % 7], tm.tm_mday,
                MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The reference is to this thread's own string, which a later call on the same thread may rewrite;
// copy it to keep it.
const std::string& http_date_now() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached_at = now;
    text = imf_fixdate(now);
  }
  return text;
}

}  // namespace morvane::remote::http
