// The embedding engine over one ONNX model: tokenises texts, runs the model
// in batches, pools the token vectors and L2-normalises the result.
//
// Model contract: int64 inputs "input_ids" and "attention_mask" [batch,
// seq], plus "token_type_ids" only when the model declares it. The output
// used is "last_hidden_state" when present, else "sentence_embedding", else
// the first output. A [batch, seq, dim] output is pooled (CLS or masked
// mean); a [batch, dim] output is taken as already pooled.
//
// Not thread-safe: its owner holds it behind a mutex (one per loaded model).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "embed/onnx_models.h"
#include "embed/ort/session.h"
#include "embed/tokenizer/tokenizer.h"

namespace morvane::embed {

// Where the time of the calls so far went; the benchmark reads it.
struct EngineTimings {
  std::chrono::nanoseconds total{0};  // whole embed() calls
  std::chrono::nanoseconds run{0};    // inside the runtime's Run
};

// Pools one row of a [batch, seq, dim] output: the first token (CLS) or the
// mean of the vectors whose mask is 1 (divided by at least 1e-9).
std::vector<float> pool_tokens(const float* hidden, std::size_t seq, std::size_t dim, const std::int64_t* mask,
                               Pooling pooling);

// v / (|v| + 1e-12), in 32-bit arithmetic.
void l2_normalize(std::vector<float>& v);

class TextEmbedding {
 public:
  // Opens the model file with the process-wide runtime. Throws
  // ort::OrtError (the runtime's text) or morvane::Error when the model has
  // no usable inputs or outputs, or when the tokenizer's special tokens
  // alone do not fit its length limit (no text could be embedded).
  static std::unique_ptr<TextEmbedding> load(const std::filesystem::path& model_path, Tokenizer tokenizer,
                                             Pooling pooling, const ort::SessionOptions& options = {});

  // One normalised vector per text, in order, the texts sent
  // `batch_size` at a time. Throws morvane::Error (tokenizer or runtime text,
  // or "non-finite vector for text <n> (component <i>)" when the model's
  // output pools to NaN or infinity).
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                        std::size_t batch_size = ENGINE_BATCH_SIZE);

  const std::string& output_name() const { return output_name_; }
  bool uses_token_type_ids() const { return token_types_; }
  const EngineTimings& timings() const { return timings_; }

 private:
  TextEmbedding(std::unique_ptr<ort::Session> session, Tokenizer tokenizer, Pooling pooling);
  void embed_batch(const std::vector<std::string>& texts, std::vector<std::vector<float>>& out);

  std::unique_ptr<ort::Session> session_;
  Tokenizer tokenizer_;
  Pooling pooling_;
  std::string output_name_;
  bool token_types_ = false;
  EngineTimings timings_;
  // Input buffers kept between calls.
  std::vector<std::int64_t> ids_, mask_, types_;
};

// Builds the model inputs of a padded batch into the three buffers (type
// ids only when `with_types`) and returns the sequence length. Shared with
// the reranking engine.
std::size_t fill_inputs(const std::vector<Encoding>& batch, bool with_types, std::vector<std::int64_t>& ids,
                        std::vector<std::int64_t>& mask, std::vector<std::int64_t>& types);

// The runtime inputs over those buffers.
std::vector<ort::InputTensor> input_tensors(std::size_t rows, std::size_t seq, bool with_types,
                                            const std::vector<std::int64_t>& ids,
                                            const std::vector<std::int64_t>& mask,
                                            const std::vector<std::int64_t>& types);

}  // namespace morvane::embed
