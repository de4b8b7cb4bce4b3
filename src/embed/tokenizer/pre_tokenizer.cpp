/*
 * Cuts pieces of text into smaller ones, in some cases rewriting their bytes, and builds the
 * splitters from a JSON section. pre_tokenize() leaves pieces that already carry a token alone,
 * hands the others to a splitter and keeps the total output under a limit. Several splitters work
 * in two steps: they describe the text as adjacent match and gap segments, then emit() applies a
 * Behavior to turn those into pieces. Splitters append to a shared output vector, so they must not
 * disturb what it already holds. at_origin passes only to the piece that begins at byte 0 of its
 * parent.
 */
#include "embed/tokenizer/pre_tokenizer.h"

#include <array>

#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/normalizer.h"
#include "embed/tokenizer/regex.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

// Declared outside the unnamed namespace, which gives it external linkage. When it sets `literal`,
// the caller has to compile that text itself, as the Split branch below does.
void read_pattern(const Json& section, RegexCache& regexes, std::optional<std::string>& literal,
                  std::shared_ptr<const Regex>& regex);

namespace {

// What becomes of a match. With "-" matching in "a-b": Removed gives a, b; Isolated gives a, -, b;
// MergedWithPrevious gives a-, b; MergedWithNext gives a, -b. Contiguous differs from Isolated on
// runs: "a--b" gives a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The fallback covers only an absent "behavior"; an unknown name is an error. Callers differ in
// it: Punctuation isolates by default, Split removes.
Behavior read_behavior(const Json& section, Behavior fallback) {
  auto b = read_string(section, "behavior");
  if (!b) return fallback;
  if (*b == "Removed") return Behavior::Removed;
  if (*b == "Isolated") return Behavior::Isolated;
  if (*b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (*b == "MergedWithNext") return Behavior::MergedWithNext;
  if (*b == "Contiguous") return Behavior::Contiguous;
  load_error("unsupported split behavior \"" + clip(*b) + "\"");
}

// A half-open byte range [start, end) of the text. The lists built below run in text order.
struct Segment {
  std::size_t start;
  std::size_t end;
  bool match;
};

// Turns the match/gap segments covering a piece into pieces, as the
// reference's NormalizedString::split does.
void emit(Piece&& piece, const std::vector<Segment>& segments, Behavior behavior, std::vector<Piece>& out) {
  std::vector<Segment> kept;
  kept.reserve(segments.size());
  switch (behavior) {
    case Behavior::Removed:
      for (const Segment& s : segments) {
        if (!s.match) kept.push_back(s);
      }
      break;
    case Behavior::Isolated:
      kept = segments;
      break;
    case Behavior::Contiguous: {
      // Starts as if after a gap; the kept.empty() test makes the first segment open a piece
      // either way.
      bool previous = false;
      for (const Segment& s : segments) {
        if (s.match == previous && !kept.empty()) {
          kept.back().end = s.end;
        } else {
          kept.push_back(s);
        }
        previous = s.match;
      }
      break;
    }
    case Behavior::MergedWithPrevious: {
      bool previous = false;
      for (const Segment& s : segments) {
        // Only the first match of a run joins the gap before it: "a--b" gives "a-", "-", "b". A
        // match at the very start has nothing to join and stands alone.
        if (s.match && !previous && !kept.empty()) {
          kept.back().end = s.end;
        } else {
          kept.push_back(s);
        }
        previous = s.match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool previous = false;
      // Walks backwards so that "previous" means the segment to the right: in "a--b" the second
      // dash joins b and the first stays alone, giving "a", "-", "-b". The reverse at the end
      // restores text order.
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->match && !previous && !kept.empty()) {
          kept.back().start = it->start;
        } else {
          kept.push_back(*it);
        }
        previous = it->match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    }
  }
  // The whole text survived as one segment, so the piece is moved instead of copied, with its
  // other fields intact.
  if (kept.size() == 1 && kept[0].start == 0 && kept[0].end == piece.text.size()) {
    if (!piece.text.empty()) out.push_back(std::move(piece));
    return;
  }
  for (const Segment& s : kept) {
    // A regex can match the empty string; such segments must not become empty pieces.
    if (s.end <= s.start) continue;
    Piece p;
    p.text.assign(piece.text, s.start, s.end - s.start);
    p.at_origin = piece.at_origin && s.start == 0;
    out.push_back(std::move(p));
  }
}

// Each character satisfying `pred` is a match of its own.
template <typename Pred>
std::vector<Segment> char_segments(const std::string& text, Pred&& pred) {
  std::vector<Segment> segments;
  std::size_t pos = 0;
  // Start of the text not yet covered by a segment. For "a-b" with "-" matching, the result is
  // {0,1,gap}, {1,2,match}, {2,3,gap}.
  std::size_t gap = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Moves pos past the whole character, so segment borders never cut a UTF-8 sequence. The
    // result is dereferenced unchecked: the text has to decode at every position.
    const char32_t c = *util::next_scalar(text, pos);
    if (pred(c)) {
      if (gap < start) segments.push_back({gap, start, false});
      segments.push_back({start, pos, true});
      gap = pos;
    }
  }
  if (gap < text.size()) segments.push_back({gap, text.size(), false});
  return segments;
}

// Covers the text with matches and the gaps between them; `invert` swaps the two roles. For "ab12"
// and \d+, inverting marks "ab" as the match and "12" as the gap, so Removed then keeps the
// digits.
std::vector<Segment> regex_segments(const std::string& text, const Regex& regex, bool invert) {
  std::vector<Segment> segments;
  std::size_t prev = 0;
  for (const auto& [s, e] : regex.find_all(text)) {
    if (prev != s) segments.push_back({prev, s, invert});
    segments.push_back({s, e, !invert});
    prev = e;
  }
  if (prev != text.size()) segments.push_back({prev, text.size(), invert});
  return segments;
}

// Drops white space and makes each punctuation character its own piece: "Hi, you" gives "Hi", ",",
// "you".
class BertPreTokenizer final : public PreTokenizer {
 public:
  void split(Piece&& piece, std::vector<Piece>& out, std::size_t /*limit*/) const override {
    const std::string& text = piece.text;
    std::size_t pos = 0;
    std::size_t word = 0;
    bool in_word = false;
    // Closes the open word, if there is one, at byte `end`. `word` is meaningful only while
    // in_word is true, so calling this between words does nothing.
    auto flush = [&](std::size_t end) {
      if (in_word && word < end) {
        Piece p;
        p.text.assign(text, word, end - word);
        p.at_origin = piece.at_origin && word == 0;
        out.push_back(std::move(p));
      }
      in_word = false;
    };
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t c = *util::next_scalar(text, pos);
      if (is_whitespace(c)) {
        // Ends the word at `start`, not `pos`, which is already past the separator.
        flush(start);
      } else if (is_bert_punctuation(c)) {
        flush(start);
        Piece p;
        p.text.assign(text, start, pos - start);
        p.at_origin = piece.at_origin && start == 0;
        out.push_back(std::move(p));
      } else if (!in_word) {
        in_word = true;
        word = start;
      }
    }
    // A word that runs to the end of the text has no separator to close it.
    flush(text.size());
  }
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void split(Piece&& piece, std::vector<Piece>& out, std::size_t /*limit*/) const override {
    // std::move only casts here and emit() takes a reference, so piece.text is still intact when
    // char_segments() reads it. If emit() took the piece by value, the order of evaluating the
    // arguments would matter.
    emit(std::move(piece), char_segments(piece.text, is_whitespace), Behavior::Removed, out);
  }
};

// \w+|[^\w\s]+ kept, white space dropped.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void split(Piece&& piece, std::vector<Piece>& out, std::size_t /*limit*/) const override {
    const std::string& text = piece.text;
    std::vector<Segment> segments;
    std::size_t pos = 0;
    // White space shares -1 with the initial state, so leading white space simply continues the
    // run that starts at 0.
    int run = -1;  // 0 word, 1 other, -1 none
    std::size_t run_start = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t c = *util::next_scalar(text, pos);
      const int kind = is_word_char(c) ? 0 : is_whitespace(c) ? -1 : 1;
      // A change of kind closes the run. White space is flagged as the match because Removed drops
      // matches: "ab  !?" gives {0,2,gap}, {2,4,match}, {4,6,gap}, so "ab" and "!?" remain.
      if (kind != run) {
        if (run >= 0) segments.push_back({run_start, start, false});
        else if (start > run_start) segments.push_back({run_start, start, true});
        run = kind;
        run_start = start;
      }
    }
    if (run >= 0) segments.push_back({run_start, text.size(), false});
    else if (text.size() > run_start) segments.push_back({run_start, text.size(), true});
    emit(std::move(piece), segments, Behavior::Removed, out);
  }
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(Behavior behavior) : behavior_(behavior) {}
  void split(Piece&& piece, std::vector<Piece>& out, std::size_t /*limit*/) const override {
    emit(std::move(piece), char_segments(piece.text, is_bert_punctuation), behavior_, out);
  }

 private:
  Behavior behavior_;
};

class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
  void split(Piece&& piece, std::vector<Piece>& out, std::size_t /*limit*/) const override {
    // char_segments() marks each digit separately; Contiguous then joins neighbours. "a12" gives
    // "a", "1", "2" when individual, otherwise "a", "12".
    emit(std::move(piece), char_segments(piece.text, is_numeric),
         individual_ ? Behavior::Isolated : Behavior::Contiguous, out);
  }

 private:
  bool individual_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(std::shared_ptr<const Regex> regex, Behavior behavior, bool invert)
      : regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}
  void split(Piece&& piece, std::vector<Piece>& out, std::size_t /*limit*/) const override {
    if (piece.text.empty()) return;
    emit(std::move(piece), regex_segments(piece.text, *regex_, invert_), behavior_, out);
  }

 private:
  std::shared_ptr<const Regex> regex_;
  Behavior behavior_;
  bool invert_;
};

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  // First adds the mark only to a piece with at_origin set; Always adds it to every piece that
  // lacks one.
  enum class Prepend { Always, First, Never };
  MetaspacePreTokenizer(char32_t replacement, Prepend prepend, bool split)
      : prepend_(prepend), split_(split), replacement_cp_(replacement) {
    // Kept in two forms: bytes for inserting into text, the code point for comparing decoded
    // characters.
    util::append_utf8(replacement_, replacement);
  }
  void split(Piece&& piece, std::vector<Piece>& out, std::size_t /*limit*/) const override {
    std::string text;
    text.reserve(piece.text.size() + 8);
    // Going byte by byte is enough: in UTF-8 the byte of a space never occurs inside a longer
    // character.
    for (char c : piece.text) {
      if (c == ' ') text += replacement_;
      else text.push_back(c);
    }
    // Tested after the replacement, so a text that began with a space already has its mark and
    // gets no second one. An empty text does not start with it and can become the mark alone.
    const bool starts = text.compare(0, replacement_.size(), replacement_) == 0;
    if (!starts && (prepend_ == Prepend::Always || (prepend_ == Prepend::First && piece.at_origin))) {
      text.insert(0, replacement_);
    }
    // The rewritten text has to be in place before segmenting, since emit() cuts piece.text by
    // these offsets.
    piece.text.swap(text);
    if (!split_) {
      if (!piece.text.empty()) out.push_back(std::move(piece));
      return;
    }
    const char32_t rep = replacement_cp_;
    // Each mark opens the piece that follows it: "Hello you" with Always becomes "▁Hello" and
    // "▁you". Of two marks in a row, the first is a piece of its own.
    emit(std::move(piece), char_segments(piece.text, [rep](char32_t c) { return c == rep; }),
         Behavior::MergedWithNext, out);
  }

 private:
  Prepend prepend_;
  bool split_;
  char32_t replacement_cp_;
  std::string replacement_;
};

// GPT-2's split, then every byte mapped to its printable stand-in.
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  // A single space belongs to the word after it. The lookahead makes a run of spaces give up its
  // last one: "a  b" splits into "a", " ", " b".
  static constexpr std::string_view PATTERN =
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex, std::shared_ptr<const Regex> regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex), regex_(std::move(regex)) {}

  void split(Piece&& piece, std::vector<Piece>& out, std::size_t /*limit*/) const override {
    // Applies to every piece whatever its at_origin, and turns an empty piece into a single space.
    if (add_prefix_space_ && (piece.text.empty() || piece.text[0] != ' ')) piece.text.insert(0, " ");
    // `out` may already hold mapped pieces from earlier calls; starting at `first` keeps them from
    // being mapped a second time.
    const std::size_t first = out.size();
    if (use_regex_) {
      // Isolated keeps matches and gaps alike, so no byte of the text is lost.
      emit(std::move(piece), regex_segments(piece.text, *regex_, false), Behavior::Isolated, out);
    } else if (!piece.text.empty()) {
      out.push_back(std::move(piece));
    }
    for (std::size_t i = first; i < out.size(); ++i) {
      std::string mapped;
      mapped.reserve(out[i].text.size() * 2);
      for (char c : out[i].text) mapped += byte_level_char(static_cast<unsigned char>(c));
      out[i].text.swap(mapped);
    }
  }

 private:
  bool add_prefix_space_;
  bool use_regex_;
  std::shared_ptr<const Regex> regex_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void split(Piece&& piece, std::vector<Piece>& out, std::size_t limit) const override {
    std::vector<Piece> current;
    // `current` is the input of a stage and `next` its output; they swap after each one. With no
    // parts the piece comes out unchanged.
    current.push_back(std::move(piece));
    std::vector<Piece> next;
    for (const auto& part : parts_) {
      next.clear();
      for (Piece& p : current) part->split(std::move(p), next, limit);
      // Byte-level and Metaspace stages grow the text by a bounded factor;
      // many of them in a row would grow it without bound.
      std::size_t size = 0;
      for (const Piece& p : next) size += p.text.size();
      // Checked after each stage rather than once at the end, so growth stops before the next
      // stage multiplies it.
      if (size > limit) text_too_long();
      current.swap(next);
    }
    for (Piece& p : current) out.push_back(std::move(p));
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

char32_t read_char(const Json& section, std::string_view key, char32_t fallback) {
  auto s = read_string(section, key);
  if (!s) return fallback;
  std::size_t pos = 0;
  // Must come before decoding, as an empty string has no character to dereference.
  if (s->empty()) load_error("\"" + std::string(key) + "\" is empty");
  const char32_t c = *util::next_scalar(*s, pos);
  // One code point, not one byte: the three bytes of U+2581 leave pos at 3 and pass, while "ab"
  // leaves it at 1 of 2 and fails.
  if (pos != s->size()) load_error("\"" + std::string(key) + "\" is not one character");
  return c;
}

}  // namespace

// If this throws, `pieces` may hold moved-from entries and should not be used further.
void pre_tokenize(const PreTokenizer& pre, std::vector<Piece>& pieces) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 4);
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.text.size();
  // One budget for all pieces together: 10 bytes of input allow 64 * 10 + 65536 = 66176 bytes of
  // output.
  const std::size_t limit = growth_limit(total);
  std::size_t produced = 0;
  for (Piece& p : pieces) {
    // Already resolved to a token: passes through in its place, and its text is not counted as
    // produced.
    if (p.token >= 0) {
      out.push_back(std::move(p));
      continue;
    }
    const std::size_t first = out.size();
    // The splitter gets what is left of the budget. The subtraction cannot wrap, because the check
    // below throws as soon as produced exceeds limit.
    pre.split(std::move(p), out, limit - produced);
    for (std::size_t i = first; i < out.size(); ++i) produced += out[i].text.size();
    if (produced > limit) text_too_long();
  }
  pieces.swap(out);
}

// The table is built on the first call, which the language guards against concurrent callers, and
// the returned reference stays valid until static objects are destroyed at exit.
const std::string& byte_level_char(unsigned char byte) {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[static_cast<std::size_t>(b)] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[static_cast<std::size_t>(b)] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[static_cast<std::size_t>(b)] = true;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      // Printable bytes keep their own value; the others are numbered from 256 in byte order, so
      // byte 0 becomes 256 and a space (32) becomes 288. The two ranges do not meet, so the
      // mapping can be reversed.
      const char32_t cp = printable[static_cast<std::size_t>(b)] ? static_cast<char32_t>(b) : next++;
      util::append_utf8(t[static_cast<std::size_t>(b)], cp);
    }
    return t;
  }();
  return table[byte];
}

std::unique_ptr<PreTokenizer> load_pre_tokenizer(const Json& section, RegexCache& regexes) {
  if (section.is_null()) return nullptr;
  if (!section.is_object()) load_error("pre_tokenizer is not an object");
  const std::string type = type_of(section, "pre_tokenizer");
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "Punctuation") {
    return std::make_unique<PunctuationPreTokenizer>(read_behavior(section, Behavior::Isolated));
  }
  if (type == "Digits") return std::make_unique<DigitsPreTokenizer>(read_bool(section, "individual_digits", false));
  if (type == "ByteLevel") {
    // Compiled once however often the file names it.
    return std::make_unique<ByteLevelPreTokenizer>(read_bool(section, "add_prefix_space", true),
                                                   read_bool(section, "use_regex", true),
                                                   regexes.get(ByteLevelPreTokenizer::PATTERN));
  }
  if (type == "Metaspace") {
    const char32_t replacement = read_char(section, "replacement", U'\u2581');
    MetaspacePreTokenizer::Prepend prepend = MetaspacePreTokenizer::Prepend::Always;
    if (auto scheme = read_string(section, "prepend_scheme")) {
      if (*scheme == "always") prepend = MetaspacePreTokenizer::Prepend::Always;
      else if (*scheme == "first") prepend = MetaspacePreTokenizer::Prepend::First;
      else if (*scheme == "never") prepend = MetaspacePreTokenizer::Prepend::Never;
      else load_error("unsupported Metaspace prepend_scheme \"" + clip(*scheme) + "\"");
    } else if (!read_bool(section, "add_prefix_space", true)) {
      prepend = MetaspacePreTokenizer::Prepend::Never;
    }
    return std::make_unique<MetaspacePreTokenizer>(replacement, prepend, read_bool(section, "split", true));
  }
  if (type == "Split") {
    std::optional<std::string> literal;
    std::shared_ptr<const Regex> regex;
    read_pattern(section, regexes, literal, regex);
    // Escaped so that a literal such as "." matches only itself; from here on both kinds of
    // pattern are handled as a regex.
    if (literal) regex = regexes.get(regex_escape(*literal));
    return std::make_unique<SplitPreTokenizer>(std::move(regex), read_behavior(section, Behavior::Removed),
                                               read_bool(section, "invert", false));
  }
  if (type == "Sequence") {
    const Json list = find_key(section, "pretokenizers");
    if (!list.is_array()) load_error("Sequence pre_tokenizer without \"pretokenizers\"");
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const Json item : list) {
      // Null entries give nullptr and are left out, so SequencePreTokenizer can call each part
      // without a test.
      if (auto p = load_pre_tokenizer(item, regexes)) parts.push_back(std::move(p));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  load_error("unsupported pre_tokenizer type \"" + clip(type) + "\"");
}

}  // namespace morvane::embed::tokenizer
