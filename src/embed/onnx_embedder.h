// The ONNX-backed embedder: one loaded catalogue model behind one mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "embed/catalogue.h"
#include "embed/embedder.h"
#include "embed/onnx_text_embedding.h"

namespace morvane::embed {

class OnnxEmbedder final : public Embedder {
 public:
  // Loads the catalogue model whose id equals `catalogue_id` exactly; any
  // other text loads bge-small-en-v1.5. The model's files (graph, external
  // data, the four tokenizer files) come from the engine's cache, and are
  // downloaded into it from the hub on first use (see hub_client.h for the
  // cache folder, HF_HOME and HF_ENDPOINT). Inputs are cut to 512 tokens.
  // Throws EmbedderError LoadFailed "ort init: <engine error>". May block
  // on the network. Thread-safe.
  static std::shared_ptr<OnnxEmbedder> try_open(std::string_view catalogue_id);
  static std::shared_ptr<OnnxEmbedder> open(const EmbeddingModelInfo& model);

  // `model_id` and `dim` are the catalogue entry's.
  OnnxEmbedder(std::string_view model_id, std::size_t dim, std::unique_ptr<TextEmbedding> engine);

  // One vector for `text`. Throws EmbedderError: CallFailed "ort embed:
  // <engine error>" or "empty result"; DimMismatch when the model's vectors
  // are not `dim()` long.
  std::vector<float> embed(std::string_view text) const override;
  std::string model_id() const override { return model_id_; }
  std::size_t dim() const override { return dim_; }
  // The whole list in one locked engine call (256 texts per model run). An
  // empty list returns at once without locking. Throws EmbedderError:
  // CallFailed "ort embed_batch: <engine error>" or "ort returned N vectors
  // for M texts"; DimMismatch for the first vector of another length.
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const override;

 private:
  std::string model_id_;
  std::size_t dim_;
  mutable std::mutex mutex_;
  std::unique_ptr<TextEmbedding> engine_;  // guarded by mutex_
};

}  // namespace morvane::embed
