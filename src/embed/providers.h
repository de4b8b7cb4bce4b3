// Choosing the embedder and the reranker from the environment
// (MORVANE_BRAIN_EMBEDDER), the project configuration and the command line,
// and the process-wide default embedder. None of these functions fail: they
// degrade to the no-op embedder or to no reranker, printing at most one line
// on standard error. All are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "embed/embedder.h"

namespace morvane::embed {

inline constexpr const char* EMBEDDER_ENV = "MORVANE_BRAIN_EMBEDDER";

// The catalogue id that would be used. A non-blank MORVANE_BRAIN_EMBEDDER
// that is no disable word wins (through map_builtin_id); else the configured
// text, trimmed (blank -> "bge-small-en-v1.5") and lower-cased, through
// map_builtin_id; else "bge-small-en-v1.5". An unknown text prints the
// unknown-embedder warning (see catalogue.h).
std::string_view resolve_embedder_id(std::optional<std::string_view> configured);

// Whether embeddings are used: when MORVANE_BRAIN_EMBEDDER is set (valid
// UTF-8) and not blank, true exactly when its trimmed, lower-cased value is
// no disable word; otherwise `configured_enabled`. Reads the environment on
// every call.
bool embedder_enabled_for_config(bool configured_enabled);

// The process-wide default embedder, made on the first call and shared until
// the process exits (concurrent first callers wait for the one maker):
// - MORVANE_BRAIN_EMBEDDER holds a disable word: the no-op embedder, silently;
// - else the engine factory loads resolve_embedder_id(nullopt); a failed load
//   prints once "morvane-brain: ort init failed (<error>); falling back to
//   NoopEmbedder. ..." and the default is the no-op embedder.
// Later changes of the environment or the factory have no effect.
std::shared_ptr<Embedder> open_default_embedder();

// The shared no-op embedder.
std::shared_ptr<Embedder> noop_embedder();

// The no-op embedder when embedder_enabled_for_config(configured_enabled) is
// false, else open_default_embedder().
std::shared_ptr<Embedder> open_embedder_for(bool configured_enabled);

// A freshly loaded embedder for `catalogue_id` (unknown ids load the default
// model), owned by the caller. A failed load prints
// "morvane-brain: failed to open embedder `<id>` (<error>); using NoopEmbedder (no vectors produced)."
// and gives a new NoopEmbedder.
std::shared_ptr<Embedder> open_embedder_for_model(std::string_view catalogue_id);

// Loads the engine's embedder for a catalogue id (unknown ids load the
// default model). Throws EmbedderError LoadFailed.
std::shared_ptr<Embedder> try_open_embedder(std::string_view catalogue_id);

// The reranker named by `name` (the server's --reranker value), or nullptr:
// blank, "off", "none", "noop" (any case) give none; a built-in name loads
// it; a known hub name or any name containing "/" is downloaded (model_id the
// trimmed, lower-cased name); anything else loads the default built-in.
// Every failure gives nullptr without a message.
std::shared_ptr<Reranker> open_reranker_for_model(std::string_view name);

}  // namespace morvane::embed
