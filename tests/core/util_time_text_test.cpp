/*
 * Holds format_rfc3339 and parse_rfc3339 to fixed second and nanosecond counts, each against its
 * own table. A round trip then joins the two, and a last test brackets the current time's text
 * between two clock reads. Because the tables spell out both sides as literals, a mistake shared
 * by formatter and parser shows up there, though the round trip alone would miss it.
 */
#include "core/util/time_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::util {
namespace {

using namespace std::chrono;

// Nanoseconds are added to the seconds, so before 1970 they move the time towards the epoch:
// at(-1, 500000000) is half a second before it, 1969-12-31T23:59:59.5Z.
SystemTime at(long long unix_seconds, long long nanos = 0) {
  // The explicit cast lets this compile where the clock's tick is coarser than a nanosecond; the
  // one-nanosecond rows still need a clock that keeps single nanoseconds.
  return SystemTime(duration_cast<SystemTime::duration>(seconds{unix_seconds} + nanoseconds{nanos}));
}

TEST(UtilTimeText, FormatTable) {
  struct Case {
    long long secs;
    long long nanos;
    const char* expected;
  };
  // A fraction loses its trailing zeros, and a zero fraction its dot: 120 ns is .00000012,
  // 500000000 ns is .5.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1767323045, 0, "2026-01-02T03:04:05Z"},
      {1767323045, 123456000, "2026-01-02T03:04:05.123456Z"},
      {1767323045, 500000000, "2026-01-02T03:04:05.5Z"},
      {1767323045, 1, "2026-01-02T03:04:05.000000001Z"},
      {1767323045, 120, "2026-01-02T03:04:05.00000012Z"},
      {1767323045, 999999999, "2026-01-02T03:04:05.999999999Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {4102444799, 0, "2099-12-31T23:59:59Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(c.secs, c.nanos)), c.expected) << c.expected;
}

TEST(UtilTimeText, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    long long secs;
    long long nanos;
  };
  // An offset is subtracted to reach UTC: 05:04:05+02:00 becomes 03:04:05, and 22:34:05-04:30
  // passes midnight to 03:04:05 the next day. Second 60 rolls over, so the 2016 row equals
  // 2017-01-01T00:00:00Z. A tenth fraction digit is cut, not rounded.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2026-01-02T03:04:05Z", true, 1767323045, 0},
      {"2026-01-02t03:04:05z", true, 1767323045, 0},
      {"2026-01-02 03:04:05Z", true, 1767323045, 0},
      {"2026-01-02T03:04:05.5Z", true, 1767323045, 500000000},
      {"2026-01-02T03:04:05.123456Z", true, 1767323045, 123456000},
      {"2026-01-02T03:04:05.000000001Z", true, 1767323045, 1},
      {"2026-01-02T03:04:05.1234567899Z", true, 1767323045, 123456789},
      {"2026-01-02T05:04:05+02:00", true, 1767323045, 0},
      {"2026-01-01T22:34:05-04:30", true, 1767323045, 0},
      {"2026-01-02T03:04:05.25+00:00", true, 1767323045, 250000000},
      {"2026-01-02T03:04:05-00:00", true, 1767323045, 0},
      {"2000-02-29T00:00:00Z", true, 951782400, 0},
      {"2016-12-31T23:59:60Z", true, 1483228800, 0},
      {"1969-12-31T23:59:59Z", true, -1, 0},
      {"", false, 0, 0},
      {"2026-01-02", false, 0, 0},
      {"2026-01-02T03:04:05", false, 0, 0},
      {"2026-01-02T03:04Z", false, 0, 0},
      {"2026-01-02T03:04:05.Z", false, 0, 0},
      {"2026-01-02T03:04:05ZZ", false, 0, 0},
      {"2026-01-02T03:04:05Z ", false, 0, 0},
      {" 2026-01-02T03:04:05Z", false, 0, 0},
      {"2026-1-02T03:04:05Z", false, 0, 0},
      {"2026-13-02T03:04:05Z", false, 0, 0},
      {"2026-00-02T03:04:05Z", false, 0, 0},
      {"2026-02-30T03:04:05Z", false, 0, 0},
      {"2025-02-29T03:04:05Z", false, 0, 0},
      {"2026-01-00T03:04:05Z", false, 0, 0},
      {"2026-01-02T24:00:00Z", false, 0, 0},
      {"2026-01-02T03:60:00Z", false, 0, 0},
      {"2026-01-02T03:04:61Z", false, 0, 0},
      {"2026-01-02T03:04:05+0200", false, 0, 0},
      {"2026-01-02T03:04:05+24:00", false, 0, 0},
      {"2026-01-02T03:04:05+02:60", false, 0, 0},
      {"2026-01-02X03:04:05Z", false, 0, 0},
      {"2026-01-02T03:04:05UTC", false, 0, 0},
      {"9999-12-31T23:59:59Z", false, 0, 0},  // beyond SystemTime's range
      {"0001-01-01T00:00:00Z", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // The zeros in rejected rows are not compared, and testing t avoids dereferencing an empty
    // optional after the non-fatal check above.
    if (c.ok && t) {
      EXPECT_EQ(*t, at(c.secs, c.nanos)) << c.text;
    }
  }
}

TEST(UtilTimeText, RoundTrip) {
  const std::vector<SystemTime> times = {at(0), at(1767323045, 123456789), at(1767323045, 100), at(-86401, 7)};
  // An empty optional never equals a time, so a failed parse fails here too.
  for (auto t : times) EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
}

TEST(UtilTimeText, Now) {
  const auto before = unix_seconds_now();
  const auto text = now_rfc3339();
  const auto parsed = parse_rfc3339(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  const auto secs = duration_cast<seconds>(parsed->time_since_epoch()).count();
  // The text is made after the first clock read, so its seconds should not be below `before`; the
  // added 1 leaves a second of slack.
  EXPECT_GE(static_cast<std::uint64_t>(secs) + 1, before);
  EXPECT_LE(static_cast<std::uint64_t>(secs), unix_seconds_now());
  EXPECT_EQ(text.back(), 'Z');
}

}  // namespace
}  // namespace morvane::util
