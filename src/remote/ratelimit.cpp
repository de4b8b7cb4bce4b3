/*
 * Decides whether a token's request may proceed by refilling and charging its bucket under one
 * lock. allow() hashes the token with token_key() before taking the lock, then finds or creates
 * the bucket under that key. It adds what the elapsed time has earned, up to the capacity, and
 * takes one request's worth if that much is there.
 */
#include "remote/ratelimit.h"

#include <algorithm>
#include <cstring>

namespace morvane::remote::ratelimit {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;  // keys are zero
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {  // one compression round (SipHash-1-3)
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t token_key(std::string_view token) {
  // The message is the token's bytes followed by one 0xFF byte (a byte that
  // never occurs in UTF-8), i.e. SipHash-1-3 of that stream with zero keys.
  const std::size_t len = token.size() + 1;
  SipState s;
  std::size_t i = 0;
  auto byte_at = [&](std::size_t k) -> std::uint8_t {
    return k < token.size() ? static_cast<std::uint8_t>(token[k]) : 0xFF;
  };
  // Whole 8-byte blocks, low byte first. The added 0xFF counts: a 7-byte token gives len 8, so one
  // block here and a final block holding only the length.
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(byte_at(i + k)) << (8 * k);
    s.compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xFF) << 56;
  for (std::size_t k = 0; i + k < len; ++k) last |= static_cast<std::uint64_t>(byte_at(i + k)) << (8 * k);
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

RateLimiter::RateLimiter(std::uint32_t per_minute, NowFn now) : per_minute_(per_minute), now_(std::move(now)) {}

bool RateLimiter::allow(std::string_view token) {
  const Clock::time_point now = now_();
  // Returns before a bucket is made, so the map stays empty when limiting is off.
  if (per_minute_ == 0) return true;
  const std::uint64_t key = token_key(token);

  std::lock_guard<std::mutex> guard(mutex_);
  const double rate = static_cast<double>(per_minute_) / 60.0;
  const double capacity = static_cast<double>(per_minute_);
  // try_emplace leaves an existing bucket as it is; a new one starts full.
  Bucket& b = buckets_.try_emplace(key, Bucket{capacity, now}).first->second;
  double elapsed = 0.0;
  if (b.last < now) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
    elapsed = static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
  }
  // At per_minute 30 the rate is 0.5 a second: a bucket emptied to 0 holds 0.5 after one second
  // and refuses, then 1.0 after two and admits.
  b.tokens = std::min(b.tokens + rate * elapsed, capacity);
  b.last = now;
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  return false;
}

std::size_t RateLimiter::bucket_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return buckets_.size();
}

}  // namespace morvane::remote::ratelimit
