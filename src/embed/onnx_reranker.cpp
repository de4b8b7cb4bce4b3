/*
 * Opens cross-encoder models and turns their raw scores into values between 0 and 1. Both ways of
 * opening fetch the files, build a tokenizer and load an engine, but they use different hub
 * settings and report failures differently. Scoring then runs through that engine under the
 * object's mutex, because the engine reuses its buffers between calls.
 */
#include "embed/onnx_reranker.h"

#include <cmath>

#include "embed/engine_factory.h"
#include "embed/hub/hub_client.h"
#include "embed/onnx_model_files.h"
#include "embed/onnx_models.h"

namespace morvane::embed {

// Maps 0 to 0.5 and 2 to about 0.88. For a very negative x, such as -100, the exponential
// overflows to infinity and the result is 0, not NaN.
float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

OnnxReranker::OnnxReranker(std::string model_id, std::unique_ptr<TextRerank> engine)
    : model_id_(std::move(model_id)), engine_(std::move(engine)) {}

std::shared_ptr<OnnxReranker> OnnxReranker::try_open(std::string_view name) {
  return open(builtin_reranker_for_name(name));
}

std::shared_ptr<OnnxReranker> OnnxReranker::open(const RerankerModelInfo& model) {
  try {
    hub::HubClient client(hub::engine_hub_settings_from_env());
    RerankerFiles files = reranker_files_for(model.name);
    ModelFiles fetched = fetch_model_files(client, model.hub_repo, files.model_file, files.data_files);
    auto engine = TextRerank::load(fetched.model, Tokenizer::from_json(fetched.tokenizer, MODEL_MAX_TOKENS));
    return std::make_shared<OnnxReranker>(std::string(model.name), std::move(engine));
  } catch (const std::exception& e) {
    throw EmbedderError::load_failed(std::string(ENGINE_NAME) + " reranker init: " + e.what());
  }
}

std::vector<float> OnnxReranker::rerank(std::string_view query, const std::vector<std::string>& documents) const {
  if (documents.empty()) return {};
  std::vector<float> raw;
  {
    // The lock covers the engine call alone; the conversion below works on local vectors and needs
    // no lock.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      raw = engine_->score(query, documents);
    } catch (const std::exception& e) {
      throw EmbedderError::call_failed(std::string(ENGINE_NAME) + " rerank: " + e.what());
    }
  }
  // One score per document, in document order; a document the engine gave
  // no score keeps 0.
  std::vector<float> scores(documents.size(), 0.0f);
  for (std::size_t i = 0; i < raw.size() && i < scores.size(); ++i) scores[i] = logistic(raw[i]);
  return scores;
}

std::shared_ptr<OnnxReranker> download_user_defined_reranker(std::string_view hub_repo, std::string_view model_id) {
  hub::HubClient client(hub::hub_settings_from_env());
  TokenizerFiles tokenizer = fetch_tokenizer_files(client, hub_repo, RERANKER_TOKENIZER_FILES);
  std::filesystem::path model;
  // Any failure of the first path leads to the second, not just a missing file. If the second
  // fails too, its error is the one the caller sees.
  try {
    model = client.get(hub_repo, RERANKER_MODEL_FILE);
  } catch (const std::exception&) {
    model = client.get(hub_repo, RERANKER_MODEL_FILE_FALLBACK);
  }
  auto engine = TextRerank::load(model, Tokenizer::from_json(tokenizer, MODEL_MAX_TOKENS));
  return std::make_shared<OnnxReranker>(std::string(model_id), std::move(engine));
}

}  // namespace morvane::embed
