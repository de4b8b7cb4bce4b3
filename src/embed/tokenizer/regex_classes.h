// Unicode 16 character classes for the tokenizer's Oniguruma patterns.
//
// Tokenizer files write their Split, Replace and byte-level rules with
// \p{..}, \w, \d and \s, and the reference tokenizer classifies them by
// Unicode 16. The Oniguruma this program links may carry older property
// data, under which characters assigned since (new emoji, CJK extensions,
// new scripts and digits) fall on the other side of a split. The rewriting
// below hands the engine the same classes as explicit code point ranges, so
// the outcome no longer depends on the engine's own data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::embed::tokenizer {

// Returns `pattern` with every general category escape (\p{L}, \p{Lu},
// \p{Letter}, \P{N}, \p{^S}, ...) and every \w \W \d \D \s \S replaced by a
// bracket of explicit Unicode 16 ranges that matches the same characters.
// Outside brackets the replacement is wrapped in (?-i:...): like a property
// escape there, it is not widened by case-insensitive matching; a \w there
// also keeps the engine's Latin-1 extras (see regex_class_tables.h). Escapes of
// other properties (scripts, binary properties), \w \d \s in a pattern that
// switches them to ASCII with an inline option, and anything that is not a
// class escape are left as they are. A pattern whose expansion would pass
// a few megabytes is returned as it stands. Pure and thread-safe.
std::string expand_unicode_classes(std::string_view pattern);

// The same expansion, or nullopt when it would pass `max_bytes`.
std::optional<std::string> expand_unicode_classes_within(std::string_view pattern, std::size_t max_bytes);

}  // namespace morvane::embed::tokenizer
