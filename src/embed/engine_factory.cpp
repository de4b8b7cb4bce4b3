/*
 * Keeps one process-wide engine factory behind a mutex and hands out copies, so callers run the
 * factory's functions without the lock and a later replacement does not disturb them.
 */
#include "embed/engine_factory.h"

#include "embed/onnx_engine_factory.h"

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

}  // namespace

EngineFactory builtin_engine_factory() { return onnx_engine_factory(); }

EngineFactory engine_factory() {
  std::lock_guard lock(factory_mutex());
  if (installed_factory() != nullptr) return *installed_factory();
  return builtin_engine_factory();
}

void set_engine_factory(EngineFactory factory) {
  // Allocated before the old factory is deleted, so a failed allocation leaves the installed one
  // usable.
  auto* fresh = new EngineFactory(std::move(factory));
  std::lock_guard lock(factory_mutex());
  delete installed_factory();
  installed_factory() = fresh;
}

}  // namespace morvane::embed
