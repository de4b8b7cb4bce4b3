// Random text for names that must not collide with another writer's
// (temporary files beside the one they replace).
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace morvane::util {

// `n` random lower-case hexadecimal digits. Not for secrets: the generator
// is seeded once per thread from std::random_device. Thread-safe.
inline std::string random_hex(std::size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out += DIGITS[rng() & 15];
  return out;
}

}  // namespace morvane::util
