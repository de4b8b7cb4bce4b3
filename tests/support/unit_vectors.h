// Deterministic vectors for fake embedders.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

namespace morvane::testing {

// A pseudo-random unit vector, the same for the same seed and dimension. Two
// vectors of different seeds have a cosine near 0 in a few hundred
// dimensions.
inline std::vector<float> random_unit_vector(std::size_t dim, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(dim);
  float norm = 0.0f;
  for (float& x : v) {
    x = dist(gen);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

// The unit vector a fake embedder answers for a text it has no table entry
// for: seeded by the text's hash.
inline std::vector<float> text_unit_vector(std::string_view text, std::size_t dim) {
  return random_unit_vector(dim, static_cast<std::uint32_t>(std::hash<std::string_view>{}(text)));
}

}  // namespace morvane::testing
