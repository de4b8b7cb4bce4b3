// The ONNX engine's own table for the catalogue's models: how each embedding
// model pools its token vectors, which files each built-in reranker needs,
// and the tokenizer files every model is loaded with. Pure data.
#pragma once

#include <span>
#include <string_view>

namespace morvane::embed {

enum class Pooling {
  Cls,   // the first token's vector
  Mean,  // the mean of the token vectors under the attention mask
};

// The pooling of an embedding model by catalogue id (unknown ids: the
// default model's, CLS).
Pooling pooling_for_model(std::string_view catalogue_id);

struct RerankerFiles {
  std::string_view model_file;
  std::span<const std::string_view> data_files;
};

// The model files of a built-in reranker by name (unknown names: the
// default built-in's).
RerankerFiles reranker_files_for(std::string_view name);

// The tokenizer files fetched with every built-in model, in fetch order.
// All four are required.
inline constexpr std::string_view ENGINE_TOKENIZER_FILES[] = {
    "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"};

// Texts per model call.
inline constexpr std::size_t ENGINE_BATCH_SIZE = 256;

}  // namespace morvane::embed
