// Character classes of the reference tokenizer, as sorted range tables
// (generated into unicode_tables.cpp by unicode_tables_gen.js).
#pragma once

#include <cstddef>

namespace morvane::embed::tokenizer {

struct CodeRange {
  char32_t first;
  char32_t last;  // inclusive
};

struct CodeMapping {
  char32_t from;
  char32_t to;
};

// Removed by the BERT normalizer's text cleaning (controls, formats, private
// use, NUL, U+FFFD; tab, line feed and carriage return excepted).
extern const CodeRange CLEAN_REMOVED[];
extern const std::size_t CLEAN_REMOVED_SIZE;
// Removed by the StripAccents normalizer (combining marks).
extern const CodeRange COMBINING_MARK[];
extern const std::size_t COMBINING_MARK_SIZE;
// Removed by the BERT normalizer's accent stripping after NFD.
extern const CodeRange BERT_NONSPACING_MARK[];
extern const std::size_t BERT_NONSPACING_MARK_SIZE;
// Isolated by the BERT pre-tokenizer (ASCII and Unicode punctuation).
extern const CodeRange BERT_PUNCTUATION[];
extern const std::size_t BERT_PUNCTUATION_SIZE;
// Word characters of the Whitespace pre-tokenizer (the regex \w).
extern const CodeRange WORD_CHAR[];
extern const std::size_t WORD_CHAR_SIZE;
// Numeric characters of the Digits pre-tokenizer.
extern const CodeRange NUMERIC[];
extern const std::size_t NUMERIC_SIZE;
// Single-character lower-case mappings, sorted by `from` (U+0130, whose
// lower case is two characters, is handled by the caller).
extern const CodeMapping LOWER_CASE[];
extern const std::size_t LOWER_CASE_SIZE;

// True when `cp` lies in one of the sorted ranges.
bool in_ranges(const CodeRange* ranges, std::size_t size, char32_t cp);

}  // namespace morvane::embed::tokenizer
