// The ONNX-backed cross-encoder reranker: one loaded model behind one mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "embed/catalogue.h"
#include "embed/embedder.h"
#include "embed/onnx_text_rerank.h"

namespace morvane::embed {

class OnnxReranker final : public Reranker {
 public:
  // Loads the built-in reranker named exactly `name` (any other text loads
  // jina-reranker-v1-turbo-en) from the engine's cache, downloading its
  // files on first use; inputs are cut to 512 tokens. model_id() is the name
  // of the model opened. Throws EmbedderError LoadFailed "ort reranker init:
  // <engine error>". Thread-safe.
  static std::shared_ptr<OnnxReranker> try_open(std::string_view name);
  static std::shared_ptr<OnnxReranker> open(const RerankerModelInfo& model);

  OnnxReranker(std::string model_id, std::unique_ptr<TextRerank> engine);

  // The logistic of each document's raw score, 1 / (1 + e^-score) in 32-bit
  // arithmetic, in document order. No documents: an empty list at once,
  // without locking. Throws EmbedderError CallFailed "ort rerank: <engine
  // error>".
  std::vector<float> rerank(std::string_view query, const std::vector<std::string>& documents) const override;
  std::string model_id() const override { return model_id_; }

 private:
  std::string model_id_;
  mutable std::mutex mutex_;
  std::unique_ptr<TextRerank> engine_;  // guarded by mutex_
};

// A reranker from a hub repository (the hub client's own cache, HF_HOME,
// HF_ENDPOINT and token file): fetches tokenizer.json, config.json,
// tokenizer_config.json and special_tokens_map.json, then onnx/model.onnx,
// or model.onnx when that fails, and loads it with inputs cut to 512 tokens.
// Throws morvane::Error on every failure. May block on the network.
std::shared_ptr<OnnxReranker> download_user_defined_reranker(std::string_view hub_repo, std::string_view model_id);

// 1 / (1 + e^-x) in 32-bit arithmetic.
float logistic(float x);

}  // namespace morvane::embed
