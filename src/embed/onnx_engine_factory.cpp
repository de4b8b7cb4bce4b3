/*
 * Builds a factory whose three lambdas forward their arguments to the ONNX openers and return the
 * result as the interface's shared pointer; building it loads no model, since loading happens when
 * a member is called.
 */
#include "embed/onnx_engine_factory.h"

#include "embed/onnx_embedder.h"
#include "embed/onnx_reranker.h"

namespace morvane::embed {

EngineFactory onnx_engine_factory() {
  EngineFactory f;
  f.open_embedder = [](const EmbeddingModelInfo& model) -> std::shared_ptr<Embedder> {
    return OnnxEmbedder::open(model);
  };
  f.open_reranker = [](const RerankerModelInfo& model) -> std::shared_ptr<Reranker> {
    return OnnxReranker::open(model);
  };
  f.download_reranker = [](std::string_view hub_repo, std::string_view model_id) -> std::shared_ptr<Reranker> {
    return download_user_defined_reranker(hub_repo, model_id);
  };
  return f;
}

}  // namespace morvane::embed
