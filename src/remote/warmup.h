// Background warm-up: one detached thread that makes the process-wide
// default embedder and then loads the vector index of every brain under the
// data directory, one brain at a time, so that the first queries after a
// start do not pay for it. Serving never waits for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace morvane::embed {
class Embedder;
}

namespace morvane::remote {

// Thrown by WarmupOps::warm_brain when the brain cannot be opened (as opposed
// to a failure while loading its index).
class WarmupOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the pass uses of the embeddings subsystem and the brain store.
struct WarmupOps {
  // The process-wide default embedder (made on first use).
  std::function<std::shared_ptr<embed::Embedder>()> default_embedder;
  // Opens the brain at `root` read-only (WarmupOpenError on failure), loads
  // or builds its vector index for `model_id` into the process-wide registry
  // (any other exception on failure) and closes the brain again.
  std::function<void(const std::filesystem::path& root, std::size_t dim, const std::string& model_id)> warm_brain;
};

// The real operations: the default embedder, a read-only open of the brain
// database and the vector-index registry's warm.
WarmupOps default_warmup_ops();

// The pass itself, on the calling thread; returns the number of brains
// warmed. With the no-op embedder it returns 0 at once and logs nothing.
// Never throws for a brain's failure (each is a WARN line).
std::uint64_t run_prewarm(const std::filesystem::path& data_dir, const WarmupOps& ops);

// Starts run_prewarm on a detached thread and returns at once. Throws
// std::system_error when the thread cannot be started.
void spawn_prewarm(std::filesystem::path data_dir, WarmupOps ops);

}  // namespace morvane::remote
