// Normalizers: text-to-text rewrites applied to each stretch of input
// between added tokens, before pre-tokenization. Immutable after loading;
// thread-safe.
#pragma once

#include <memory>
#include <string>

#include "embed/tokenizer/json_reader.h"
#include "embed/tokenizer/regex.h"

namespace morvane::embed::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

// Builds the normalizer of a `normalizer` section (null gives nullptr).
// Throws morvane::Error naming an unknown type.
std::unique_ptr<Normalizer> load_normalizer(const Json& section, RegexCache& regexes);

}  // namespace morvane::embed::tokenizer
