// Character-level helpers of the tokenizer: UTF-8 stepping (decoding and
// encoding are core's next_scalar and append_utf8), the character classes
// the reference tokenizer uses, its per-character lower-casing, and
// Unicode normalisation restricted to the Unicode version of its data.
// All functions are pure and thread-safe; text is valid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/utf8.h"

namespace morvane::embed::tokenizer {

// Byte length of the character whose first byte is `b0`.
inline std::size_t utf8_length(unsigned char b0) {
  return b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
}

bool is_ascii(std::string_view s);

// The White_Space property (Rust's char::is_whitespace).
bool is_whitespace(char32_t cp);
// CJK ideograph blocks the BERT normalizer pads with spaces.
bool is_chinese_char(char32_t cp);
bool is_clean_removed(char32_t cp);
bool is_combining_mark(char32_t cp);
bool is_bert_nonspacing_mark(char32_t cp);
bool is_bert_punctuation(char32_t cp);
// Regex-crate \w: Alphabetic, marks, decimal digits, connector punctuation,
// join controls.
bool is_word_char(char32_t cp);
// Any numeric character (general category N).
bool is_numeric(char32_t cp);

// Appends the lower case of one character (U+0130 gives two characters).
void append_lower(std::string& out, char32_t cp);
std::string lowercase(std::string_view s);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
// Normalises `s` as the reference does: characters assigned after its
// Unicode version pass through unchanged and act as boundaries.
std::string normalize_form(std::string_view s, NormalForm form);
// The same a piece at a time, cut where the form always has a boundary (so
// the result is the same): nullopt as soon as the result passes `limit`
// bytes. Normalising a whole text at once takes up to forty times its size
// on the way (a character that becomes eighteen, in UTF-16 and back); this
// takes that of one piece.
std::optional<std::string> normalize_form(std::string_view s, NormalForm form, std::size_t limit);

// Byte offsets of the extended grapheme cluster boundaries of `s`: 0, ...,
// s.size() (just 0 for empty text).
std::vector<std::size_t> grapheme_boundaries(std::string_view s);

}  // namespace morvane::embed::tokenizer
