// An Oniguruma regular expression (the engine and syntax the reference
// tokenizer uses for its Split, Replace and ByteLevel patterns), with its
// Unicode classes taken from Unicode 16 as the reference's are (see
// regex_classes.h). Immutable after construction; find_all is safe from
// several threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::embed::tokenizer {

class Regex {
 public:
  // Throws morvane::Error ("tokenizer: bad regex ...") when the pattern does
  // not compile.
  explicit Regex(std::string_view pattern);
  // The same with the pattern's classes already expanded
  // (expand_unicode_classes).
  Regex(std::string_view pattern, std::string_view expanded);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Byte ranges [start, end) of the successive non-overlapping matches in
  // `text`. An empty match right after the previous match is skipped by
  // advancing one character, so the scan always ends. Throws morvane::Error
  // when a search exceeds the backtracking limit.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  void* regex_;  // OnigRegex
};

// The pattern text that matches `literal` exactly.
std::string regex_escape(std::string_view literal);

// The patterns of one tokenizer file, each compiled once. A compiled
// pattern takes far more memory than its text (an alternative about 300
// bytes, a \p{L} its 700 ranges), so the distinct patterns of a file are
// bounded together: at most MAX_PATTERN_BYTES as written and
// MAX_EXPANDED_BYTES with their classes expanded, which keeps their
// compiled forms within a few MiB. Real tokenizers use one to three
// patterns of at most a few hundred bytes (the byte-level pattern expands
// to 26 KiB).
class RegexCache {
 public:
  static constexpr std::size_t MAX_PATTERN_BYTES = 16 * 1024;
  static constexpr std::size_t MAX_EXPANDED_BYTES = 1024 * 1024;

  // The compiled `pattern`. Throws morvane::Error when it does not compile
  // or passes the bounds.
  std::shared_ptr<const Regex> get(std::string_view pattern);

 private:
  std::map<std::string, std::shared_ptr<const Regex>, std::less<>> compiled_;
  std::size_t bytes_ = 0;
  std::size_t expanded_bytes_ = 0;
};

}  // namespace morvane::embed::tokenizer
