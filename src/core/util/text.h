// Unicode-aware text helpers: White_Space trimming and splitting, ASCII and
// full lower-casing, and the debug quoting used in messages.
// All functions are pure and thread-safe; inputs are valid UTF-8 unless noted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::util {

// The Unicode White_Space property (not std::isspace, not u_isWhitespace):
// U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t cp);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when `s` is empty or only White_Space.
bool is_blank(std::string_view s);

// Splits on runs of White_Space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

// Lower-cases ASCII letters only; other bytes are kept as they are.
std::string ascii_lower(std::string_view s);

// Case-insensitive ASCII comparison.
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing with the root locale (final sigma, "İ" -> "i̇").
std::string full_lower(std::string_view s);

// The system's debug quoting of a value in messages (Rust's `{:?}` of a
// string): the text in double quotes, escaping `"` `\` `\n` `\r` `\t` `\0`
// as such; other control characters, DEL and every other character that is
// not printable (general categories Zs other than the space, Zl, Zp, Cc, Cf,
// Cs, Co, Cn) or is Grapheme_Extend (combining marks) as `\u{1b}` (lower-case
// hex, no padding); printable non-ASCII kept. Invalid UTF-8 is decoded
// lossily first.
std::string debug_quote(std::string_view s);

}  // namespace morvane::util
