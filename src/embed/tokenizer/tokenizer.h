// The model tokenizer: reads a HuggingFace `tokenizer.json` (with
// `config.json`, `tokenizer_config.json` and `special_tokens_map.json`) and
// turns texts into the token ids, type ids and attention masks the embedding
// and reranking models were trained with. The ids must equal those of the
// reference tokenizers library exactly; retrieval silently degrades otherwise.
//
// Supported components (anything else is a load failure naming the type):
//   models          WordPiece, Unigram, BPE (byte-level or not)
//   normalizers     BertNormalizer, Precompiled, NFC, NFD, NFKC, NFKD,
//                   Lowercase, Strip, StripAccents, Replace, Prepend, Sequence
//   pre-tokenizers  BertPreTokenizer, Metaspace, ByteLevel, Whitespace,
//                   WhitespaceSplit, Split, Punctuation, Digits, Sequence
//   post-processors TemplateProcessing, BertProcessing, RobertaProcessing,
//                   ByteLevel (no effect on ids), Sequence
// The decoder section is not read: decoding is never needed.
//
// Loading follows the embedding engine's rules: truncation (longest first,
// right side) to min(max_length, model_max_length of tokenizer_config.json),
// special tokens counted inside that length; batch padding to the longest
// encoding of the batch, on the right, with `pad_token_id` of config.json
// (0 when absent); every string or object entry of special_tokens_map.json is
// added as a special token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::embed {

// The model inputs of one text (or text pair). The three vectors always have
// the same length; padding positions have attention mask 0.
struct Encoding {
  std::vector<int64_t> ids;
  std::vector<int64_t> type_ids;
  std::vector<int64_t> attention_mask;
  std::size_t size() const { return ids.size(); }
};

// The contents of the four tokenizer files. Only `tokenizer_json` is
// required; an empty text stands for a missing file.
struct TokenizerFiles {
  std::string tokenizer_json;
  std::string config_json;
  std::string tokenizer_config_json;
  std::string special_tokens_map_json;
};

// The longest input a model is fed, in tokens (special tokens included).
inline constexpr std::size_t MAX_MODEL_TOKENS = 512;

// The largest tokenizer file that is loaded. Real ones take a few MiB, the
// largest multilingual ones about 35 MiB; a file beyond this is damaged or
// hostile, and loading takes up to ten times a file's size in memory.
inline constexpr std::size_t MAX_TOKENIZER_FILE_BYTES = std::size_t{128} << 20;

// Throws morvane::Error ("tokenizer: NAME has N bytes; a tokenizer file
// may have at most 134217728 (128 MiB)") when `bytes` is past
// MAX_TOKENIZER_FILE_BYTES.
void check_tokenizer_file_size(std::string_view name, std::uintmax_t bytes);

// Reads a tokenizer file, refusing it by its size before reading when it is
// too large. Throws morvane::Error.
std::string read_tokenizer_file(const std::filesystem::path& path);

namespace tokenizer {
struct Pipeline;  // the loaded components (internal)
}

// A loaded tokenizer. Immutable after loading: every member function is const
// and safe to call from several threads at once. Movable, not copyable.
class Tokenizer {
 public:
  // Reads "tokenizer.json", "config.json", "tokenizer_config.json" and
  // "special_tokens_map.json" from `dir` (only the first is required).
  // Throws morvane::Error ("tokenizer: ...") when a file cannot be read, is
  // not JSON, or names a component type this implementation does not know.
  static Tokenizer from_files(const std::filesystem::path& dir,
                              std::size_t max_length = MAX_MODEL_TOKENS);

  // The same from file contents already in memory (hub-downloaded models).
  static Tokenizer from_json(const TokenizerFiles& files,
                             std::size_t max_length = MAX_MODEL_TOKENS);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  ~Tokenizer();

  // One text with the model's special tokens, truncated to max_length().
  // Invalid UTF-8 is decoded lossily (U+FFFD) first. Throws morvane::Error
  // only when the model cannot tokenize (a WordPiece or Unigram vocabulary
  // without its unknown token met an unknown word).
  Encoding encode(std::string_view text) const;

  // A text pair (query, document) as cross-encoders take it: both
  // sequences with the pair template; truncated longest-first so the whole
  // fits max_length().
  Encoding encode_pair(std::string_view first, std::string_view second) const;

  // encode() of every text, each padded on the right to the longest of the
  // batch. An empty list gives an empty list.
  std::vector<Encoding> encode_batch(const std::vector<std::string>& texts) const;

  // encode_pair() of every pair, padded like encode_batch().
  std::vector<Encoding> encode_pair_batch(
      const std::vector<std::pair<std::string, std::string>>& pairs) const;

  // The id of a token of the vocabulary or of the added tokens.
  std::optional<int64_t> token_to_id(std::string_view token) const;

  // Throws morvane::Error ("tokenizer: the special tokens (N) do not fit the
  // length limit (M)") when the template adds more tokens to one text (with
  // `pair`, to a text pair) than max_length(): every such encode would
  // fail, so a model is refused at load for a tokenizer that cannot encode
  // the inputs it takes.
  void check_special_tokens_fit(bool pair) const;

  // The truncation length in use: min(max_length, model_max_length).
  std::size_t max_length() const;
  // The id written at padding positions.
  int64_t pad_id() const;

 private:
  explicit Tokenizer(std::unique_ptr<tokenizer::Pipeline> pipeline);
  std::unique_ptr<tokenizer::Pipeline> pipeline_;
};

}  // namespace morvane::embed
