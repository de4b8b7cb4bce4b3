/*
 * Compiles patterns with Oniguruma, lists their matches in a text as byte ranges, and shares
 * compiled patterns through a cache. A pattern first has its Unicode classes expanded, either by
 * the one-argument constructor or by the cache, which also charges the expansion to its budget.
 * The compiled handle is set once in the constructor and only read by searches, while each search
 * allocates its own region and match parameters, so concurrent searches share no scratch state.
 */
#include "embed/tokenizer/regex.h"

// Oniguruma otherwise defines UChar as a macro, which breaks ICU's UChar in
// any file compiled after this one in the same translation unit.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>

#include <memory>
#include <mutex>

#include "core/util/error.h"
#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/regex_classes.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

namespace {

// Runs from the Regex constructor, ahead of the first onig_new; call_once lets several threads
// construct their first patterns together.
void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};
struct MatchParamDeleter {
  void operator()(OnigMatchParam* p) const { onig_free_match_param(p); }
};

// Patterns come from downloaded tokenizer files: bound the backtracking of
// one search, so a pathological pattern fails the encode instead of hanging
// it. Real tokenizer patterns stay orders of magnitude below this.
constexpr unsigned long RETRY_LIMIT_IN_SEARCH = 50'000'000;

int compile(std::string_view pattern, OnigRegex* re, OnigErrorInfo* info) {
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  return onig_new(re, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                  ONIG_SYNTAX_ONIGURUMA, info);
}

}  // namespace

// The temporary expansion lives until the delegated constructor returns, so the view of it stays
// valid throughout.
Regex::Regex(std::string_view pattern) : Regex(pattern, expand_unicode_classes(pattern)) {}

Regex::Regex(std::string_view pattern, std::string_view expanded) : regex_(nullptr) {
  initialize_oniguruma();
  // The pattern with its Unicode classes spelt out as ranges; should the
  // rewriting ever yield a pattern the engine refuses, the pattern as written
  // still serves, with the engine's own classes.
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  int r = compile(expanded, &re, &info);
  // An unchanged pattern is not tried twice. After a second attempt r and info describe the
  // pattern as written, which is also the one quoted in the error.
  if (r != ONIG_NORMAL && expanded != pattern) r = compile(pattern, &re, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, r, &info);
    throw Error("tokenizer: bad regex " + clip(pattern) + ": " +
                reinterpret_cast<const char*>(message));
  }
  regex_ = re;
}

Regex::~Regex() {
  if (regex_ != nullptr) onig_free(static_cast<OnigRegex>(regex_));
}

// Traced for a* on "baa": the empty match (0,0) is kept, the repeat at 0 is skipped by moving to
// 1, then (1,3) is kept, and the empty match at 3 touches the previous end, so the scan stops with
// two ranges.
std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  std::unique_ptr<OnigMatchParam, MatchParamDeleter> param(onig_new_match_param());
  if (!region || !param) throw Error("tokenizer: out of memory for a regex search");
  onig_initialize_match_param(param.get());
  onig_set_retry_limit_in_search_of_match_param(param.get(), RETRY_LIMIT_IN_SEARCH);
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = str + text.size();
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  while (pos <= text.size()) {
    onig_region_clear(region.get());
    // The subject still begins at str and only the start position moves, so lookbehind and anchors
    // see the text before pos, and the region's offsets count from the start of the text.
    int r = onig_search_with_param(static_cast<OnigRegex>(regex_), str, end, str + pos, end,
                                   region.get(), ONIG_OPTION_NONE, param.get());
    // ONIG_MISMATCH is itself negative, so it has to be tested before the general error check.
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(message, r);
      throw Error(std::string("tokenizer: regex search failed: ") + reinterpret_cast<const char*>(message));
    }
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_end == e) {
      if (pos >= text.size()) break;
      pos += utf8_length(static_cast<unsigned char>(text[pos]));
      continue;
    }
    out.emplace_back(s, e);
    have_last = true;
    last_end = e;
    pos = e;
    if (s == e) {
      if (pos >= text.size()) break;
    }
  }
  return out;
}

// Works byte by byte: a.b becomes a\.b, and bytes of multi-byte characters pass unchanged, so
// UTF-8 stays intact.
std::string regex_escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
      case '-': case '~':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

// A hit returns before any budget check, so a repeated pattern costs nothing. No lock guards the
// map and counters, so calls on one cache must not overlap.
std::shared_ptr<const Regex> RegexCache::get(std::string_view pattern) {
  if (auto it = compiled_.find(pattern); it != compiled_.end()) return it->second;
  auto refuse = [](const std::string& what, std::size_t limit) {
    throw Error("tokenizer: the patterns of the file pass " + std::to_string(limit / 1024) + " KiB " + what);
  };
  if (bytes_ + pattern.size() > MAX_PATTERN_BYTES) refuse("together", MAX_PATTERN_BYTES);
  // The expansion may use only what is left of the budget, so expanded_bytes_ never passes
  // MAX_EXPANDED_BYTES and the subtraction cannot wrap.
  std::optional<std::string> expanded =
      expand_unicode_classes_within(pattern, MAX_EXPANDED_BYTES - expanded_bytes_);
  if (!expanded) refuse("with their character classes spelt out", MAX_EXPANDED_BYTES);
  auto regex = std::make_shared<const Regex>(pattern, *expanded);
  // Charged only once the pattern has compiled, so one that throws leaves both totals and the map
  // as they were.
  bytes_ += pattern.size();
  expanded_bytes_ += expanded->size();
  compiled_.emplace(std::string(pattern), regex);
  return regex;
}

}  // namespace morvane::embed::tokenizer
