#include "core/util/toml_scan.h"

#include <vector>

namespace morvane::util {
namespace {

constexpr std::string_view TOML_BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view DUPLICATE_KEY_MARK = "cannot redefine existing ";

bool is_toml_digit(char c) {
  return c >= '0' && c <= '9';
}

// Characters that end a bare key part. Valid bare keys hold none of them;
// anything else is taken into the part, so that the pass never stops where
// the library reads on.
bool ends_toml_bare_key(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '.': case '=': case '#':
    case '[': case ']': case '{': case '}': case ',': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

// Characters that end a number, boolean, date or time (the library's value
// terminators, in ASCII).
bool ends_toml_scalar(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case ',': case ']': case '}': case '#':
      return true;
    default:
      return false;
  }
}

// What the walk reports, and what it looks for.
struct ScanGoal {
  std::optional<TomlPlace> value;  // find the key of the value starting here
};

struct ScanOutcome {
  std::optional<TomlPlace> too_deep;
  std::optional<TomlSpan> key;
};

// One pass over the text, by bytes; places count characters (every byte
// that does not continue a UTF-8 sequence).
class TomlScanner {
 public:
  TomlScanner(std::string_view text, ScanGoal goal) : text_(text), goal_(goal) {
    if (text_.starts_with(TOML_BYTE_ORDER_MARK)) pos_ = TOML_BYTE_ORDER_MARK.size();
  }

  ScanOutcome run() {
    while (!done()) {
      if (open_.empty()) {
        top_level();
      } else if (open_.back().array) {
        in_array();
      } else {
        in_inline_table();
      }
    }
    return outcome_;
  }

 private:
  // An array or inline table not closed yet, and how deep its value sits.
  struct Open {
    bool array;
    std::size_t depth;
  };

  bool done() const { return pos_ >= text_.size() || outcome_.too_deep || outcome_.key; }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool looking_at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void step() {
    const char c = text_[pos_++];
    if (c == '\n') {
      ++place_.line;
      place_.column = 1;
    } else if (at_end() || (static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) {
      ++place_.column;
    }
  }

  void step(std::size_t n) {
    for (std::size_t i = 0; i < n && !at_end(); ++i) step();
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) step();
  }

  void skip_to_line_end() {
    while (!at_end() && peek() != '\n') step();
  }

  // Blanks, line breaks and comments, as between the items of an array (and
  // of an inline table in TOML 1.1).
  void skip_gaps() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        step();
      } else if (c == '#') {
        skip_to_line_end();
      } else {
        break;
      }
    }
  }

  void fault(TomlPlace at) { outcome_.too_deep = at; }

  void top_level() {
    skip_blanks();
    if (at_end()) return;
    const char c = peek();
    if (c == '\n' || c == '\r') {
      step();
    } else if (c == '#') {
      skip_to_line_end();
    } else if (c == '[') {
      header();
    } else if (c == ']' || c == '{' || c == '}' || c == ',' || c == '=') {
      step();  // no TOML here: the library stops at it
    } else {
      key_value(header_depth_);
      // The rest of the line may hold only blanks and a comment.
      if (open_.empty()) skip_to_line_end();
    }
  }

  void in_array() {
    skip_gaps();
    if (at_end()) return;
    const char c = peek();
    if (c == ']') {
      step();
      close();
    } else if (c == ',' || c == '}') {
      step();
    } else {
      value(open_.back().depth + 1);
    }
  }

  void in_inline_table() {
    skip_gaps();
    if (at_end()) return;
    const char c = peek();
    if (c == '}') {
      step();
      close();
    } else if (c == ',' || c == ']' || c == '=' || c == '[' || c == '{') {
      step();
    } else {
      key_value(open_.back().depth);
    }
  }

  void close() {
    open_.pop_back();
    if (open_.empty()) skip_to_line_end();
  }

  // "[a.b]" or "[[a.b]]": the keys that follow sit below its parts.
  void header() {
    step();
    const bool array_of_tables = peek() == '[';
    if (array_of_tables) step();
    std::size_t parts = key(0, nullptr);
    if (done()) return;
    skip_blanks();
    if (peek() == ']') step();
    if (array_of_tables && peek() == ']') step();
    header_depth_ = parts;
    skip_to_line_end();
  }

  // A dotted key whose first part sits at `base` + 1; returns its number of
  // parts and sets `span` to where it stands.
  std::size_t key(std::size_t base, TomlSpan* span) {
    std::size_t parts = 0;
    for (;;) {
      skip_blanks();
      const TomlPlace begin = place_;
      const std::size_t start = pos_;
      const char c = peek();
      if (c == '"' || c == '\'') {
        string(c);
      } else {
        while (!at_end() && !ends_toml_bare_key(peek())) step();
      }
      if (pos_ == start) break;
      ++parts;
      if (base + parts > TOML_MAX_NESTING) {
        fault(begin);
        return parts;
      }
      if (span != nullptr) {
        if (parts == 1) span->begin = begin;
        span->end = place_;
      }
      skip_blanks();
      if (peek() != '.') break;
      step();
    }
    return parts;
  }

  void key_value(std::size_t base) {
    const std::size_t start = pos_;
    TomlSpan span;
    const std::size_t parts = key(base, &span);
    if (done()) return;
    skip_blanks();
    if (parts == 0 || peek() != '=') {
      if (pos_ == start) step();  // no key here: the library stops at it
      return;
    }
    step();
    skip_blanks();
    if (goal_.value && *goal_.value == place_) {
      outcome_.key = span;
      return;
    }
    value(base + parts);
  }

  // A value that sits `depth` deep.
  void value(std::size_t depth) {
    if (at_end() || ends_toml_scalar(peek())) return;
    if (depth > TOML_MAX_NESTING) {
      fault(place_);
      return;
    }
    const char c = peek();
    if (c == '"' || c == '\'') {
      string(c);
    } else if (c == '[') {
      step();
      open_.push_back(Open{true, depth});
    } else if (c == '{') {
      step();
      open_.push_back(Open{false, depth});
    } else {
      scalar();
    }
  }

  // A number, boolean, date or time. A date and a time may be joined by a
  // blank instead of "T".
  void scalar() {
    const std::size_t start = pos_;
    while (!at_end() && !ends_toml_scalar(peek())) step();
    const std::string_view word = text_.substr(start, pos_ - start);
    const bool date = word.size() == 10 && word[4] == '-' && word[7] == '-' && is_toml_digit(word[0]) &&
                      is_toml_digit(word[3]) && is_toml_digit(word[5]) && is_toml_digit(word[9]);
    if (date && peek() == ' ' && is_toml_digit(peek(1))) {
      step();
      while (!at_end() && !ends_toml_scalar(peek())) step();
    }
  }

  // A string opened by `quote`, single-line or (tripled quote) multi-line;
  // basic strings ("...") have escapes, literal ones ('...') none. A
  // single-line string stops at the end of its line.
  void string(char quote) {
    const bool basic = quote == '"';
    const std::string_view triple = basic ? "\"\"\"" : "'''";
    if (looking_at(triple)) {
      step(3);
      while (!at_end()) {
        if (basic && peek() == '\\') {
          step(2);
        } else if (looking_at(triple)) {
          step(3);
          // Up to two more quotes belong to the text ("""a"""" is `a"`).
          for (int i = 0; i < 2 && peek() == quote; ++i) step();
          return;
        } else {
          step();
        }
      }
      return;
    }
    step();
    while (!at_end() && peek() != '\n') {
      const char c = peek();
      if (basic && c == '\\') {
        step();
        if (!at_end() && peek() != '\n') step();
      } else if (c == quote) {
        step();
        return;
      } else {
        step();
      }
    }
  }

  std::string_view text_;
  ScanGoal goal_;
  std::size_t pos_ = 0;
  TomlPlace place_{1, 1};
  std::size_t header_depth_ = 0;
  std::vector<Open> open_;  // never more than TOML_MAX_NESTING entries
  ScanOutcome outcome_;
};

}  // namespace

std::optional<TomlPlace> find_toml_nesting_fault(std::string_view text) {
  return TomlScanner(text, ScanGoal{}).run().too_deep;
}

std::optional<TomlSpan> find_toml_key_of_value(std::string_view text, TomlPlace value) {
  return TomlScanner(text, ScanGoal{value}).run().key;
}

TomlSpan toml_error_span(std::string_view text, std::string_view description, TomlPlace at) {
  if (description.find(DUPLICATE_KEY_MARK) != std::string_view::npos) {
    if (auto key = find_toml_key_of_value(text, at)) return *key;
  }
  return TomlSpan{at, at};
}

}  // namespace morvane::util
