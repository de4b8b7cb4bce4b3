/*
 * Answers character class questions, lowercases, normalizes and finds grapheme clusters for UTF-8
 * text. The larger classes and the case mapping are sorted tables searched by bisection, often
 * behind a shortcut for ASCII. Normalization and cluster breaks come from ICU, which is skipped
 * for pure ASCII text. The ICU normalizers are built once and shared by all threads, while each
 * thread has its own break iterator.
 */
#include "embed/tokenizer/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uniset.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/util/error.h"
#include "embed/tokenizer/unicode_tables.h"

namespace morvane::embed::tokenizer {

// Finds the first range that starts after `cp` and tests the one before it, the only one that can
// contain it. With ranges 10-20 and 30-40, 25 steps back to 10-20 and fails on its end. The ranges
// must be sorted and must not overlap; an empty table gives false.
bool in_ranges(const CodeRange* ranges, std::size_t size, char32_t cp) {
  const CodeRange* end = ranges + size;
  const CodeRange* it = std::upper_bound(ranges, end, cp,
                                         [](char32_t c, const CodeRange& r) { return c < r.first; });
  if (it == ranges) return false;
  --it;
  return cp <= it->last;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_whitespace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Covers ideograph blocks only: kana such as U+3042 and Hangul syllables such as U+AC00 give
// false.
bool is_chinese_char(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
         (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

bool is_clean_removed(char32_t cp) { return in_ranges(CLEAN_REMOVED, CLEAN_REMOVED_SIZE, cp); }
bool is_combining_mark(char32_t cp) { return in_ranges(COMBINING_MARK, COMBINING_MARK_SIZE, cp); }
bool is_bert_nonspacing_mark(char32_t cp) {
  return in_ranges(BERT_NONSPACING_MARK, BERT_NONSPACING_MARK_SIZE, cp);
}
bool is_bert_punctuation(char32_t cp) {
  return in_ranges(BERT_PUNCTUATION, BERT_PUNCTUATION_SIZE, cp);
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return in_ranges(WORD_CHAR, WORD_CHAR_SIZE, cp);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return in_ranges(NUMERIC, NUMERIC_SIZE, cp);
}

// Maps one code point without looking at its neighbours, so a capital sigma gets the same result
// at the end of a word as elsewhere. U+0130 is handled apart because it becomes two code points
// and a table entry holds one.
void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  if (cp == 0x130) {
    out += "i\xCC\x87";  // i + COMBINING DOT ABOVE
    return;
  }
  const CodeMapping* end = LOWER_CASE + LOWER_CASE_SIZE;
  const CodeMapping* it = std::lower_bound(
      LOWER_CASE, end, cp, [](const CodeMapping& m, char32_t c) { return m.from < c; });
  util::append_utf8(out, it != end && it->from == cp ? it->to : cp);
}

// `s` must be valid UTF-8: the decoded scalar is dereferenced without a check.
std::string lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) append_lower(out, *util::next_scalar(s, pos));
  return out;
}

namespace {

// The reference normaliser's data is Unicode 9.0: newer characters are
// neither decomposed, composed nor reordered.
constexpr const char* NORMALIZATION_AGE_SET = "[:age=9.0:]";

// The filtered normalizers keep a reference to `set`, not a copy. It lives on the heap so that its
// address survives moves of this struct, and it is declared first so that it is destroyed last.
struct Normalizers {
  std::unique_ptr<icu::UnicodeSet> set;
  std::unique_ptr<icu::FilteredNormalizer2> nfc, nfd, nfkc, nfkd;
};

const Normalizers& normalizers() {
  static const Normalizers n = [] {
    UErrorCode status = U_ZERO_ERROR;
    Normalizers r;
    r.set = std::make_unique<icu::UnicodeSet>(icu::UnicodeString(NORMALIZATION_AGE_SET), status);
    if (U_FAILURE(status)) throw Error("tokenizer: ICU unicode set: " + std::string(u_errorName(status)));
    // Freezing makes the set immutable, so threads can share it, and speeds up its lookups.
    r.set->freeze();
    // These instances belong to ICU and must not be deleted. ICU calls do nothing once `status`
    // holds a failure, so one check after the four is enough.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw Error("tokenizer: ICU normalizer: " + std::string(u_errorName(status)));
    r.nfc = std::make_unique<icu::FilteredNormalizer2>(*nfc, *r.set);
    r.nfd = std::make_unique<icu::FilteredNormalizer2>(*nfd, *r.set);
    r.nfkc = std::make_unique<icu::FilteredNormalizer2>(*nfkc, *r.set);
    r.nfkd = std::make_unique<icu::FilteredNormalizer2>(*nfkd, *r.set);
    return r;
  }();
  return n;
}

}  // namespace

namespace {

// The text normalize_form() hands ICU at once, at least (a piece ends at
// the first boundary past it).
constexpr std::size_t FORM_PIECE_BYTES = 16 * 1024;

const icu::Normalizer2& normalizer_of(NormalForm form) {
  const Normalizers& n = normalizers();
  return form == NormalForm::NFC    ? *n.nfc
         : form == NormalForm::NFD  ? *n.nfd
         : form == NormalForm::NFKC ? *n.nfkc
                                    : *n.nfkd;
}

// Appends the normal form of `s` to `out`.
void append_normalized(const icu::Normalizer2& norm, std::string_view s, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString dst;
  norm.normalize(src, dst, status);
  if (U_FAILURE(status)) throw Error("tokenizer: normalize: " + std::string(u_errorName(status)));
  dst.toUTF8String(out);
}

}  // namespace

std::string normalize_form(std::string_view s, NormalForm form) {
  // ASCII text is unchanged by all four normal forms.
  if (is_ascii(s)) return std::string(s);
  std::string out;
  append_normalized(normalizer_of(form), s, out);
  return out;
}

// Normalizes piece by piece so that text which expands past `limit` is given up early instead of
// being converted whole. The limit is tested after each piece, so `out` can pass it by one piece's
// output before nullopt is returned; a result of exactly `limit` bytes is accepted.
std::optional<std::string> normalize_form(std::string_view s, NormalForm form, std::size_t limit) {
  if (is_ascii(s)) {
    if (s.size() > limit) return std::nullopt;
    return std::string(s);
  }
  const icu::Normalizer2& norm = normalizer_of(form);
  std::string out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = std::min(s.size(), start + FORM_PIECE_BYTES);
    while (end < s.size()) {
      if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
        ++end;  // inside a character
        continue;
      }
      std::size_t next = end;
      // A cut is allowed only before a character that cannot interact with what precedes it;
      // otherwise the joined pieces could differ from the form of the whole text. If byte 16384
      // falls on U+0301 after an e, the accent stays in this piece and the search moves on.
      if (norm.hasBoundaryBefore(static_cast<UChar32>(*util::next_scalar(s, next)))) break;
      end = next;
    }
    append_normalized(norm, s.substr(start, end - start), out);
    if (out.size() > limit) return std::nullopt;
    start = end;
  }
  return out;
}

namespace {

// Break iterators are not thread-safe: one clone per thread.
icu::BreakIterator& character_break_iterator() {
  // The lambda does not throw, so a failed creation is not retried: `prototype` stays null and
  // every later call throws. The root locale keeps the breaks independent of the process's locale.
  static std::once_flag once;
  static std::unique_ptr<icu::BreakIterator> prototype;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    prototype.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) prototype.reset();
  });
  if (!prototype) throw Error("tokenizer: ICU character break iterator unavailable");
  thread_local std::unique_ptr<icu::BreakIterator> local(prototype->clone());
  return *local;
}

}  // namespace

// Returns byte offsets in increasing order, with 0 and the text's size included; empty text gives
// just 0. For "a\r\nb" the result is 0, 1, 3, 4, and for an e followed by U+0301 it is 0, 3.
std::vector<std::size_t> grapheme_boundaries(std::string_view s) {
  std::vector<std::size_t> out;
  out.push_back(0);
  if (s.empty()) return out;
  if (is_ascii(s)) {
    // ASCII text: every character is a cluster except CR LF.
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (!(s[i - 1] == '\r' && s[i] == '\n')) out.push_back(i);
    }
    out.push_back(s.size());
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Over a UTF-8 UText the iterator reports byte offsets, so its boundaries index `s` directly
  // without a conversion from UTF-16.
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status)) throw Error("tokenizer: ICU text: " + std::string(u_errorName(status)));
  icu::BreakIterator& it = character_break_iterator();
  it.setText(text, status);
  if (U_FAILURE(status)) {
    utext_close(text);
    throw Error("tokenizer: ICU break iterator: " + std::string(u_errorName(status)));
  }
  for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next()) {
    out.push_back(static_cast<std::size_t>(b));
  }
  // Leave the iterator pointing at nothing we are about to free.
  icu::UnicodeString empty;
  it.setText(empty);
  utext_close(text);
  if (out.back() != s.size()) out.push_back(s.size());
  return out;
}

}  // namespace morvane::embed::tokenizer
