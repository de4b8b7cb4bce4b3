/*
 * Converts between SystemTime and RFC 3339 text, leaving the calendar arithmetic to std::chrono.
 * Writing splits a time into its UTC day and the rest of that day. Parsing moves one position
 * through the text from field to field and gives up at the first mismatch; once the whole text is
 * consumed, it checks the date and time of day, applies the offset and tests the range.
 */
#include "core/util/time_text.h"

#include <cstdio>

namespace morvane::util {
namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at s[pos], advancing pos.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // On failure pos is left where it was; it moves only after all n digits have been read.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, not duration_cast, keeps `rest` non-negative before 1970. One nanosecond before the
  // epoch gives day -1 and prints 1969-12-31T23:59:59.999999999Z; truncation would give day 0 and
  // a negative rest.
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days{day}};
  auto rest = ns - day;  // in [0, 1 day)
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  const long long nanos = rest.count();

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000", and ".005"
    // once the zeros are trimmed.
    n = std::snprintf(buf, sizeof buf, "%09lld", nanos);
    std::string frac(buf, static_cast<std::size_t>(n));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  const auto y = read_digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  const auto mo = read_digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  const auto d = read_digits(s, pos, 2);
  if (!d) return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  const auto h = read_digits(s, pos, 2);
  if (!h || !expect(s, pos, ':')) return std::nullopt;
  const auto mi = read_digits(s, pos, 2);
  if (!mi || !expect(s, pos, ':')) return std::nullopt;
  const auto sec = read_digits(s, pos, 2);
  if (!sec) return std::nullopt;

  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits past nanoseconds are accepted and dropped.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" leaves nanos at 25, and seven more factors
    // of ten make 250000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  long long offset_seconds = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    const auto oh = read_digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    const auto om = read_digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00:00+02:00
    // gives 7200 and ends as 10:00:00 UTC.
    offset_seconds = (*oh * 3600LL + *om * 60LL) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Must come before the sys_days conversion, which would carry an impossible day into the next
  // month: 2023-02-30 would become 2 March.
  if (!ymd.ok()) return std::nullopt;
  // A leap second (:60) counts as the first second of the next minute.
  if (*h > 23 || *mi > 59 || *sec > 60) return std::nullopt;

  // Plain addition lets second 60 carry over, through midnight too: 23:59:60 becomes 00:00:00 of
  // the next day.
  const auto local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*sec};
  const auto utc = local - seconds{offset_seconds};
  // SystemTime counts nanoseconds in 64 bits (years 1677-2262).
  constexpr auto limit = duration_cast<seconds>(SystemTime::duration::max()) - seconds{1};
  // Compared in whole seconds, before the cast to SystemTime's finer unit could overflow. The
  // second held back in `limit` leaves room for adding the fraction.
  if (utc.time_since_epoch() > limit || utc.time_since_epoch() < -limit) return std::nullopt;
  return time_point_cast<SystemTime::duration>(utc) + duration_cast<SystemTime::duration>(nanoseconds{nanos});
}

std::uint64_t unix_seconds_now() {
  const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace morvane::util
