// An Oniguruma regular expression (the engine and syntax the reference
// tokenizer uses for its Split, Replace and ByteLevel patterns), with its
// Unicode classes taken from Unicode 16 as the reference's are (see
// regex_classes.h). Immutable after construction; find_all is safe from
// several threads at once.
#pragma once

#include <cstddef>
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

}  // namespace morvane::embed::tokenizer
