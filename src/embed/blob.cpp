/*
 * Turns float vectors into stored bytes and back by shifting each component's bit pattern one byte
 * at a time, so the result does not depend on the host's byte order; the other functions scan or
 * compare vectors already in memory.
 */
#include "embed/blob.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/util/error.h"

namespace morvane::embed {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::vector<unsigned char> encode_embedding(std::span<const float> vector) {
  std::vector<unsigned char> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    // Lowest byte first: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> decode_embedding(std::span<const unsigned char> blob, std::optional<std::size_t> expected_dim) {
  if (blob.size() % 4 != 0) {
    throw morvane::Error("embedding blob length " + std::to_string(blob.size()) + " not a multiple of 4");
  }
  std::size_t n = blob.size() / 4;
  if (expected_dim && *expected_dim != n) {
    throw morvane::Error("embedding blob dim " + std::to_string(n) + " does not match expected " +
                         std::to_string(*expected_dim));
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits = 0;
    // Each byte is widened before the shift, since 0x80 or more moved up 24 places would not fit a
    // signed int.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::optional<std::size_t> first_non_finite(std::span<const float> vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) return i;
  }
  return std::nullopt;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f;
  float sa = 0.0f;
  float sb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  if (sa == 0.0f || sb == 0.0f) return 0.0f;
  // Separate roots, because the product of two large sums could overflow a float. For (3,4) and
  // (4,3) this gives 24 / (5 * 5) = 0.96.
  return dot / (std::sqrt(sb) * std::sqrt(sa));
}

}  // namespace morvane::embed
