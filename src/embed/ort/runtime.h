// The process-wide ONNX Runtime: the shared library opened with dlopen, its
// API table and the one environment every session of the process shares.
//
// The library is never linked. The first use tries the candidates of
// `library_candidates()` in order (the path recorded at build time, then
// "libonnxruntime.so.1" on the system's search path). A process without the
// library still runs: `Runtime::get()` then throws, and callers degrade to
// lexical retrieval. The library is never closed and the environment never
// released: both live until the process exits, so no session can outlive them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "embed/ort/ort_abi.h"

namespace morvane::embed::ort {

// Failures of the runtime itself or of one of its calls; the message is the
// runtime's own error text (or ours when the library cannot be loaded).
class OrtError : public morvane::Error {
 public:
  using morvane::Error::Error;
};

// The log target under which the runtime's own messages are written.
inline constexpr const char* ORT_LOG_TARGET = "morvane_brain::embeddings::onnx_backend::ort";

// The environment variable that keeps the runtime's telemetry uploader off.
inline constexpr const char* ORT_TELEMETRY_VARIABLE = "ORT_DISABLE_TELEMETRY";

// Sets ORT_DISABLE_TELEMETRY=1 unless the operator set it. The runtime reads
// it when its environment is created; without it, it starts an uploader thread
// that queues events for an outside host. Call it early in main, before any
// thread starts (setenv racing getenv is undefined); `Runtime::get()` calls it
// again, which is harmless once the variable is set.
void prepare_process_environment();

// The library paths tried in order by the first `Runtime::get()`.
std::vector<std::string> library_candidates();

// Replaces the candidates. Only effective before the first `Runtime::get()`
// (tests use it to run a process without the library). Not thread-safe with
// respect to a concurrent first `get()`.
void set_library_candidates(std::vector<std::string> candidates);

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, loaded on the first call (concurrent first
  // callers wait for the single loader). Throws OrtError when the library
  // cannot be loaded or its environment cannot be created; the outcome is kept
  // and every later call throws the same text without retrying.
  // Thread-safe.
  static Runtime& get();

  // True when `get()` would succeed; loads the runtime on first use.
  static bool available() noexcept;

  // The function in slot `index` of the API table, as the type `Fn`
  // (use the types and indexes of ort_abi.h: `at<slot::RunFn>(slot::Run)`).
  template <typename Fn>
  Fn at(std::size_t index) const {
    return reinterpret_cast<Fn>(table_[index]);
  }

  // Throws OrtError with the status's message when `status` is not null
  // (success); releases the status in both cases.
  void check(OrtStatus* status) const;

  // Releases a status and returns its message ("" for null).
  std::string take_message(OrtStatus* status) const;

  OrtEnv* env() const { return env_; }
  // CPU memory description for tensors over our own buffers. Shared.
  const OrtMemoryInfo* cpu_memory() const { return cpu_memory_; }
  // The runtime's shared default allocator; never released.
  OrtAllocator* default_allocator() const { return allocator_; }
  // The library's version text, such as "1.30.0".
  const std::string& version() const { return version_; }
  // The path the library was opened from.
  const std::string& library_path() const { return library_path_; }

 private:
  Runtime() = default;
  void load();

  void* const* table_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtMemoryInfo* cpu_memory_ = nullptr;
  OrtAllocator* allocator_ = nullptr;
  std::string version_;
  std::string library_path_;
};

}  // namespace morvane::embed::ort
