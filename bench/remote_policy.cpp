// Per-request policy costs: the token decision (constant-time comparison
// against every stored token of the presented length) and the rate-limit
// charge (hash, one map lookup under a lock, a few float operations).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "remote/auth.h"
#include "remote/ratelimit.h"

namespace {

using morvane::remote::auth::AuthConfig;

// One global token and one token per repository, all 34 bytes long, so
// every stored token is compared byte by byte with a presented one.
AuthConfig config_with(int repos) {
  AuthConfig c;
  c.global = {"g-0123456789abcdef0123456789abcdef"};
  for (int i = 0; i < repos; ++i) {
    char token[40];
    std::snprintf(token, sizeof token, "r-%032d", i);
    c.per_repo["repo-" + std::to_string(i)] = {token};
  }
  return c;
}

void BM_CheckGlobal(benchmark::State& state) {
  const AuthConfig c = config_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::remote::auth::check(c, "repo-1", "g-0123456789abcdef0123456789abcdef"));
  }
}
BENCHMARK(BM_CheckGlobal)->Arg(10)->Arg(1000);

// The slowest road: a token no list holds is compared with everything.
void BM_CheckUnknown(benchmark::State& state) {
  const AuthConfig c = config_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::remote::auth::check(c, "repo-1", "r-0123456789abcdef0123456789abcdef"));
  }
}
BENCHMARK(BM_CheckUnknown)->Arg(10)->Arg(1000);

void BM_RateLimitAllow(benchmark::State& state) {
  morvane::remote::ratelimit::RateLimiter limiter(1u << 30);
  for (auto _ : state) benchmark::DoNotOptimize(limiter.allow("g-0123456789abcdef0123456789abcdef"));
}
BENCHMARK(BM_RateLimitAllow)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
