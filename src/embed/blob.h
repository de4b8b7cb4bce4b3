// The stored form of a vector (the `memories.embedding` blob) and cosine
// similarity. The blob is shared with other programs of the same family:
// n components are exactly 4*n bytes, each a little-endian IEEE-754 float,
// no header. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace morvane::embed {

// The components' little-endian bytes, concatenated in order.
std::vector<unsigned char> encode_embedding(std::span<const float> vector);

// The floats of a blob. Throws morvane::Error
//   "embedding blob length <n> not a multiple of 4"
//   "embedding blob dim <n> does not match expected <d>"  (with `expected_dim`)
std::vector<float> decode_embedding(std::span<const unsigned char> blob,
                                    std::optional<std::size_t> expected_dim = std::nullopt);

// The index of the first component that is NaN or infinite; nullopt when
// every component is finite. Such a vector is never stored or indexed: one
// NaN makes every distance to it NaN, which breaks the index's graph walk.
std::optional<std::size_t> first_non_finite(std::span<const float> vector);

// dot / (|b| * |a|) in 32-bit arithmetic, index order; 0 when the lengths
// differ, either vector is empty or either has a zero norm. Not clamped.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace morvane::embed
