#include "brain/walk/wildmatch.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace morvane::brain::walk {
namespace {

// Results of one recursive step, as git's matcher has them: the two abort
// values cut the back-tracking short once no later start can succeed.
enum Result { MATCH, NOMATCH, ABORT_ALL, ABORT_TO_STARSTAR };

// Git's own ctype (ASCII only, locale-independent).
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_cntrl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_print(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
bool is_graph(unsigned char c) { return c > 0x20 && c <= 0x7e; }
bool is_punct(unsigned char c) { return is_graph(c) && !is_alnum(c); }
bool is_xdigit(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool has_slash_from(std::string_view text, std::size_t t) {
  return text.find('/', t) != std::string_view::npos;
}

// 1 when the named class holds for c, 0 when not, -1 for an
// unknown name.
int named_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return is_alnum(c);
  if (name == "alpha") return is_alpha(c);
  if (name == "blank") return is_blank(c);
  if (name == "cntrl") return is_cntrl(c);
  if (name == "digit") return is_digit(c);
  if (name == "graph") return is_graph(c);
  if (name == "lower") return is_lower(c);
  if (name == "print") return is_print(c);
  if (name == "punct") return is_punct(c);
  if (name == "space") return is_space(c);
  if (name == "upper") return is_upper(c);
  if (name == "xdigit") return is_xdigit(c);
  return -1;
}

// Results already computed for a (pattern position, text position) pair.
// Back-tracking over several stars tries the same pairs again and again: a
// line of "**/" segments against a deep path took seconds. The result of a
// step depends only on the pair, so remembering it keeps the work
// polynomial. Short matches never reach the table.
struct Memo {
  static constexpr std::size_t FREE_STEPS = 64;
  std::size_t steps = 0;
  std::unordered_map<std::uint64_t, Result> seen;
};

Result dowild_step(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, bool pathname,
                   Memo& memo);

Result dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, bool pathname, Memo& memo) {
  if (++memo.steps <= Memo::FREE_STEPS) return dowild_step(pat, p, text, t, pathname, memo);
  const std::uint64_t key = static_cast<std::uint64_t>(p) * (text.size() + 2) + std::min(t, text.size() + 1);
  if (auto it = memo.seen.find(key); it != memo.seen.end()) return it->second;
  const Result r = dowild_step(pat, p, text, t, pathname, memo);
  memo.seen.emplace(key, r);
  return r;
}

// The pattern and text are read as if NUL-terminated: positions past the end
// read as 0, as git's matcher reads its terminator.
Result dowild_step(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, bool pathname,
                   Memo& memo) {
  auto P = [&](std::size_t k) -> unsigned char {
    return k < pat.size() ? static_cast<unsigned char>(pat[k]) : 0;
  };
  auto T = [&](std::size_t k) -> unsigned char {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
  };
  for (; P(p) != 0; ++t, ++p) {
    unsigned char p_ch = P(p);
    unsigned char t_ch = T(t);
    if (t_ch == 0 && p_ch != '*') return ABORT_ALL;
    switch (p_ch) {
      case '\\':
        // A literal match with the next byte; a trailing backslash compares
        // against the terminator and so fails.
        p_ch = P(++p);
        if (t_ch != p_ch) return NOMATCH;
        continue;
      default:
        if (t_ch != p_ch) return NOMATCH;
        continue;
      case '?':
        if (pathname && t_ch == '/') return NOMATCH;
        continue;
      case '*': {
        bool match_slash;
        if (P(++p) == '*') {
          const bool at_start = p < 2 || P(p - 2) == '/';
          while (P(++p) == '*') {
          }
          if (!pathname) {
            // Without path names a slash is an ordinary byte and "**" is just
            // "*": "**/foo" needs a slash before "foo", as in git.
            match_slash = true;
          } else if (at_start && (P(p) == 0 || P(p) == '/' || (P(p) == '\\' && P(p + 1) == '/'))) {
            // "**/" may match no directory at all: try the rest right here.
            if (P(p) == '/' && dowild(pat, p + 1, text, t, pathname, memo) == MATCH) return MATCH;
            match_slash = true;
          } else {
            match_slash = !pathname;
          }
        } else {
          match_slash = !pathname;
        }
        if (P(p) == 0) {
          // A trailing "**" matches everything; a trailing "*" only what
          // holds no further slash.
          if (!match_slash && has_slash_from(text, t)) return NOMATCH;
          return MATCH;
        }
        if (!match_slash && P(p) == '/') {
          // One star followed by a slash eats the rest of this component.
          std::size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return NOMATCH;
          t = slash;
          break;  // the loop's increments consume the slash on both sides
        }
        for (;;) {
          if (t_ch == 0) break;
          // Skip ahead to the next occurrence of a literal that follows the
          // star: nothing before it can start a match.
          if (!is_glob_special(P(p))) {
            const unsigned char lit = P(p);
            while ((t_ch = T(t)) != 0 && (match_slash || t_ch != '/')) {
              if (t_ch == lit) break;
              ++t;
            }
            if (t_ch != lit) return match_slash ? ABORT_ALL : ABORT_TO_STARSTAR;
          }
          Result matched = dowild(pat, p, text, t, pathname, memo);
          if (matched != NOMATCH) {
            if (!match_slash || matched != ABORT_TO_STARSTAR) return matched;
          } else if (!match_slash && t_ch == '/') {
            return ABORT_TO_STARSTAR;
          }
          t_ch = T(++t);
        }
        return ABORT_ALL;
      }
      case '[': {
        p_ch = P(++p);
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = P(++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        do {
          if (p_ch == 0) return ABORT_ALL;
          if (p_ch == '\\') {
            p_ch = P(++p);
            if (p_ch == 0) return ABORT_ALL;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && P(p + 1) != 0 && P(p + 1) != ']') {
            p_ch = P(++p);
            if (p_ch == '\\') {
              p_ch = P(++p);
              if (p_ch == 0) return ABORT_ALL;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range cannot be the start of another range
          } else if (p_ch == '[' && P(p + 1) == ':') {
            const std::size_t s = p + 2;
            for (p = s; (p_ch = P(p)) != 0 && p_ch != ']'; ++p) {
            }
            if (p_ch == 0) return ABORT_ALL;
            if (p == s || P(p - 1) != ':') {
              // No ":]": the '[' is an ordinary member of the set.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            const int r = named_class(pat.substr(s, p - 1 - s), t_ch);
            if (r < 0) return ABORT_ALL;
            if (r > 0) matched = true;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = P(++p)) != ']');
        if (matched == negated || (pathname && t_ch == '/')) return NOMATCH;
        continue;
      }
    }
  }
  return t < text.size() ? NOMATCH : MATCH;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  Memo memo;
  return dowild(pattern, 0, text, 0, pathname, memo) == MATCH;
}

}  // namespace morvane::brain::walk
