// The SentencePiece precompiled character map: a double-array trie of
// source strings whose values point into a blob of NUL-terminated
// replacement strings. Immutable after loading; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::embed::tokenizer {

class PrecompiledCharsmap {
 public:
  // `blob`: trie size in bytes (u32, little-endian), the trie units, the
  // replacement strings. Throws morvane::Error when the blob is malformed.
  explicit PrecompiledCharsmap(std::string_view blob);

  // Applies the map as the reference does: each grapheme shorter than six
  // bytes is replaced whole when some prefix of it is a key (the shortest
  // such prefix decides); otherwise each character is replaced when it is a
  // key, or kept.
  // Throws morvane::Error when the result would pass `limit` bytes.
  std::string normalize(std::string_view text, std::size_t limit) const;

 private:
  // The replacement of the shortest key that is a prefix of `key`.
  std::optional<std::string_view> transform(std::string_view key) const;

  std::vector<uint32_t> units_;
  std::string normalized_;
};

}  // namespace morvane::embed::tokenizer
