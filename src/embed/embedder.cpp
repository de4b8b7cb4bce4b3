/*
 * Builds each kind of embedder error through a factory function that fixes its display text, and
 * supplies the one-by-one batch loop and the no-op embedder, which throws instead of returning an
 * empty vector.
 */
#include "embed/embedder.h"

#include <utility>

namespace morvane::embed {

EmbedderError::EmbedderError(EmbedderErrorKind kind, const std::string& display, std::string detail,
                             std::size_t expected, std::size_t got)
    : morvane::Error(display), kind_(kind), detail_(std::move(detail)), expected_(expected), got_(got) {}

EmbedderError EmbedderError::not_implemented() {
  return EmbedderError(EmbedderErrorKind::NotImplemented, "embedder not implemented", "", 0, 0);
}

EmbedderError EmbedderError::load_failed(std::string detail) {
  // Built in its own statement because `detail` is moved in the call below; argument evaluation
  // order is unspecified, so composing it there could read a moved-from string.
  std::string display = "embedder load failed: " + detail;
  return EmbedderError(EmbedderErrorKind::LoadFailed, display, std::move(detail), 0, 0);
}

EmbedderError EmbedderError::call_failed(std::string detail) {
  std::string display = "embed call failed: " + detail;
  return EmbedderError(EmbedderErrorKind::CallFailed, display, std::move(detail), 0, 0);
}

EmbedderError EmbedderError::dim_mismatch(std::size_t expected, std::size_t got) {
  std::string display = "embedding dim mismatch: expected " + std::to_string(expected) + ", got " +
                        std::to_string(got);
  return EmbedderError(EmbedderErrorKind::DimMismatch, display, "", expected, got);
}

std::vector<std::vector<float>> Embedder::embed_batch(const std::vector<std::string>& texts) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // `embed` is virtual, so a derived class gets batching from its single-text method; an exception
  // discards the vectors gathered so far.
  for (const auto& text : texts) out.push_back(embed(text));
  return out;
}

std::vector<float> NoopEmbedder::embed(std::string_view) const { throw EmbedderError::not_implemented(); }

std::string NoopEmbedder::model_id() const { return std::string(NOOP_MODEL_ID); }

}  // namespace morvane::embed
