// Pre-tokenizers: split normalised text into the words the model sees.
// Immutable after loading; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "embed/tokenizer/json_reader.h"
#include "embed/tokenizer/regex.h"

namespace morvane::embed::tokenizer {

// A stretch of the input on its way through the pipeline. `token` >= 0 marks
// an added token already resolved to its id (left alone by every stage).
struct Piece {
  std::string text;
  // The stretch begins at the start of the input (Metaspace's "first"
  // scheme). Tracked by position, not by character alignment: when a
  // pre-tokenizer splits before Metaspace, a piece that starts after
  // characters the normalizer produced from the first input character is
  // not counted (the reference counts it). No known model combines the two.
  bool at_origin = false;
  int64_t token = -1;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Appends the non-empty pieces `piece` splits into. Throws
  // morvane::Error when a sequence of stages makes the pieces longer than
  // `limit` bytes together.
  virtual void split(Piece&& piece, std::vector<Piece>& out, std::size_t limit) const = 0;
};

// Runs `pre` over every piece that is not an added token; the pieces may
// grow to growth_limit() of their size together.
void pre_tokenize(const PreTokenizer& pre, std::vector<Piece>& pieces);

// Builds the pre-tokenizer of a `pre_tokenizer` section (null gives
// nullptr). Throws morvane::Error naming an unknown type.
std::unique_ptr<PreTokenizer> load_pre_tokenizer(const Json& section, RegexCache& regexes);

// The byte-level alphabet: the printable character standing for each byte.
const std::string& byte_level_char(unsigned char byte);

}  // namespace morvane::embed::tokenizer
