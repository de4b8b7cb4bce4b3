// The hook through which the ONNX engine plugs into the choosers. The
// choosers (open_default_embedder, open_embedder_for_model,
// open_reranker_for_model) never name the engine: they ask the process-wide
// EngineFactory, which tests replace with fakes.
//
// When the engine cannot start (no runtime library, no model) the factory
// reports it (EmbedderError LoadFailed "ort init: ..."), and the choosers fall
// back to the no-op embedder / no reranker as they do for any load failure.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "embed/catalogue.h"
#include "embed/embedder.h"

namespace morvane::embed {

// The engine's short name; it begins every engine-related error text
// ("ort init: ...", "ort embed: ...") and the init-failed warning.
inline constexpr std::string_view ENGINE_NAME = "ort";

struct EngineFactory {
  // Loads the embedding model `model` (one of the three catalogue entries).
  // The returned embedder's model_id() is model.id and dim() is model.dim.
  // Throws EmbedderError LoadFailed ("ort init: <engine error>") when the
  // engine or the model cannot be loaded. May download files; may block.
  std::function<std::shared_ptr<Embedder>(const EmbeddingModelInfo& model)> open_embedder;

  // Loads the built-in reranker `model` (one of builtin_rerankers()). Throws
  // EmbedderError LoadFailed ("ort reranker init: <engine error>").
  std::function<std::shared_ptr<Reranker>(const RerankerModelInfo& model)> open_reranker;

  // Downloads the files of a hub reranker from `hub_repo` (tokenizer files,
  // then the model file; see catalogue.h) and loads it; the result's
  // model_id() is `model_id`. Throws (any morvane::Error) on every failure.
  std::function<std::shared_ptr<Reranker>(std::string_view hub_repo, std::string_view model_id)>
      download_reranker;
};

// The factory in use: the one installed last with set_engine_factory, else
// builtin_engine_factory(). Thread-safe; returns a copy.
EngineFactory engine_factory();

// Replaces the process-wide factory (members left empty behave as "engine
// not available"). Thread-safe. Meant for start-up and tests; the default
// embedder, once made, is not remade.
void set_engine_factory(EngineFactory factory);

// The factory of the ONNX Runtime engine built into this program
// (onnx_engine_factory.h). Without the runtime library or a model, its
// members throw LoadFailed "ort init: <why>" / "ort reranker init: <why>".
EngineFactory builtin_engine_factory();

}  // namespace morvane::embed
