// The catalogue of embedding and reranking models: ids, aliases, vector
// lengths and the hub repositories their files come from. Pure data and pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace morvane::embed {

// One embedding model. `data_files` are extra files that must sit beside the
// model file (external weights), fetched with it.
struct EmbeddingModelInfo {
  std::string_view id;          // catalogue id, as stored in memories.embedding_model
  std::size_t dim;              // vector length
  std::string_view hub_repo;    // "owner/name" on the model hub
  std::string_view model_file;  // path of the ONNX graph inside the repository
  std::span<const std::string_view> data_files;
};

inline constexpr std::string_view DEFAULT_EMBEDDER_ID = "bge-small-en-v1.5";
inline constexpr std::string_view JINA_CODE_EMBEDDER_ID = "jina-v2-base-code";
inline constexpr std::string_view BGE_M3_EMBEDDER_ID = "bge-m3";

// Every model is opened with this maximum input length (longer texts are cut
// to their first tokens by the tokenizer).
inline constexpr std::size_t MODEL_MAX_TOKENS = 512;

// The three embedding models, default first.
std::span<const EmbeddingModelInfo> embedding_catalogue();

// The entry whose id equals `id` exactly; any other text (unknown ids
// included) gives the default model's entry. Never fails.
const EmbeddingModelInfo& embedding_model_for_id(std::string_view id);

// The alias table. `lowered` is compared exactly (callers lower-case it):
//   "bge-small-en-v1.5" "bge-small" "default" and the disable words -> bge-small-en-v1.5
//   "jina-v2-base-code" "jina-code" "jina-embeddings-v2-base-code" -> jina-v2-base-code
//   "bge-m3" "m3"                                                  -> bge-m3
// Anything else gives the default after printing one line on standard error:
//   morvane-brain: unknown embedder "<text debug-quoted>", falling back to bge-small-en-v1.5
std::string_view map_builtin_id(std::string_view lowered);

// True for "0", "no", "off", "noop", "none", "false" (exact match).
bool is_disable_value(std::string_view lowered);

// A reranking model. Built-in rerankers come from the engine's own table;
// hub-downloaded ones are fetched file by file (see hub_reranker_repo).
struct RerankerModelInfo {
  std::string_view name;
  std::string_view hub_repo;
};

inline constexpr std::string_view DEFAULT_RERANKER_NAME = "jina-reranker-v1-turbo-en";

// The four built-in rerankers, default last.
std::span<const RerankerModelInfo> builtin_rerankers();
// The built-in entry named exactly `name`; any other text gives the default
// built-in (jina-reranker-v1-turbo-en).
const RerankerModelInfo& builtin_reranker_for_name(std::string_view name);
// The three known hub-downloaded rerankers.
std::span<const RerankerModelInfo> hub_rerankers();

// The files of a hub-downloaded reranker, fetched in this order before the
// model file; then RERANKER_MODEL_FILE, or RERANKER_MODEL_FILE_FALLBACK when
// the repository has no such file.
inline constexpr std::string_view RERANKER_TOKENIZER_FILES[] = {
    "tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"};
inline constexpr std::string_view RERANKER_MODEL_FILE = "onnx/model.onnx";
inline constexpr std::string_view RERANKER_MODEL_FILE_FALLBACK = "model.onnx";

}  // namespace morvane::embed
