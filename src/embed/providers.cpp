/*
 * Decides which embedder or reranker to use and opens it through the engine factory.
 * try_open_embedder throws on failure; the other openers catch that and fall back to a no-op
 * embedder or to no reranker. The default embedder passes through two static caches, one for the
 * load outcome and one for the final choice, so the first call settles it for the process.
 */
#include "embed/providers.h"

#include <exception>
#include <string>

#include "core/util/text.h"
#include "embed/catalogue.h"
#include "embed/diag.h"
#include "embed/engine_factory.h"
#include "embed/env.h"

namespace morvane::embed {
namespace {

// MORVANE_BRAIN_EMBEDDER trimmed and ASCII-lower-cased; nullopt when unset
// or not valid UTF-8 (blank gives "").
std::optional<std::string> embedder_env_lowered() {
  auto v = env_text(EMBEDDER_ENV);
  if (!v) return std::nullopt;
  return util::ascii_lower(util::trim(*v));
}

// try_open_embedder throws rather than return null, so a null embedder alone marks a failure, even
// when the error text is empty.
struct LoadOutcome {
  std::shared_ptr<Embedder> embedder;  // null on failure
  std::string error;                   // display text of the failure
};

// The outcome of loading the default model, made once and never retried.
const LoadOutcome& open_cached() {
  // The static's initializer runs once while concurrent callers wait. The catch inside it matters:
  // an exception leaving the lambda would leave the static unset, and the next call would load
  // again.
  static const LoadOutcome* CELL = [] {
    auto* outcome = new LoadOutcome;
    try {
      // Passing nullopt keeps the project configuration out of the process-wide choice: only the
      // environment or the built-in default id counts.
      outcome->embedder = try_open_embedder(resolve_embedder_id(std::nullopt));
    } catch (const std::exception& e) {
      outcome->error = e.what();
    }
    return outcome;
  }();
  return *CELL;
}

std::shared_ptr<Embedder> make_default_embedder() {
  auto lowered = embedder_env_lowered();
  // Tested before open_cached, so a process with embeddings disabled does not load a model.
  if (lowered && is_disable_value(*lowered)) return noop_embedder();
  const LoadOutcome& outcome = open_cached();
  if (outcome.embedder) return outcome.embedder;
  print_brain_line("morvane-brain: " + std::string(ENGINE_NAME) + " init failed (" + outcome.error +
                   "); falling back to NoopEmbedder. Retrieval will stay FTS-only this session. "
                   "Re-run with MORVANE_BRAIN_EMBEDDER=noop to silence this warning.");
  return noop_embedder();
}

// A name in the hub table is replaced by its repository; another name is used as the repository
// with its letter case kept. "Org/Model" is requested as "Org/Model", with "org/model" as the
// second argument.
std::shared_ptr<Reranker> download_user_defined_reranker(const EngineFactory& factory, std::string_view name,
                                                         const std::string& lowered) {
  std::string repo(name);
  for (const auto& r : hub_rerankers()) {
    if (r.name == lowered) repo = std::string(r.hub_repo);
  }
  if (!factory.download_reranker) return nullptr;
  return factory.download_reranker(repo, lowered);
}

}  // namespace

std::string_view resolve_embedder_id(std::optional<std::string_view> configured) {
  // A disable word is passed over here, not reported: the configured or default id is still
  // returned, and embedder_enabled_for_config answers whether it is used. The lowered string dies
  // with this block, so map_builtin_id must return a view that does not point into its argument.
  if (auto lowered = embedder_env_lowered(); lowered && !lowered->empty() && !is_disable_value(*lowered)) {
    return map_builtin_id(*lowered);
  }
  if (configured) {
    std::string_view t = util::trim(*configured);
    if (t.empty()) return DEFAULT_EMBEDDER_ID;
    return map_builtin_id(util::full_lower(t));
  }
  return DEFAULT_EMBEDDER_ID;
}

bool embedder_enabled_for_config(bool configured_enabled) {
  auto lowered = embedder_env_lowered();
  if (!lowered || lowered->empty()) return configured_enabled;
  return !is_disable_value(*lowered);
}

std::shared_ptr<Embedder> noop_embedder() {
  // Held on the heap and never freed, so callers running during exit can still copy it.
  static const auto* NOOP = new std::shared_ptr<Embedder>(std::make_shared<NoopEmbedder>());
  return *NOOP;
}

std::shared_ptr<Embedder> open_default_embedder() {
  // Leaked on purpose: detached threads may still use it while static
  // destructors run at exit.
  static const auto* CACHE = new std::shared_ptr<Embedder>(make_default_embedder());
  return *CACHE;
}

// The on/off answer is worked out afresh on each call, but the default embedder is not. If it was
// first made under "noop", enabling embeddings later still yields the no-op embedder.
std::shared_ptr<Embedder> open_embedder_for(bool configured_enabled) {
  if (!embedder_enabled_for_config(configured_enabled)) return noop_embedder();
  return open_default_embedder();
}

std::shared_ptr<Embedder> try_open_embedder(std::string_view catalogue_id) {
  const EmbeddingModelInfo& model = embedding_model_for_id(catalogue_id);
  EngineFactory factory = engine_factory();
  const std::string init_prefix = std::string(ENGINE_NAME) + " init: ";
  if (!factory.open_embedder) throw EmbedderError::load_failed(init_prefix + "no engine installed");
  std::shared_ptr<Embedder> e;
  try {
    // The engine's own EmbedderError passes through with its kind intact, while other standard
    // exceptions are wrapped as load failures. A null result becomes an error too, so callers need
    // no null check.
    e = factory.open_embedder(model);
  } catch (const EmbedderError&) {
    throw;
  } catch (const std::exception& ex) {
    throw EmbedderError::load_failed(init_prefix + ex.what());
  }
  if (!e) throw EmbedderError::load_failed(init_prefix + "engine returned no model");
  return e;
}

std::shared_ptr<Embedder> open_embedder_for_model(std::string_view catalogue_id) {
  try {
    return try_open_embedder(catalogue_id);
  } catch (const std::exception& e) {
    print_brain_line("morvane-brain: failed to open embedder `" + std::string(catalogue_id) + "` (" + e.what() +
                     "); using NoopEmbedder (no vectors produced).");
    return std::make_shared<NoopEmbedder>();
  }
}

std::shared_ptr<Reranker> open_reranker_for_model(std::string_view name) {
  std::string_view trimmed = util::trim(name);
  if (trimmed.empty()) return nullptr;
  std::string lowered = util::ascii_lower(trimmed);
  if (lowered == "off" || lowered == "none" || lowered == "noop") return nullptr;
  try {
    EngineFactory factory = engine_factory();
    // Built-in names are compared before the slash test, so a built-in name containing "/" is
    // opened by the engine and not downloaded.
    for (const auto& r : builtin_rerankers()) {
      if (r.name == lowered) return factory.open_reranker ? factory.open_reranker(r) : nullptr;
    }
    bool known_hub = false;
    for (const auto& r : hub_rerankers()) known_hub = known_hub || r.name == lowered;
    if (known_hub || lowered.find('/') != std::string::npos) {
      return download_user_defined_reranker(factory, name, lowered);
    }
    return factory.open_reranker ? factory.open_reranker(builtin_reranker_for_name(DEFAULT_RERANKER_NAME))
                                 : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace morvane::embed
