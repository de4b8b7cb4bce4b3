/*
 * Rewrites text through a trie of source strings packed into 32-bit units. The constructor decodes
 * the units and the replacement text from one blob and checks them, and the const methods then
 * only read them. To normalize, the text is cut into graphemes; a short one is looked up whole,
 * and a long or unmatched one is looked up character by character, keeping what has no
 * replacement.
 */
#include "embed/tokenizer/precompiled.h"

#include <cstring>

#include "core/util/utf8.h"
#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/normalizer.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

namespace {

// darts-clone unit layout.
inline bool has_leaf(uint32_t unit) { return ((unit >> 8) & 1u) == 1u; }
inline uint32_t value_of(uint32_t unit) { return unit & ((1u << 31) - 1u); }
// Bit 31 stays in the label, so a unit with that bit set never equals a byte and the walk ends as
// a mismatch.
inline uint32_t label_of(uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
// Bit 9 adds a shift of 8: unit 0x400 gives offset 1, unit 0x600 gives 1 << 8 = 256.
inline uint32_t offset_of(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

uint32_t read_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

PrecompiledCharsmap::PrecompiledCharsmap(std::string_view blob) {
  if (blob.size() < 4) load_error("precompiled charsmap is too short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const uint32_t trie_size = read_u32(bytes);
  // The length check above keeps blob.size() - 4 from wrapping; this one keeps the reads below
  // inside the blob.
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4) load_error("precompiled charsmap trie size is wrong");
  units_.resize(trie_size / 4);
  for (std::size_t i = 0; i < units_.size(); ++i) units_[i] = read_u32(bytes + 4 + 4 * i);
  normalized_.assign(blob.substr(4 + trie_size));
  if (units_.empty()) load_error("precompiled charsmap trie is empty");
  // The models downstream step through the normalized text character by
  // character and rely on it being valid UTF-8.
  if (!util::is_valid_utf8(normalized_)) load_error("precompiled charsmap replacements are not valid UTF-8");
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view key) const {
  std::size_t node = 0;
  uint32_t unit = units_[0];
  node ^= offset_of(unit);
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    node ^= c;
    if (node >= units_.size()) return std::nullopt;  // malformed map: no key here
    unit = units_[node];
    if (label_of(unit) != c) return std::nullopt;
    node ^= offset_of(unit);
    if (node >= units_.size()) return std::nullopt;
    // The first leaf reached ends the walk: with keys "a" and "ab", the input "ab" gets the
    // replacement of "a".
    if (has_leaf(unit)) {
      const std::size_t index = value_of(units_[node]);
      if (index >= normalized_.size()) return std::nullopt;
      // A replacement starting inside a character would not be UTF-8.
      if ((static_cast<unsigned char>(normalized_[index]) & 0xC0) == 0x80) {
        load_error("precompiled charsmap replacement starts inside a character");
      }
      const std::size_t end = normalized_.find('\0', index);
      // An index at a NUL gives an empty view, which deletes the source text; nullopt means there
      // is no replacement. The view points into normalized_, so it must not outlive this object.
      return std::string_view(normalized_).substr(
          index, (end == std::string::npos ? normalized_.size() : end) - index);
    }
  }
  return std::nullopt;
}

std::string PrecompiledCharsmap::normalize(std::string_view text, std::size_t limit) const {
  std::string out;
  out.reserve(text.size());
  const std::vector<std::size_t> bounds = grapheme_boundaries(text);
  for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
    std::string_view grapheme = text.substr(bounds[g], bounds[g + 1] - bounds[g]);
    if (grapheme.size() < 6) {
      // A hit replaces the bytes after the matched key too: in a 3-byte grapheme whose first byte
      // is a key, the other two vanish.
      if (auto norm = transform(grapheme)) {
        out += *norm;
        continue;
      }
    }
    std::size_t pos = 0;
    while (pos < grapheme.size()) {
      const std::size_t len = utf8_length(static_cast<unsigned char>(grapheme[pos]));
      std::string_view ch = grapheme.substr(pos, len);
      if (auto norm = transform(ch)) {
        out += *norm;
      } else {
        out += ch;
      }
      pos += len;
    }
    // A replacement may be as long as the map.
    if (out.size() > limit) text_too_long();
  }
  return out;
}

}  // namespace morvane::embed::tokenizer
