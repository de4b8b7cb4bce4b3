#include "embed/onnx_models.h"

#include <array>

#include "embed/catalogue.h"

namespace morvane::embed {
namespace {

constexpr std::array<std::string_view, 1> BGE_RERANKER_V2_M3_DATA = {"model.onnx.data"};

struct RerankerEntry {
  std::string_view name;
  RerankerFiles files;
};

// The ONNX exports named in the catalogue keep their graph under onnx/,
// except the bge-reranker-v2-m3 export, which keeps it (and its weights) at
// the repository's root.
const std::array<RerankerEntry, 4> RERANKER_FILES = {{
    {"bge-reranker-base", {"onnx/model.onnx", {}}},
    {"bge-reranker-v2-m3", {"model.onnx", BGE_RERANKER_V2_M3_DATA}},
    {"jina-reranker-v2-base-multilingual", {"onnx/model.onnx", {}}},
    {DEFAULT_RERANKER_NAME, {"onnx/model.onnx", {}}},
}};

}  // namespace

Pooling pooling_for_model(std::string_view catalogue_id) {
  // jina-embeddings-v2 was trained with mean pooling; the BGE models use
  // their CLS vector.
  if (catalogue_id == JINA_CODE_EMBEDDER_ID) return Pooling::Mean;
  return Pooling::Cls;
}

RerankerFiles reranker_files_for(std::string_view name) {
  for (const RerankerEntry& e : RERANKER_FILES) {
    if (e.name == name) return e.files;
  }
  return RERANKER_FILES.back().files;
}

}  // namespace morvane::embed
