// The reranking engine over one cross-encoder ONNX model: tokenises each
// (query, document) pair, runs the model in batches and returns the raw
// relevance logit of every document.
//
// Model contract: int64 inputs "input_ids" and "attention_mask" [batch,
// seq], "token_type_ids" only when declared; output "logits" (else the
// first output) of shape [batch] or [batch, k], whose first column is the
// score.
//
// Not thread-safe: its owner holds it behind a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embed/onnx_models.h"
#include "embed/ort/session.h"
#include "embed/tokenizer/tokenizer.h"

namespace morvane::embed {

class TextRerank {
 public:
  // Throws ort::OrtError or morvane::Error like TextEmbedding::load (the
  // special tokens of the pair template must fit the length limit).
  static std::unique_ptr<TextRerank> load(const std::filesystem::path& model_path, Tokenizer tokenizer,
                                          const ort::SessionOptions& options = {});

  // One raw score per document, in document order. An empty list never
  // reaches the runtime. Throws morvane::Error.
  std::vector<float> score(std::string_view query, const std::vector<std::string>& documents,
                           std::size_t batch_size = ENGINE_BATCH_SIZE);

  const std::string& output_name() const { return output_name_; }
  bool uses_token_type_ids() const { return token_types_; }
  // Number of runtime calls made so far.
  std::size_t runs() const { return runs_; }

 private:
  TextRerank(std::unique_ptr<ort::Session> session, Tokenizer tokenizer);

  std::unique_ptr<ort::Session> session_;
  Tokenizer tokenizer_;
  std::string output_name_;
  bool token_types_ = false;
  std::size_t runs_ = 0;
  std::vector<std::int64_t> ids_, mask_, types_;
};

}  // namespace morvane::embed
