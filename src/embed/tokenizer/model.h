// Tokenization models: a pre-tokenized word becomes token ids.
// Models are immutable after loading and safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::embed::tokenizer {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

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
std::unique_ptr<Model> load_model(const nlohmann::json& section);

std::unique_ptr<Model> load_wordpiece(const nlohmann::json& section);
std::unique_ptr<Model> load_unigram(const nlohmann::json& section);
std::unique_ptr<Model> load_bpe(const nlohmann::json& section);

}  // namespace morvane::embed::tokenizer
