#include "embed/engine_factory.h"

#include <mutex>
#include <string>

namespace morvane::embed {
namespace {

std::mutex& factory_mutex() {
  static std::mutex* m = new std::mutex;  // kept alive past static destruction
  return *m;
}

// nullptr until set_engine_factory is called.
EngineFactory*& installed_factory() {
  static EngineFactory* f = nullptr;
  return f;
}

[[noreturn]] void engine_unavailable(std::string_view what) {
  throw EmbedderError::load_failed(std::string(ENGINE_NAME) + " " + std::string(what) +
                                   ": ONNX Runtime engine not available");
}

}  // namespace

EngineFactory builtin_engine_factory() {
  EngineFactory f;
  f.open_embedder = [](const EmbeddingModelInfo&) -> std::shared_ptr<Embedder> { engine_unavailable("init"); };
  f.open_reranker = [](const RerankerModelInfo&) -> std::shared_ptr<Reranker> {
    engine_unavailable("reranker init");
  };
  f.download_reranker = [](std::string_view, std::string_view) -> std::shared_ptr<Reranker> {
    engine_unavailable("reranker init");
  };
  return f;
}

EngineFactory engine_factory() {
  std::lock_guard lock(factory_mutex());
  if (installed_factory() != nullptr) return *installed_factory();
  return builtin_engine_factory();
}

void set_engine_factory(EngineFactory factory) {
  auto* fresh = new EngineFactory(std::move(factory));
  std::lock_guard lock(factory_mutex());
  delete installed_factory();
  installed_factory() = fresh;
}

}  // namespace morvane::embed
