// Unicode 16 character classes of the tokenizer's regular expressions, as
// sorted range tables (generated into regex_class_tables.cpp by
// regex_class_tables_gen.mjs). Surrogates are never included.
#pragma once

#include <cstddef>

#include "embed/tokenizer/unicode_tables.h"

namespace morvane::embed::tokenizer {

struct GeneralCategory {
  const char* name;  // two-letter value, e.g. "Lu"
  const CodeRange* ranges;
  std::size_t size;
};

// Every two-letter general category value but Cs.
extern const GeneralCategory GENERAL_CATEGORIES[];
extern const std::size_t GENERAL_CATEGORIES_SIZE;
// The regex word characters (\w inside a bracket): Alphabetic, marks,
// decimal digits, connector punctuation.
extern const CodeRange WORD_CHARACTERS[];
extern const std::size_t WORD_CHARACTERS_SIZE;
// What a \w on its own matches besides: the engine takes characters below
// U+0100 from its Latin-1 table, which counts the superscript digits and
// the vulgar fractions as word characters too.
extern const CodeRange LATIN1_WORD_EXTRAS[];
extern const std::size_t LATIN1_WORD_EXTRAS_SIZE;
// The White_Space property (\s).
extern const CodeRange WHITE_SPACE[];
extern const std::size_t WHITE_SPACE_SIZE;

}  // namespace morvane::embed::tokenizer
