/*
 * Drives the rate limiter with a hand-moved clock, so refill times are exact and no test sleeps.
 * Each test passes the clock's function to a limiter, spends the starting allowance, moves the
 * time and checks which calls pass. Together they fix the bucket rules: a full bucket at the
 * start, steady refill, a cap at the per-minute figure and a separate bucket for each token. The
 * last test pins the hash that turns a token into a key.
 */
#include "remote/ratelimit.h"

#include <gtest/gtest.h>

#include <memory>

namespace morvane::remote::ratelimit {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // The time sits behind a shared pointer, so functions already handed to a limiter see later
  // moves. Starting 1000 hours after the epoch leaves room to step back.
  std::shared_ptr<RateLimiter::Clock::time_point> now =
      std::make_shared<RateLimiter::Clock::time_point>(RateLimiter::Clock::time_point{} + 1000h);
  RateLimiter::NowFn fn() const {
    return [t = now] { return *t; };
  }
  void advance(std::chrono::nanoseconds d) { *now += d; }
};

// Makes all the calls even after a refusal, and returns how many were allowed.
int allowed_of(RateLimiter& limiter, std::string_view token, int calls) {
  int n = 0;
  for (int i = 0; i < calls; ++i) n += limiter.allow(token) ? 1 : 0;
  return n;
}

TEST(RateLimiter, ZeroPerMinuteNeverLimitsAndKeepsNoBuckets) {
  FakeClock clock;
  RateLimiter limiter(0, clock.fn());
  EXPECT_EQ(allowed_of(limiter, "t", 10000), 10000);
  EXPECT_EQ(limiter.bucket_count(), 0u);
}

TEST(RateLimiter, SixtyPerMinute) {
  FakeClock clock;
  RateLimiter limiter(60, clock.fn());
  EXPECT_EQ(allowed_of(limiter, "t", 60), 60);
  EXPECT_FALSE(limiter.allow("t"));  // the 61st
  // At 60 per minute one call is earned each second, so 999 ms is just short of one.
  clock.advance(999ms);
  EXPECT_FALSE(limiter.allow("t"));
  clock.advance(1ms);                // one second after the refusal started refilling
  EXPECT_TRUE(limiter.allow("t"));
  EXPECT_FALSE(limiter.allow("t"));
}

TEST(RateLimiter, RefusedCallsKeepTheRefill) {
  FakeClock clock;
  RateLimiter limiter(60, clock.fn());
  // The 61st call is refused and leaves the bucket empty.
  EXPECT_EQ(allowed_of(limiter, "t", 61), 60);
  std::string pattern;
  for (int i = 0; i < 8; ++i) {
    // Each step earns half a call: 0.5 is refused, 1.0 is allowed and spent, and so on. If a
    // refusal threw away the half, every answer would be 'n'.
    clock.advance(500ms);
    pattern += limiter.allow("t") ? 'y' : 'n';
  }
  EXPECT_EQ(pattern, "nynynyny");
}

TEST(RateLimiter, OnePerMinute) {
  FakeClock clock;
  RateLimiter limiter(1, clock.fn());
  EXPECT_TRUE(limiter.allow("t"));
  clock.advance(59s);
  EXPECT_FALSE(limiter.allow("t"));
  clock.advance(1s);
  EXPECT_TRUE(limiter.allow("t"));
}

TEST(RateLimiter, IdleBucketRefillsToCapacityOnly) {
  FakeClock clock;
  RateLimiter limiter(5, clock.fn());
  EXPECT_EQ(allowed_of(limiter, "t", 5), 5);
  // A day at 5 per minute would earn 7200 calls, but the bucket holds no more than 5.
  clock.advance(24h);
  EXPECT_EQ(allowed_of(limiter, "t", 10), 5);
}

TEST(RateLimiter, TokensHaveIndependentBuckets) {
  FakeClock clock;
  RateLimiter limiter(3, clock.fn());
  EXPECT_EQ(allowed_of(limiter, "a", 5), 3);
  EXPECT_EQ(allowed_of(limiter, "b", 5), 3);
  EXPECT_EQ(limiter.bucket_count(), 2u);
}

TEST(RateLimiter, ClockGoingBackwardsAddsNothing) {
  FakeClock clock;
  RateLimiter limiter(2, clock.fn());
  EXPECT_EQ(allowed_of(limiter, "t", 2), 2);
  clock.advance(-10s);
  EXPECT_FALSE(limiter.allow("t"));
}

TEST(RateLimiter, TokenKeyIsSipHash13OfTheBytesAndFF) {
  // Reference values: SipHash-1-3 with zero keys (CPython's bytes hash with
  // PYTHONHASHSEED=0 computes the same function).
  EXPECT_EQ(token_key(""), 3476900567878811119ull);           // message 0xFF
  EXPECT_EQ(token_key("abc"), 17224545590736200989ull);       // "abc" 0xFF
  // The 23 bytes plus 0xFF make 24, exactly three 8-byte blocks.
  EXPECT_EQ(token_key("secret-token-1234567890"), 2145927128327879556ull);  // spans blocks
  EXPECT_NE(token_key("a"), token_key("b"));
}

}  // namespace
}  // namespace morvane::remote::ratelimit
