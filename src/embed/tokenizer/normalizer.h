// Normalizers: text-to-text rewrites applied to each stretch of input
// between added tokens, before pre-tokenization. Immutable after loading;
// thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/util/error.h"

#include "embed/tokenizer/json_reader.h"
#include "embed/tokenizer/regex.h"

namespace morvane::embed::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites `text`. Throws TextTooLong when the result would pass
  // `limit` bytes: a file's rules may make any text grow without bound
  // (a long replacement, a prefix added to every stretch).
  virtual void normalize(std::string& text, std::size_t limit) const = 0;
};

// The most a text of `size` bytes may grow to on its way through the
// normalizer and the pre-tokenizer together. Real rules stay far below (a
// decomposition makes at most 18 characters of one).
inline constexpr std::size_t MAX_TEXT_GROWTH = 64;
inline std::size_t growth_limit(std::size_t size) { return MAX_TEXT_GROWTH * size + 64 * 1024; }

// The error of a text grown past the limit it was normalized with.
struct TextTooLong : Error {
  using Error::Error;
};

// Throws the TextTooLong of a text grown past its growth_limit().
[[noreturn]] void text_too_long();

// Builds the normalizer of a `normalizer` section (null gives nullptr).
// Throws morvane::Error naming an unknown type.
std::unique_ptr<Normalizer> load_normalizer(const Json& section, RegexCache& regexes);

}  // namespace morvane::embed::tokenizer
