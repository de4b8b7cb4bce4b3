/*
 * Turns the "normalizer" section of a tokenizer file into an object that rewrites a text in place
 * before it is tokenized. load_normalizer picks a class by the section's type and calls itself for
 * the entries of a Sequence, while read_pattern supplies the literal or compiled regex that a
 * replacement needs. The resulting objects keep only their settings, and normalize is const and
 * takes a byte limit for the text. Steps that find the text over that limit end in text_too_long,
 * which throws. The classes that walk the text scalar by scalar dereference the decoder's result
 * unchecked, so their input must be valid UTF-8.
 */
#include "embed/tokenizer/normalizer.h"

#include <cstdint>
#include <optional>

#include "embed/tokenizer/base64.h"
#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/precompiled.h"
#include "embed/tokenizer/regex.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

namespace {

// BERT: drop controls and map white space to a blank; pad CJK ideographs
// with blanks; strip accents (NFD, then drop non-spacing marks); lower-case.
class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}

  // Runs up to three passes in a fixed order: cleaning and padding, accent stripping,
  // lower-casing. Each pass reads what the one before it left in `text`, and the limit is applied
  // to the final size, so an intermediate text may exceed it.
  void normalize(std::string& text, std::size_t limit) const override {
    if (clean_ || chinese_) {
      std::string out;
      out.reserve(text.size() + 8);
      std::size_t pos = 0;
      while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = *util::next_scalar(text, pos);
        if (clean_) {
          // Removal is tested before white space, so a character that both tests accept vanishes
          // instead of becoming a blank.
          if (is_clean_removed(c)) continue;
          if (is_whitespace(c)) {
            out.push_back(' ');
            continue;
          }
        }
        // Blanks go on both sides without looking at the neighbours: "a中b" becomes "a 中 b", and
        // two adjacent ideographs end up with two blanks between them.
        if (chinese_ && is_chinese_char(c)) {
          out.push_back(' ');
          out.append(text, start, pos - start);
          out.push_back(' ');
          continue;
        }
        out.append(text, start, pos - start);
      }
      text.swap(out);
    }
    // ASCII text has no decomposition and holds no marks, so the costly pass can be skipped
    // without changing the result.
    if (strip_ && !is_ascii(text)) {
      // The marks the decomposition adds go right after: it may pass the
      // limit by them, not without bound.
      const std::size_t room = limit > SIZE_MAX / 4 ? SIZE_MAX : 4 * limit;
      const std::optional<std::string> decomposed = normalize_form(text, NormalForm::NFD, room);
      if (!decomposed) text_too_long();
      std::string out;
      out.reserve(decomposed->size());
      std::size_t pos = 0;
      while (pos < decomposed->size()) {
        const std::size_t start = pos;
        const char32_t c = *util::next_scalar(*decomposed, pos);
        // Copies the bytes of the scalar just decoded, from `start` to `pos`. An "é" arrives here
        // as "e" and U+0301; the letter is kept and the mark dropped.
        if (!is_bert_nonspacing_mark(c)) out.append(*decomposed, start, pos - start);
      }
      text.swap(out);
    }
    if (lower_) text = lowercase(text);
    // Checked last because both the padding and lower-casing can lengthen the text.
    if (text.size() > limit) text_too_long();
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(std::string_view blob) : map_(blob) {}
  void normalize(std::string& text, std::size_t limit) const override { text = map_.normalize(text, limit); }

 private:
  PrecompiledCharsmap map_;
};

// Applies one Unicode normalization form. The limit is handed to normalize_form, whose empty
// result is reported as a text that is too long; `text` is assigned only after that check, so it
// is unchanged when the exception leaves.
class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  void normalize(std::string& text, std::size_t limit) const override {
    std::optional<std::string> out = normalize_form(text, form_, limit);
    if (!out) text_too_long();
    text = std::move(*out);
  }

 private:
  NormalForm form_;
};

// The size is checked after the conversion because lower-casing can add bytes: U+023A takes two in
// UTF-8, its lower-case form U+2C65 three.
class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text, std::size_t limit) const override {
    text = lowercase(text);
    if (text.size() > limit) text_too_long();
  }
};

// Drops combining marks but does not decompose first, unlike the BERT class. "e" followed by
// U+0301 loses its accent, while the single character U+00E9 stays unless an earlier NFD or NFKD
// step split it. The output cannot grow, so the limit is ignored.
class StripAccentsNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text, std::size_t /*limit*/) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      if (!is_combining_mark(*util::next_scalar(text, pos))) out.append(text, start, pos - start);
    }
    text.swap(out);
  }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  // Narrows the range from `begin` to `end` from each chosen side, then cuts once. For a text of
  // nothing but white space the left loop reaches `end`, the right loop does not run, and the
  // result is empty.
  void normalize(std::string& text, std::size_t /*limit*/) const override {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (left_) {
      while (begin < end) {
        std::size_t pos = begin;
        if (!is_whitespace(*util::next_scalar(text, pos))) break;
        begin = pos;
      }
    }
    if (right_) {
      while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the start of the last character. With
        // "ab" and U+3000 (E3 80 80), `end` is 5 and `start` moves from 4 to 2; as that character
        // is white space, `end` becomes 2.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        if (!is_whitespace(*util::next_scalar(text, pos))) break;
        end = start;
      }
    }
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prepend) : prepend_(std::move(prepend)) {}
  // An empty text stays empty. Otherwise the prefix is added even if the text already begins with
  // it, and a result of exactly `limit` bytes is accepted.
  void normalize(std::string& text, std::size_t limit) const override {
    if (text.empty()) return;
    if (text.size() + prepend_.size() > limit) text_too_long();
    text.insert(0, prepend_);
  }

 private:
  std::string prepend_;
};

// Replaces each match with fixed content, inserted as it stands with no group references expanded.
// Without a regex, `literal_` must be set and not empty: an empty one would match at the same
// position forever. read_pattern ensures this by compiling empty literals.
class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(std::optional<std::string> literal, std::shared_ptr<const Regex> regex, std::string content)
      : literal_(std::move(literal)), regex_(std::move(regex)), content_(std::move(content)) {}

  void normalize(std::string& text, std::size_t limit) const override {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    if (regex_) {
      matches = regex_->find_all(text);
    } else {
      // Searching resumes after the whole match, so matches do not overlap: "aa" in "aaa" gives
      // only the range 0 to 2.
      for (std::size_t at = text.find(*literal_); at != std::string::npos;
           at = text.find(*literal_, at + literal_->size())) {
        matches.emplace_back(at, at + literal_->size());
      }
    }
    if (matches.empty()) return;
    std::size_t matched = 0;
    for (const auto& [s, e] : matches) matched += e - s;
    // Counted before it is built: a long replacement of many matches.
    const long double size = static_cast<long double>(text.size() - matched) +
                             static_cast<long double>(matches.size()) * static_cast<long double>(content_.size());
    if (size > static_cast<long double>(limit)) text_too_long();
    std::string out;
    out.reserve(text.size());
    // Copies the gap before each match, then the content, then the tail. With "-" replaced by
    // "__", "a-b-c" has matches (1,2) and (3,4) and becomes "a__b__c"; the size computed above is
    // 3 + 2 * 2 = 7. This relies on matches being in order and disjoint.
    std::size_t last = 0;
    for (const auto& [s, e] : matches) {
      out.append(text, last, s - last);
      out += content_;
      last = e;
    }
    out.append(text, last, std::string::npos);
    text.swap(out);
  }

 private:
  std::optional<std::string> literal_;
  std::shared_ptr<const Regex> regex_;
  std::string content_;
};

// Runs the parts in order, each on the previous one's output. Each gets the same limit, so it
// bounds the size of the text and not the growth per step. With no parts the text is left as it
// is.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  void normalize(std::string& text, std::size_t limit) const override {
    for (const auto& p : parts_) p->normalize(text, limit);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

// Does not return. Callers depend on that, since they dereference an empty optional's value right
// after the check that calls this.
void text_too_long() {
  throw TextTooLong("tokenizer: the tokenizer's rules grow the text past " + std::to_string(MAX_TEXT_GROWTH) +
              " times its size");
}

// A Split or Replace pattern: {"String": s} or {"Regex": r}. A literal is
// returned in `literal`; a regex (or an empty literal, which the reference
// also runs as a regex) is compiled.
void read_pattern(const Json& section, RegexCache& regexes, std::optional<std::string>& literal,
                  std::shared_ptr<const Regex>& regex) {
  const Json p = find_key(section, "pattern");
  if (!p.is_object()) load_error("pattern missing or not an object");
  // "String" wins when both keys are present. Exactly one of `literal` and `regex` is set on
  // return, provided the caller passes both in empty, as the Replace branch does.
  if (auto s = read_string(p, "String")) {
    if (s->empty()) {
      regex = regexes.get("");
    } else {
      literal = *s;
    }
  } else if (auto r = read_string(p, "Regex")) {
    regex = regexes.get(*r);
  } else {
    load_error("pattern is neither String nor Regex");
  }
}

std::unique_ptr<Normalizer> load_normalizer(const Json& section, RegexCache& regexes) {
  // An absent or null section gives a null pointer, meaning no normalization, which callers must
  // allow for.
  if (section.is_null()) return nullptr;
  if (!section.is_object()) load_error("normalizer is not an object");
  const std::string type = type_of(section, "normalizer");
  if (type == "BertNormalizer") {
    const bool lower = read_bool(section, "lowercase", true);
    // Accent stripping follows "lowercase" unless "strip_accents" is given and not null:
    // "lowercase" false alone turns both off, while "strip_accents" false with "lowercase" true
    // only lower-cases.
    bool strip = lower;
    if (const Json s = find_key(section, "strip_accents"); !s.is_null()) {
      if (!s.is_boolean()) load_error("\"strip_accents\" is not a boolean");
      strip = s.get_bool();
    }
    return std::make_unique<BertNormalizer>(read_bool(section, "clean_text", true),
                                            read_bool(section, "handle_chinese_chars", true), strip,
                                            lower);
  }
  if (type == "Precompiled") {
    auto encoded = read_string(section, "precompiled_charsmap").value_or("");
    // An empty map yields a Sequence with no parts, which changes nothing, so the caller still
    // gets an object and not null.
    if (encoded.empty()) return std::make_unique<SequenceNormalizer>(std::vector<std::unique_ptr<Normalizer>>{});
    return std::make_unique<PrecompiledNormalizer>(base64_decode(encoded));
  }
  if (type == "NFC") return std::make_unique<FormNormalizer>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(NormalForm::NFKD);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Strip") {
    return std::make_unique<StripNormalizer>(read_bool(section, "strip_left", true),
                                             read_bool(section, "strip_right", true));
  }
  if (type == "Prepend") {
    return std::make_unique<PrependNormalizer>(read_string(section, "prepend").value_or(""));
  }
  if (type == "Replace") {
    std::optional<std::string> literal;
    std::shared_ptr<const Regex> regex;
    read_pattern(section, regexes, literal, regex);
    return std::make_unique<ReplaceNormalizer>(std::move(literal), std::move(regex),
                                               read_string(section, "content").value_or(""));
  }
  if (type == "Sequence") {
    const Json list = find_key(section, "normalizers");
    if (!list.is_array()) load_error("Sequence normalizer without \"normalizers\"");
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const Json item : list) {
      // Null entries produce no normalizer and are skipped, which keeps null pointers out of the
      // list that SequenceNormalizer dereferences unchecked.
      if (auto n = load_normalizer(item, regexes)) parts.push_back(std::move(n));
    }
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  load_error("unsupported normalizer type \"" + clip(type) + "\"");
}

}  // namespace morvane::embed::tokenizer
