/*
 * Serves text embeddings from one loaded engine. Opening gets the model files through the hub
 * cache, downloading them if needed, then builds the tokenizer and the engine. Each later call
 * runs the engine under a mutex and checks the number and width of its vectors before returning
 * them. Engine and download failures leave as EmbedderError with the failed step in the text.
 */
#include "embed/onnx_embedder.h"

#include "core/util/fs.h"
#include "embed/engine_factory.h"
#include "embed/hub/hub_client.h"
#include "embed/onnx_model_files.h"

namespace morvane::embed {
namespace {

std::string engine_text(std::string_view what, std::string_view detail) {
  std::string out(ENGINE_NAME);
  out += " ";
  out += what;
  out += ": ";
  out += detail;
  return out;
}

}  // namespace

OnnxEmbedder::OnnxEmbedder(std::string_view model_id, std::size_t dim, std::unique_ptr<TextEmbedding> engine)
    : model_id_(model_id), dim_(dim), engine_(std::move(engine)) {}

std::shared_ptr<OnnxEmbedder> OnnxEmbedder::try_open(std::string_view catalogue_id) {
  // The catalogue lookup runs outside open()'s handlers, so what it throws is not relabelled as a
  // load failure.
  return open(embedding_model_for_id(catalogue_id));
}

std::shared_ptr<OnnxEmbedder> OnnxEmbedder::open(const EmbeddingModelInfo& model) {
  try {
    hub::HubClient client(hub::engine_hub_settings_from_env());
    ModelFiles files = fetch_model_files(client, model.hub_repo, model.model_file, model.data_files);
    auto engine = TextEmbedding::load(files.model, Tokenizer::from_json(files.tokenizer, MODEL_MAX_TOKENS),
                                      pooling_for_model(model.id));
    return std::make_shared<OnnxEmbedder>(model.id, model.dim, std::move(engine));
  } catch (const EmbedderError&) {
    // Keeps its own kind instead of becoming a load failure.
    throw;
  } catch (const std::exception& e) {
    throw EmbedderError::load_failed(engine_text("init", e.what()));
  }
}

std::vector<float> OnnxEmbedder::embed(std::string_view text) const {
  std::vector<std::vector<float>> vectors;
  {
    // Held for the engine call alone; the checks below work on a local result and need no lock.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      vectors = engine_->embed({std::string(text)});
    } catch (const std::exception& e) {
      throw EmbedderError::call_failed(engine_text("embed", e.what()));
    }
  }
  if (vectors.empty()) throw EmbedderError::call_failed("empty result");
  // One text went in, so the last vector is the one for it.
  std::vector<float> v = std::move(vectors.back());
  if (v.size() != dim_) throw EmbedderError::dim_mismatch(dim_, v.size());
  return v;
}

std::vector<std::vector<float>> OnnxEmbedder::embed_batch(const std::vector<std::string>& texts) const {
  // Returns without waiting for the lock or running the engine.
  if (texts.empty()) return {};
  std::vector<std::vector<float>> vectors;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      vectors = engine_->embed(texts);
    } catch (const std::exception& e) {
      throw EmbedderError::call_failed(engine_text("embed_batch", e.what()));
    }
  }
  // Callers can match vectors to texts only by position, so two vectors for three texts fail the
  // whole batch.
  if (vectors.size() != texts.size()) {
    throw EmbedderError::call_failed(std::string(ENGINE_NAME) + " returned " + std::to_string(vectors.size()) +
                                     " vectors for " + std::to_string(texts.size()) + " texts");
  }
  // One vector of the wrong width also rejects the batch; no partial result is returned.
  for (const auto& v : vectors) {
    if (v.size() != dim_) throw EmbedderError::dim_mismatch(dim_, v.size());
  }
  return vectors;
}

}  // namespace morvane::embed
