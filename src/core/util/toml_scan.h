// A pass over TOML text that follows only its structure (table headers,
// keys, arrays, inline tables, and where strings and comments begin and end),
// run before the TOML library reads the text.
//
// toml++ builds and then walks its tree by recursion (the region fix-up
// after parsing, the destructors), and it bounds only arrays and inline
// tables: a long dotted key or table header nests as deep as it is long and
// would overflow the stack. The pass finds such text first, in one loop and
// with memory bounded by the nesting limit, so that it is refused as a syntax
// error before the library builds anything from it.
//
// The pass is exact on valid TOML and on every valid beginning of a
// document: the library stops at its first error, so what it builds was
// scanned alike. Past an error the pass carries on leniently; it may then
// report a nesting fault after the place of the library's own error.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane::util {

// How deep TOML text may nest, counting together from the root the parts of
// table headers and dotted keys and the arrays and inline tables around a
// value: `a.b.c = 1` sits 3 deep, `[t]` then `x = [[1]]` puts the 1 at 4. For
// a single key at the root, as `a = [[[...]]]`, the count is the one toml++
// itself keeps for arrays and inline tables, with the same limit.
inline constexpr std::size_t TOML_MAX_NESTING = 256;

// The cause given for text that nests deeper than TOML_MAX_NESTING.
inline constexpr std::string_view TOML_TOO_DEEP =
    "exceeded maximum nesting depth of 256 (table headers, dotted keys, arrays and inline tables together)";

// A place in TOML text as toml++ counts it: lines from 1, columns in
// characters from 1, after a leading byte-order mark.
struct TomlPlace {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const TomlPlace&, const TomlPlace&) = default;
};

// A span of one line: `end` is the place just after its last character.
struct TomlSpan {
  TomlPlace begin;
  TomlPlace end;
};

// The place of the first key part, array element or value that nests deeper
// than TOML_MAX_NESTING, or nullopt when none does.
std::optional<TomlPlace> find_toml_nesting_fault(std::string_view text);

// The key (all its dotted parts) of the key/value pair whose value starts at
// `value`, or nullopt when no value starts there.
std::optional<TomlSpan> find_toml_key_of_value(std::string_view text, TomlPlace value);

// The place to show for an error toml++ reported at `at`: a key defined
// twice is reported at its value, so its key is shown instead; any other
// error keeps its place (begin and end `at`).
TomlSpan toml_error_span(std::string_view text, std::string_view description, TomlPlace at);

}  // namespace morvane::util
