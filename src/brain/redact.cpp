#include "brain/redact.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <string>

namespace morvane::brain {
namespace {

// Unicode White_Space, spelled out: RE2's \s is ASCII-only, while the
// patterns are meant with the Unicode class (so a no-break space between
// "Bearer" and its token still counts).
#define MORVANE_WS "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

struct PatternSource {
  const char* name;
  const char* regex;
  bool word_boundary;
};

constexpr PatternSource SOURCES[] = {
    {"anthropic_oauth", R"(sk-ant-[A-Za-z0-9_\-]{32,})", false},
    {"openai_api_key", R"(sk-[A-Za-z0-9_\-]{32,})", false},
    {"github_pat", R"((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{50,})", false},
    {"slack_token", R"(xox[bopasr]-[A-Za-z0-9\-]{10,})", false},
    {"aws_access_key", R"((?:AKIA|ASIA)[A-Z0-9]{16})", false},
    {"jwt", R"(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)", false},
    // Without its end marker, a key block runs to the end of the text: the
    // key material that follows must not stay in the clear.
    {"private_key_pem", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z ]*PRIVATE KEY-----|\z))",
     false},
    {"google_api_key", R"(AIza[A-Za-z0-9_\-]{35})", false},
    {"url_credentials", "(?i)[a-z][a-z0-9+.\\-]*://[^" MORVANE_WS ":/@]+:[^" MORVANE_WS ":/@]{4,}@", true},
    {"generic_bearer", "(?i)bearer[" MORVANE_WS "]+[A-Za-z0-9_\\-.=]{12,}", false},
    {"generic_api_key", "(?i)api[_\\-]?key[" MORVANE_WS "]*[:=][" MORVANE_WS "]*\"?[A-Za-z0-9_\\-]{12,}\"?", false},
    {"generic_token", "(?i)token[" MORVANE_WS "]*[:=][" MORVANE_WS "]*\"?[A-Za-z0-9_\\-.]{20,}\"?", true},
    {"generic_password", "(?i)password[" MORVANE_WS "]*[:=][" MORVANE_WS "]*\"?[^" MORVANE_WS "\"]{8,}\"?", true},
};

#undef MORVANE_WS

// Decodes the UTF-8 scalar at `pos`; `len` receives its byte length. An
// ill-formed byte decodes as U+FFFD of length 1.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[pos]);
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || pos + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  len = static_cast<std::size_t>(n);
  return cp;
}

// A word character in the Unicode sense of \w: alphabetic, a mark, a decimal
// digit, connector punctuation or a join control.
bool is_word_char(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Whether the scalar before `pos` is not a word character (or there is none).
bool boundary_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return true;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  char32_t cp = decode_at(s, start, len);
  if (start + len != pos) return true;  // ill-formed: not a word character
  return !is_word_char(cp);
}

struct Match {
  std::size_t start;
  std::size_t end;
  const char* name;
};

void find_all(const SecretPattern& p, std::string_view text, std::vector<Match>& out) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  re2::StringPiece input(text.data(), n);
  re2::StringPiece m;
  while (pos <= n && p.regex->Match(input, pos, n, re2::RE2::UNANCHORED, &m, 1)) {
    auto start = static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = start + m.size();
    if (p.word_boundary && !boundary_before(text, start)) {
      // No match can begin at a boundary before the next non-word character
      // has been passed: resume just after it (keeps the scan linear).
      std::size_t i = start;
      while (i < n) {
        std::size_t len = 0;
        char32_t cp = decode_at(text, i, len);
        i += len;
        if (!is_word_char(cp)) break;
      }
      if (i >= n) break;
      pos = i;
      continue;
    }
    out.push_back({start, end, p.name});
    pos = end > start ? end : end + 1;
  }
}

std::vector<SecretPattern> build_patterns() {
  std::vector<SecretPattern> table;
  re2::RE2::Options options;
  options.set_log_errors(false);
  for (const PatternSource& src : SOURCES) {
    // Compiled once and kept until exit; RE2 objects are safe to share
    // between threads for matching.
    auto* re = new re2::RE2(src.regex, options);
    table.push_back({src.name, re, src.word_boundary});
  }
  return table;
}

}  // namespace

const std::vector<SecretPattern>& patterns() {
  static const std::vector<SecretPattern>* const CELL = new std::vector<SecretPattern>(build_patterns());
  return *CELL;
}

RedactionResult redact_secrets(std::string_view text) {
  const auto& table = patterns();
  std::vector<Match> matches;
  for (const SecretPattern& p : table) find_all(p, text, matches);
  RedactionResult result;
  if (matches.empty()) {
    result.text = std::string(text);
    return result;
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::vector<Match> kept;
  for (const Match& m : matches) {
    if (kept.empty() || m.start >= kept.back().end) {
      kept.push_back(m);
    } else if (m.end > kept.back().end) {
      // A partial overlap: extend the kept replacement over the other
      // match's tail rather than leave that tail in the clear.
      kept.back().end = m.end;
    }
  }
  result.text.reserve(text.size());
  std::size_t cursor = 0;
  for (const Match& m : kept) {
    result.text.append(text.substr(cursor, m.start - cursor));
    result.text += "[REDACTED:";
    result.text += m.name;
    result.text += "]";
    cursor = m.end;
    result.redactions.push_back({m.name, m.start, m.end - m.start});
  }
  result.text.append(text.substr(cursor));
  return result;
}

std::string RedactionResult::summary() const {
  if (redactions.empty()) return "";
  std::vector<std::string> names;
  for (const Redaction& r : redactions) names.emplace_back(r.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out = "redacted " + std::to_string(redactions.size()) + " secret";
  if (redactions.size() != 1) out += "s";
  out += ": ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace morvane::brain
