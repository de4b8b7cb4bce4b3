// Per-token request rate limiting: a token bucket per bearer token that holds
// up to `per_minute` requests and refills continuously at per_minute / 60
// requests per second. Buckets are created full on a token's first charged
// request and kept for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace morvane::remote::ratelimit {

// SipHash-1-3 with both keys zero over the token's bytes followed by 0xFF:
// the bucket key (the token text itself is never stored).
std::uint64_t token_key(std::string_view token);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `per_minute` 0 switches limiting off. `now` is the monotonic clock; tests
  // inject a fake one.
  explicit RateLimiter(std::uint32_t per_minute, NowFn now = [] { return Clock::now(); });

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Charges one request to `token`. True when it may proceed, false when the
  // bucket holds less than one request (the road answers 429 "rate limited").
  // A refused call still refills the bucket to the current instant. Safe from
  // any thread; holds one internal lock for a lookup and a few float
  // operations, never across a wait.
  bool allow(std::string_view token);

  std::uint32_t per_minute() const { return per_minute_; }
  // Number of buckets created so far (for tests and diagnostics).
  std::size_t bucket_count() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };

  std::uint32_t per_minute_;
  NowFn now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Bucket> buckets_;
};

}  // namespace morvane::remote::ratelimit
