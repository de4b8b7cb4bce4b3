// Tokenization models: a pre-tokenized word becomes token ids.
// Models are immutable after loading and safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/tokenizer/json_reader.h"
#include "embed/tokenizer/token_table.h"

namespace morvane::embed::tokenizer {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of the tokens of `word` (non-empty). Throws
  // morvane::Error when the word cannot be tokenized (no unknown token).
  virtual void tokenize(std::string_view word, std::vector<int64_t>& ids) const = 0;
  virtual std::optional<int64_t> token_to_id(std::string_view token) const = 0;
  // The size the reference reports (entries of the vocabulary).
  virtual std::size_t vocab_size() const = 0;
};

// Builds the model of a `model` section. Throws morvane::Error on an
// unknown type or a malformed section.
std::unique_ptr<Model> load_model(const Json& section);

std::unique_ptr<Model> load_wordpiece(const Json& section);
std::unique_ptr<Model> load_unigram(const Json& section);
std::unique_ptr<Model> load_bpe(const Json& section);

// A {"token": id, ...} vocabulary as a table (a later duplicate wins; every
// id must be an integer from 0 to 2^32 - 1, as the reference requires).
// `model` names the model in errors. Not finished.
TokenTable read_vocab_object(const Json& vocab, const std::string& model);

}  // namespace morvane::embed::tokenizer
