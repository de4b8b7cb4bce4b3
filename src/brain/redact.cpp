#include "brain/redact.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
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

constexpr std::string_view MARKER_OPEN = "[REDACTED:";
constexpr char MARKER_CLOSE = ']';

std::size_t marker_size(const char* name) { return MARKER_OPEN.size() + std::strlen(name) + 1; }

// Finds the matches of `p` in `text`, a stretch without markers; offsets are
// shifted by `base`.
void find_all(const SecretPattern& p, std::string_view text, std::size_t base, std::vector<Match>& out) {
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
    out.push_back({base + start, base + end, p.name});
    pos = end > start ? end : end + 1;
  }
}

// The length of the marker "[REDACTED:<pattern name>]" that starts at `pos`,
// or 0 when none does.
std::size_t marker_at(std::string_view text, std::size_t pos, const std::vector<SecretPattern>& table) {
  if (text.compare(pos, MARKER_OPEN.size(), MARKER_OPEN) != 0) return 0;
  const std::string_view rest = text.substr(pos + MARKER_OPEN.size());
  for (const SecretPattern& p : table) {
    const std::string_view name = p.name;
    if (rest.size() > name.size() && rest.compare(0, name.size(), name) == 0 && rest[name.size()] == MARKER_CLOSE) {
      return MARKER_OPEN.size() + name.size() + 1;
    }
  }
  return 0;
}

// One pass: the matches of every pattern, searched in each stretch of text
// between markers, so a marker never becomes part of a match; then sorted
// and reduced to the non-overlapping replacements, each extended over the
// tail of any match that starts inside it.
std::vector<Match> replacements(std::string_view text, const std::vector<SecretPattern>& table) {
  std::vector<Match> matches;
  std::size_t stretch = 0;
  auto scan = [&](std::size_t end) {
    if (end <= stretch) return;
    const std::string_view piece = text.substr(stretch, end - stretch);
    for (const SecretPattern& p : table) find_all(p, piece, stretch, matches);
  };
  for (std::size_t at = text.find(MARKER_OPEN); at != std::string_view::npos; at = text.find(MARKER_OPEN, at + 1)) {
    const std::size_t len = marker_at(text, at, table);
    if (len == 0) continue;
    scan(at);
    stretch = at + len;
    at = stretch - 1;
  }
  scan(text.size());
  if (matches.empty()) return matches;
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
  return kept;
}

std::string rewrite(std::string_view text, const std::vector<Match>& kept) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const Match& m : kept) {
    out.append(text.substr(cursor, m.start - cursor));
    out += MARKER_OPEN;
    out += m.name;
    out += MARKER_CLOSE;
    cursor = m.end;
  }
  out.append(text.substr(cursor));
  return out;
}

// Maps replacements found in a rewritten text back to offsets of the input
// that `done` (sorted, in input offsets) turned into it, and merges them in.
// A later replacement never covers a marker, so it maps to one plain stretch.
std::vector<Match> merge_back(const std::vector<Match>& done, const std::vector<Match>& later) {
  std::vector<Match> merged;
  merged.reserve(done.size() + later.size());
  std::size_t i = 0;
  std::size_t shift_in = 0;   // input bytes replaced by markers before the position
  std::size_t shift_out = 0;  // marker bytes written for them
  for (const Match& m : later) {
    // Markers of `done` that lie before `m` in the rewritten text.
    while (i < done.size() && done[i].start + shift_out - shift_in < m.start) {
      merged.push_back(done[i]);
      shift_in += done[i].end - done[i].start;
      shift_out += marker_size(done[i].name);
      ++i;
    }
    merged.push_back({m.start + shift_in - shift_out, m.end + shift_in - shift_out, m.name});
  }
  merged.insert(merged.end(), done.begin() + static_cast<std::ptrdiff_t>(i), done.end());
  return merged;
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
  RedactionResult result;
  std::vector<Match> done = replacements(text, table);
  if (done.empty()) {
    result.text = std::string(text);
    return result;
  }
  result.text = rewrite(text, done);
  // A replacement can expose a match the input did not have: a keyword that
  // followed a secret directly now follows a marker's "]", a word boundary.
  // Redact until nothing changes, so that redacting the result again is a
  // no-op; each round replaces input text outside markers, so this ends.
  for (;;) {
    std::vector<Match> later = replacements(result.text, table);
    if (later.empty()) break;
    result.text = rewrite(result.text, later);
    done = merge_back(done, later);
  }
  for (const Match& m : done) result.redactions.push_back({m.name, m.start, m.end - m.start});
  return result;
}

std::string redacted_head(std::string_view text, std::size_t cut) {
  const RedactionResult r = redact_secrets(text);
  std::size_t in = 0;
  std::size_t out = 0;
  for (const Redaction& d : r.redactions) {
    if (d.start >= cut) break;
    out += d.start - in + marker_size(d.name);
    in = d.start + d.len;
    if (in >= cut) return r.text.substr(0, out);
  }
  return r.text.substr(0, out + (std::min(cut, text.size()) - in));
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
