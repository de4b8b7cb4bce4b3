/*
 * Checks 128-bit ids and their 26-character text form, then the typed ids and event records built
 * on them. Ids come from known parts or from new_id, are turned into text and parsed back, and
 * fresh ones are held against the system clock. The time fills the leading characters, so ids from
 * later milliseconds sort later both as values and as text.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/event.h"

namespace morvane::core {
namespace {

bool has_ulid_shape(const std::string& s) {
  if (s.size() != 26) return false;
  // 26 characters of 5 bits make 130 bits, two more than the id has, so the first character
  // carries only 3 bits and ends at 7.
  if (s[0] < '0' || s[0] > '7') return false;
  for (char c : s) {
    if (ULID_ALPHABET.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Cut down to whole milliseconds, the unit of Ulid::millis(), so the two can be compared directly.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Ulid, FreshIdsHaveTheShapeAndCurrentTime) {
  // Reading the clock on both sides brackets the id's time without assuming how long new_id takes.
  // This relies on the clock not being set back in between.
  std::uint64_t before = now_ms();
  Ulid id = new_id();
  std::uint64_t after = now_ms();
  std::string text = id.to_string();
  EXPECT_TRUE(has_ulid_shape(text)) << text;
  EXPECT_GE(id.millis(), before);
  EXPECT_LE(id.millis(), after);
  EXPECT_FALSE(id.is_nil());
}

TEST(Ulid, TextEncodingMatchesKnownValues) {
  struct Case {
    std::uint64_t millis;
    std::uint16_t rh;
    std::uint64_t rl;
    const char* text;
  };
  // Each character is one base-32 digit: 31 is the last digit, Z, and 32 carries into the next
  // place as 10.
  const Case cases[] = {
      {0, 0, 0, "00000000000000000000000000"},
      {0, 0, 1, "00000000000000000000000001"},
      {0, 0, 31, "0000000000000000000000000Z"},
      {0, 0, 32, "00000000000000000000000010"},
      // All 128 bits set: the first character carries only 3 bits.
      {0xFFFFFFFFFFFFull, 0xFFFF, ~0ull, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // 1469918176385 ms is the time part "01ARYZ6S41" of the canonical example.
      {1469918176385ull, 0, 0, "01ARYZ6S410000000000000000"},
  };
  for (const Case& c : cases) {
    Ulid id = Ulid::from_parts(c.millis, c.rh, c.rl);
    EXPECT_EQ(id.to_string(), c.text);
    auto back = Ulid::parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, id);
  }
}

TEST(Ulid, TimePartKeepsOnlyLow48Bits) {
  // Bit 48 lies just above the time field and is dropped, which leaves 5.
  Ulid id = Ulid::from_parts((std::uint64_t{1} << 48) + 5, 0, 0);
  EXPECT_EQ(id.millis(), 5u);
}

TEST(Ulid, ParseRejectsMalformedText) {
  const char* bad[] = {
      "",
      "0000000000000000000000000",    // 25 characters
      "000000000000000000000000000",  // 27 characters
      "8ZZZZZZZZZZZZZZZZZZZZZZZZZ",   // more than 128 bits
      "0000000000000000000000000I",   // I, L, O, U are not in the alphabet
      "0000000000000000000000000U",
      "000000000000000000000000 0",
  };
  for (const char* text : bad) EXPECT_FALSE(Ulid::parse(text).has_value()) << text;
  // Lower-case letters are the same digits.
  EXPECT_EQ(Ulid::parse("01aryz6s410000000000000000"), Ulid::parse("01ARYZ6S410000000000000000"));
}

TEST(Ulid, IdsOfTheSameMillisecondShareTheTimePrefix) {
  // Retry until two ids land in one millisecond (nearly always the first try).
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Ulid a = new_id();
    Ulid b = new_id();
    // The two calls may straddle a millisecond boundary; such a pair proves nothing here and is
    // tried again.
    if (a.millis() != b.millis()) continue;
    // Ten characters hold 50 bits, enough for the 48-bit time. The ids must then differ in the
    // other 16 characters, and no order between them is expected.
    EXPECT_EQ(a.to_string().substr(0, 10), b.to_string().substr(0, 10));
    EXPECT_NE(a, b);
    return;
  }
  FAIL() << "never made two ids within one millisecond";
}

TEST(Ulid, LaterMillisecondsSortLaterAsText) {
  Ulid a = new_id();
  // Sleeps longer than one millisecond so that the two time parts differ; within one millisecond
  // the order is not checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Ulid b = new_id();
  EXPECT_LT(a, b);
  EXPECT_LT(a.to_string(), b.to_string());
}

TEST(Ulid, ManyIdsFromSeveralThreadsAreDistinct) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 5000;
  // Sized before the threads start, so the outer vector never moves, and each thread appends only
  // to its own inner vector. No lock is needed.
  std::vector<std::vector<std::string>> made(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < PER_THREAD; ++i) made[t].push_back(new_id().to_string());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  // The set drops duplicates, so any repeated id would leave fewer than 4 * 5000 = 20000 entries.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

TEST(TypedId, NilPrintsAsZerosAndSortsFirst) {
  RunId nil = RunId::nil();
  EXPECT_EQ(nil.to_string(), std::string(26, '0'));
  EXPECT_TRUE(nil.is_nil());
  // Default construction makes a new id, not a nil one; nil has to be asked for by name.
  RunId fresh;
  EXPECT_FALSE(fresh.is_nil());
  EXPECT_LT(nil, fresh);
  EXPECT_LT(nil.to_string(), fresh.to_string());
  std::ostringstream os;
  os << nil;
  EXPECT_EQ(os.str(), std::string(26, '0'));
}

TEST(TypedId, DefaultValueIsAFreshIdEachTime) {
  RunId a;
  RunId b;
  EventId c = EventId::generate();
  EXPECT_NE(a, b);
  EXPECT_TRUE(has_ulid_shape(a.to_string()));
  EXPECT_TRUE(has_ulid_shape(c.to_string()));
  auto parsed = RunId::parse(a.to_string());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, a);
}

TEST(Event, MakeFillsTheRecord) {
  RunId run;
  // The clock is read before and after because make takes the timestamp itself.
  auto before = std::chrono::system_clock::now();
  Event e = Event::make(run, "run.started", nlohmann::json{{"task", "memory accept"}});
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(e.schema_version, 1u);
  EXPECT_EQ(e.run_id, run);
  EXPECT_NE(e.event_id.to_string(), e.run_id.to_string());
  EXPECT_EQ(e.kind, "run.started");
  EXPECT_EQ(e.payload["task"], "memory accept");
  EXPECT_GE(e.ts, before);
  EXPECT_LE(e.ts, after);

  // A nil run id is kept as given and not replaced by a fresh one, while the event still gets an
  // id of its own.
  Event outside = Event::make(RunId::nil(), "memory.cited", nlohmann::json::object());
  EXPECT_TRUE(outside.run_id.is_nil());
  EXPECT_FALSE(outside.event_id.is_nil());
  EXPECT_NE(outside.event_id.ulid(), e.event_id.ulid());
}

}  // namespace
}  // namespace morvane::core
