// UTF-8 validation, lossy decoding and scalar counting.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::util {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes `s`, replacing each maximal ill-formed subsequence with U+FFFD
// (the WHATWG / Unicode "best practice" replacement). Valid input is returned
// unchanged.
std::string to_utf8_lossy(std::string_view s);

// Decodes the scalar starting at byte `pos` of valid UTF-8 text, advances
// `pos` past it and returns it; returns nullopt at the end of the text.
// Precondition: `s` is valid UTF-8. Ill-formed bytes still never read or
// step past the end: a sequence cut short reads its missing bytes as zero
// bits and leaves `pos` at the end. Inline, because tokenizers step through
// every character of their input with it.
inline std::optional<char32_t> next_scalar(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto cont = [&](std::size_t i) -> char32_t {
    return pos + i < s.size() ? static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F) : 0;
  };
  char32_t cp;
  std::size_t len;
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
  } else if (b0 < 0xE0) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    len = 2;
  } else if (b0 < 0xF0) {
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    len = 3;
  } else {
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    len = 4;
  }
  pos = pos + len < s.size() ? pos + len : s.size();
  return cp;
}

// Appends the UTF-8 encoding of `cp` to `out`; a surrogate or a value above
// U+10FFFF appends U+FFFD instead.
void append_utf8(std::string& out, char32_t cp);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view s);

// The first `n` scalars of valid UTF-8 text (all of it when shorter).
std::string_view take_scalars(std::string_view s, std::size_t n);

// The longest prefix of `s` no longer than `max_bytes` that ends on a
// character boundary.
std::string_view truncate_at_char_boundary(std::string_view s, std::size_t max_bytes);

}  // namespace morvane::util
