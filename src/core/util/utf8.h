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
// Precondition: `s` is valid UTF-8.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& pos);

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
