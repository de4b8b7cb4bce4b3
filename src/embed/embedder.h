// The two model interfaces of the system, their error type and the no-op
// embedder of lexical-only mode. Everything that makes, stores or compares
// vectors reaches a model only through `Embedder` and `Reranker`.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace morvane::embed {

enum class EmbedderErrorKind { NotImplemented, LoadFailed, CallFailed, DimMismatch };

// The error of both model interfaces. Callers branch on `kind()`; `what()` is
// the display text:
//   NotImplemented  "embedder not implemented"
//   LoadFailed      "embedder load failed: <detail>"
//   CallFailed      "embed call failed: <detail>"
//   DimMismatch     "embedding dim mismatch: expected <expected>, got <got>"
class EmbedderError : public morvane::Error {
 public:
  static EmbedderError not_implemented();
  static EmbedderError load_failed(std::string detail);
  static EmbedderError call_failed(std::string detail);
  static EmbedderError dim_mismatch(std::size_t expected, std::size_t got);

  EmbedderErrorKind kind() const { return kind_; }
  // The carried text of LoadFailed and CallFailed; empty otherwise.
  const std::string& detail() const { return detail_; }
  // The two sizes of DimMismatch; 0 otherwise.
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }

 private:
  EmbedderError(EmbedderErrorKind kind, const std::string& display, std::string detail,
                std::size_t expected, std::size_t got);
  EmbedderErrorKind kind_;
  std::string detail_;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
};

// A text-embedding model. Implementations are shared between threads
// (held through std::shared_ptr) and every operation must be safe to call
// from several threads at once; a model that cannot run concurrently
// serialises its calls itself.
class Embedder {
 public:
  virtual ~Embedder() = default;

  // One vector of `dim()` floats for `text`. Throws EmbedderError.
  virtual std::vector<float> embed(std::string_view text) const = 0;
  // The catalogue id of the model ("noop" for the no-op embedder).
  virtual std::string model_id() const = 0;
  // The length of every vector returned (0 for the no-op embedder).
  virtual std::size_t dim() const = 0;
  // True only for the no-op embedder: this process makes no vectors.
  virtual bool is_noop() const { return false; }
  // One vector per text, in the order of the texts. The default embeds the
  // texts one by one with `embed` and stops at (rethrows) the first error;
  // an empty list gives an empty list. Throws EmbedderError.
  virtual std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const;
};

// A cross-encoder reranking model; shared and thread-safe like Embedder.
class Reranker {
 public:
  virtual ~Reranker() = default;

  // Exactly one score per document, in document order. Throws EmbedderError.
  virtual std::vector<float> rerank(std::string_view query,
                                    const std::vector<std::string>& documents) const = 0;
  // The reranker's name.
  virtual std::string model_id() const = 0;
};

// The embedder of lexical-only mode: `embed` throws NotImplemented,
// `model_id` is "noop", `dim` is 0, `is_noop` is true. Stateless.
class NoopEmbedder final : public Embedder {
 public:
  std::vector<float> embed(std::string_view text) const override;
  std::string model_id() const override;
  std::size_t dim() const override { return 0; }
  bool is_noop() const override { return true; }
};

inline constexpr std::string_view NOOP_MODEL_ID = "noop";

}  // namespace morvane::embed
