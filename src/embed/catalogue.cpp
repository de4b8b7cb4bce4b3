/*
 * Answers lookups over constant tables of embedding and reranking models. An alias goes through
 * map_builtin_id to become an id, and embedding_model_for_id then finds the entry for that id. The
 * second step knows no aliases, so "m3" passed to it directly gives the default model. Results are
 * references and views into static tables, so callers may keep them.
 */
#include "embed/catalogue.h"

#include <array>
#include <string>

#include "core/util/text.h"
#include "embed/diag.h"

namespace morvane::embed {
namespace {

// Needs static storage: the catalogue entry below holds only a span over this array.
constexpr std::array<std::string_view, 2> BGE_M3_DATA_FILES = {"onnx/model.onnx_data",
                                                               "onnx/Constant_7_attr__value"};

// The default must stay first, because embedding_model_for_id returns element 0 for an unknown id.
const std::array<EmbeddingModelInfo, 3> EMBEDDING_MODELS = {{
    {DEFAULT_EMBEDDER_ID, 384, "Xenova/bge-small-en-v1.5", "onnx/model.onnx", {}},
    {JINA_CODE_EMBEDDER_ID, 768, "jinaai/jina-embeddings-v2-base-code", "onnx/model.onnx", {}},
    {BGE_M3_EMBEDDER_ID, 1024, "BAAI/bge-m3", "onnx/model.onnx", BGE_M3_DATA_FILES},
}};

// The default must stay last, because builtin_reranker_for_name falls back to back().
constexpr std::array<RerankerModelInfo, 4> BUILTIN_RERANKERS = {{
    {"bge-reranker-base", "BAAI/bge-reranker-base"},
    {"bge-reranker-v2-m3", "rozgo/bge-reranker-v2-m3"},
    {"jina-reranker-v2-base-multilingual", "jinaai/jina-reranker-v2-base-multilingual"},
    {DEFAULT_RERANKER_NAME, "jinaai/jina-reranker-v1-turbo-en"},
}};

constexpr std::array<RerankerModelInfo, 3> HUB_RERANKERS = {{
    {"ms-marco-minilm-l-4-v2", "cross-encoder/ms-marco-MiniLM-L4-v2"},
    {"ms-marco-tinybert-l-2-v2", "cross-encoder/ms-marco-TinyBERT-L2-v2"},
    {"jina-reranker-v1-tiny-en", "jinaai/jina-reranker-v1-tiny-en"},
}};

constexpr std::array<std::string_view, 6> DISABLE_WORDS = {"0", "no", "off", "noop", "none", "false"};

}  // namespace

std::span<const EmbeddingModelInfo> embedding_catalogue() { return EMBEDDING_MODELS; }

const EmbeddingModelInfo& embedding_model_for_id(std::string_view id) {
  for (const auto& m : EMBEDDING_MODELS) {
    if (m.id == id) return m;
  }
  return EMBEDDING_MODELS[0];
}

bool is_disable_value(std::string_view lowered) {
  for (auto w : DISABLE_WORDS) {
    if (w == lowered) return true;
  }
  return false;
}

// The disable words choose the default model here, not the absence of one, and do so without the
// printed warning that an unknown word causes.
std::string_view map_builtin_id(std::string_view lowered) {
  if (lowered == "bge-small-en-v1.5" || lowered == "bge-small" || lowered == "default" ||
      is_disable_value(lowered)) {
    return DEFAULT_EMBEDDER_ID;
  }
  if (lowered == "jina-v2-base-code" || lowered == "jina-code" || lowered == "jina-embeddings-v2-base-code") {
    return JINA_CODE_EMBEDDER_ID;
  }
  if (lowered == "bge-m3" || lowered == "m3") return BGE_M3_EMBEDDER_ID;
  print_brain_line("morvane-brain: unknown embedder " + util::debug_quote(lowered) +
                   ", falling back to bge-small-en-v1.5");
  return DEFAULT_EMBEDDER_ID;
}

std::span<const RerankerModelInfo> builtin_rerankers() { return BUILTIN_RERANKERS; }

const RerankerModelInfo& builtin_reranker_for_name(std::string_view name) {
  for (const auto& r : BUILTIN_RERANKERS) {
    if (r.name == name) return r;
  }
  return BUILTIN_RERANKERS.back();
}

std::span<const RerankerModelInfo> hub_rerankers() { return HUB_RERANKERS; }

}  // namespace morvane::embed
