// Secret redaction: replaces credentials in free text by "[REDACTED:<name>]"
// before the brain store persists the text. Thirteen named patterns, compiled
// once per process; every function here is thread-safe and never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace morvane::brain {

struct SecretPattern {
  const char* name;  // static text, used in markers and summaries
  const re2::RE2* regex;
  // Whether a match must begin at a Unicode word boundary (RE2's \b is ASCII
  // only, so the boundary is checked by hand).
  bool word_boundary;
};

// One replaced match; offsets are bytes of the INPUT text, on character
// boundaries.
struct Redaction {
  const char* name;
  std::size_t start;
  std::size_t len;
};

struct RedactionResult {
  std::string text;
  std::vector<Redaction> redactions;  // ascending by start

  // "" when nothing was replaced; else "redacted N secret[s]: a, b" with the
  // distinct names in byte order.
  std::string summary() const;
};

// The shared pattern table, in tie-breaking order; built on first use (one
// thread builds, concurrent callers wait), then read-only until exit.
const std::vector<SecretPattern>& patterns();

// Rewrites `text`. Matches of all patterns are gathered, sorted by start
// (longer first, then table order); a match starting inside a kept one is
// dropped, and when it reaches beyond the kept one's end the kept
// replacement is extended to cover it, so no tail of a secret stays in the
// clear. A PEM private-key begin marker without an end marker is redacted to
// the end of the text (or to the next marker).
//
// Markers ("[REDACTED:<pattern name>]") are never part of a match: patterns
// are searched in the stretches between them. Replacing is repeated until
// no pattern matches any more, so redacting the result again changes
// nothing.
RedactionResult redact_secrets(std::string_view text);

// The redacted form of the first `cut` bytes of `text`. The whole text is
// redacted before it is cut, so a secret that begins before the cut and
// runs past it is replaced by its whole marker (the result may then run a
// little past the cut) instead of leaving a shortened, unmatched fragment in
// the clear.
std::string redacted_head(std::string_view text, std::size_t cut);

}  // namespace morvane::brain
