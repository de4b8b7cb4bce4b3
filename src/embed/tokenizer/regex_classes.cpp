#include "embed/tokenizer/regex_classes.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "embed/tokenizer/regex_class_tables.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

namespace {

// Real tokenizer patterns expand to a few hundred kilobytes at most; a file
// that spells out thousands of class escapes keeps its pattern as written
// instead of costing unbounded memory.
constexpr std::size_t MAX_EXPANDED_PATTERN_BYTES = 4 << 20;

// Property names as the engine compares them: case-insensitive, with
// blanks, hyphens and underscores ignored.
std::string normalize_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

struct CategoryName {
  const char* name;
  const char* long_name;
  // The two-letter values the name stands for, blank-separated.
  const char* members;
};

// The general category names and aliases the engine accepts in \p{..}.
constexpr CategoryName CATEGORY_NAMES[] = {
    {"L", "Letter", "Lu Ll Lt Lm Lo"},
    {"LC", "Cased_Letter", "Lu Ll Lt"},
    {"Lu", "Uppercase_Letter", "Lu"},
    {"Ll", "Lowercase_Letter", "Ll"},
    {"Lt", "Titlecase_Letter", "Lt"},
    {"Lm", "Modifier_Letter", "Lm"},
    {"Lo", "Other_Letter", "Lo"},
    {"M", "Mark", "Mn Mc Me"},
    {"M", "Combining_Mark", "Mn Mc Me"},
    {"Mn", "Nonspacing_Mark", "Mn"},
    {"Mc", "Spacing_Mark", "Mc"},
    {"Me", "Enclosing_Mark", "Me"},
    {"N", "Number", "Nd Nl No"},
    {"Nd", "Decimal_Number", "Nd"},
    {"Nl", "Letter_Number", "Nl"},
    {"No", "Other_Number", "No"},
    {"P", "Punctuation", "Pc Pd Ps Pe Pi Pf Po"},
    {"Pc", "Connector_Punctuation", "Pc"},
    {"Pd", "Dash_Punctuation", "Pd"},
    {"Ps", "Open_Punctuation", "Ps"},
    {"Pe", "Close_Punctuation", "Pe"},
    {"Pi", "Initial_Punctuation", "Pi"},
    {"Pf", "Final_Punctuation", "Pf"},
    {"Po", "Other_Punctuation", "Po"},
    {"S", "Symbol", "Sm Sc Sk So"},
    {"Sm", "Math_Symbol", "Sm"},
    {"Sc", "Currency_Symbol", "Sc"},
    {"Sk", "Modifier_Symbol", "Sk"},
    {"So", "Other_Symbol", "So"},
    {"Z", "Separator", "Zs Zl Zp"},
    {"Zs", "Space_Separator", "Zs"},
    {"Zl", "Line_Separator", "Zl"},
    {"Zp", "Paragraph_Separator", "Zp"},
    {"C", "Other", "Cc Cf Co Cn"},
    {"Cc", "Control", "Cc"},
    {"Cf", "Format", "Cf"},
    {"Co", "Private_Use", "Co"},
    {"Cn", "Unassigned", "Cn"},
};

void append_code_point(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

// The body of a bracket (without the brackets) listing `ranges`.
std::string render(std::vector<CodeRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const CodeRange& a, const CodeRange& b) { return a.first < b.first; });
  std::vector<CodeRange> merged;
  for (const CodeRange& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  std::string out;
  for (const CodeRange& r : merged) {
    append_code_point(out, r.first);
    if (r.last != r.first) {
      out.push_back('-');
      append_code_point(out, r.last);
    }
  }
  return out;
}

std::vector<CodeRange> category_ranges(std::string_view members) {
  std::vector<CodeRange> out;
  for (std::size_t i = 0; i + 2 <= members.size(); i += 3) {
    const std::string_view value = members.substr(i, 2);
    for (std::size_t c = 0; c < GENERAL_CATEGORIES_SIZE; ++c) {
      const GeneralCategory& category = GENERAL_CATEGORIES[c];
      if (value == category.name) out.insert(out.end(), category.ranges, category.ranges + category.size);
    }
  }
  return out;
}

// Normalised property name -> bracket body, built once.
const std::map<std::string, std::string>& category_brackets() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const CategoryName& n : CATEGORY_NAMES) {
      const std::string body = render(category_ranges(n.members));
      t.emplace(normalize_name(n.name), body);
      t.emplace(normalize_name(n.long_name), body);
    }
    return t;
  }();
  return table;
}

const std::string& word_bracket(bool standalone) {
  static const std::string in_bracket =
      render(std::vector<CodeRange>(WORD_CHARACTERS, WORD_CHARACTERS + WORD_CHARACTERS_SIZE));
  static const std::string on_its_own = [] {
    std::vector<CodeRange> ranges(WORD_CHARACTERS, WORD_CHARACTERS + WORD_CHARACTERS_SIZE);
    ranges.insert(ranges.end(), LATIN1_WORD_EXTRAS, LATIN1_WORD_EXTRAS + LATIN1_WORD_EXTRAS_SIZE);
    return render(std::move(ranges));
  }();
  return standalone ? on_its_own : in_bracket;
}

const std::string& space_bracket() {
  static const std::string body = render(std::vector<CodeRange>(WHITE_SPACE, WHITE_SPACE + WHITE_SPACE_SIZE));
  return body;
}

const std::string& digit_bracket() {
  static const std::string body = render(category_ranges("Nd"));
  return body;
}

// Inline options that make \w, \d or \s ASCII-only ((?W), (?D), (?S)) keep
// those escapes for the engine, which then needs no Unicode data for them.
struct AsciiOptions {
  bool word = false;
  bool digit = false;
  bool space = false;
};

AsciiOptions ascii_options(std::string_view p) {
  AsciiOptions o;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '(' || p[i + 1] != '?') continue;
    std::size_t j = i + 2;
    while (j < p.size() && ((p[j] >= 'a' && p[j] <= 'z') || (p[j] >= 'A' && p[j] <= 'Z') || p[j] == '-' ||
                            p[j] == '{' || p[j] == '}')) {
      ++j;
    }
    if (j == p.size() || (p[j] != ':' && p[j] != ')')) continue;
    const std::string_view letters = p.substr(i + 2, j - i - 2);
    if (letters.find('W') != std::string_view::npos) o.word = true;
    if (letters.find('D') != std::string_view::npos) o.digit = true;
    if (letters.find('S') != std::string_view::npos) o.space = true;
  }
  return o;
}

}  // namespace

std::string expand_unicode_classes(std::string_view p) {
  std::optional<std::string> out = expand_unicode_classes_within(p, MAX_EXPANDED_PATTERN_BYTES);
  return out ? std::move(*out) : std::string(p);
}

std::optional<std::string> expand_unicode_classes_within(std::string_view p, std::size_t max_bytes) {
  const AsciiOptions ascii = ascii_options(p);
  std::string out;
  out.reserve(p.size());
  int depth = 0;  // bracket nesting at the current position
  auto emit = [&](const std::string& body, bool negate) {
    if (out.size() + body.size() > max_bytes) return false;
    if (depth == 0) out += "(?-i:";
    out += negate ? "[^" : "[";
    out += body;
    out += ']';
    if (depth == 0) out += ')';
    return true;
  };
  bool class_start = false;  // just after an opening bracket
  bool after_dash = false;   // just after a '-' that may make a range
  // A class escape at either end of a range inside a bracket is an error
  // for the engine; as a nested bracket it would pass, so it stays as written.
  auto range_end = [&](bool was_dash, std::size_t next) {
    return depth > 0 && (was_dash || (next + 1 < p.size() && p[next] == '-' && p[next + 1] != ']'));
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    const bool was_dash = after_dash;
    const bool was_start = class_start;
    after_dash = false;
    class_start = false;
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        out += c;
        break;
      }
      const char d = p[i + 1];
      if ((d == 'p' || d == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
        const std::size_t close = p.find('}', i + 3);
        if (close != std::string_view::npos && !range_end(was_dash, close + 1)) {
          std::string_view name = p.substr(i + 3, close - i - 3);
          bool negate = d == 'P';
          if (!name.empty() && name[0] == '^') {
            negate = !negate;
            name.remove_prefix(1);
          }
          const auto& table = category_brackets();
          const auto found = table.find(normalize_name(name));
          if (found != table.end()) {
            if (!emit(found->second, negate)) return std::nullopt;
            i = close + 1;
            continue;
          }
        }
      }
      const std::string* body = nullptr;
      if ((d == 'w' || d == 'W') && !ascii.word) body = &word_bracket(depth == 0);
      if ((d == 'd' || d == 'D') && !ascii.digit) body = &digit_bracket();
      if ((d == 's' || d == 'S') && !ascii.space) body = &space_bracket();
      if (body != nullptr && !range_end(was_dash, i + 2)) {
        if (!emit(*body, d >= 'A' && d <= 'Z')) return std::nullopt;
        i += 2;
        continue;
      }
      // Any other escape is copied whole, so an escaped backslash or
      // bracket is never taken for syntax.
      const std::size_t len = std::min(1 + utf8_length(static_cast<unsigned char>(d)), p.size() - i);
      out.append(p.substr(i, len));
      i += len;
      continue;
    }
    if (c == '[') {
      if (depth > 0 && i + 1 < p.size() && p[i + 1] == ':') {
        // A POSIX bracket such as [:alpha:] inside a class.
        const std::size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.append(p.substr(i, close + 2 - i));
          i = close + 2;
          continue;
        }
      }
      ++depth;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      // A ']' right after the opening is a literal, not the end.
      if (i < p.size() && p[i] == ']') {
        out += p[i++];
      } else {
        class_start = true;
      }
      continue;
    }
    if (c == ']' && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0 && p.substr(i, 3) == "(?#") {
      // A comment, copied as it stands up to its closing parenthesis (an
      // escaped one does not close it).
      std::size_t end = i + 3;
      while (end < p.size() && p[end] != ')') end += p[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, p.size());
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    } else if (c == '-' && depth > 0 && !was_start) {
      after_dash = true;
    }
    out += c;
    ++i;
  }
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

}  // namespace morvane::embed::tokenizer
