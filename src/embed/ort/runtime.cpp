#include "embed/ort/runtime.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/util/log.h"

#ifndef MORVANE_ORT_LIBRARY
#define MORVANE_ORT_LIBRARY ""
#endif

namespace morvane::embed::ort {
namespace {

constexpr const char* SYSTEM_LIBRARY_NAME = "libonnxruntime.so.1";
constexpr const char* ENV_LOG_ID = "morvane";

std::mutex& candidates_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::vector<std::string>>& candidate_override() {
  static std::optional<std::vector<std::string>> value;
  return value;
}

util::LogLevel log_level_of(LoggingLevel severity) {
  switch (severity) {
    case LoggingLevel::Verbose: return util::LogLevel::Trace;
    case LoggingLevel::Info: return util::LogLevel::Debug;
    case LoggingLevel::Warning: return util::LogLevel::Warn;
    case LoggingLevel::Error:
    case LoggingLevel::Fatal: return util::LogLevel::Error;
  }
  return util::LogLevel::Warn;
}

// The runtime's log, written into ours. The runtime may call this from its own
// threads; the logger is thread-safe. Its texts may hold anything (paths,
// node names), so they travel as quoted fields, never as the message.
void route_log(void*, LoggingLevel severity, const char* category, const char*, const char* code_location,
               const char* message) {
  util::LogLevel level = log_level_of(severity);
  if (!util::log_enabled(level, ORT_LOG_TARGET)) return;
  util::log_write(level, ORT_LOG_TARGET, "onnxruntime",
                  {{"category", category ? category : ""},
                   {"location", code_location ? code_location : ""},
                   {"text", message ? message : ""}});
}

}  // namespace

void prepare_process_environment() {
  // setenv with overwrite=0 keeps a value the operator chose.
  ::setenv(ORT_TELEMETRY_VARIABLE, "1", 0);
}

std::vector<std::string> library_candidates() {
  std::lock_guard<std::mutex> lock(candidates_mutex());
  if (candidate_override()) return *candidate_override();
  std::vector<std::string> out;
  std::string built = MORVANE_ORT_LIBRARY;
  if (!built.empty()) out.push_back(built);
  out.push_back(SYSTEM_LIBRARY_NAME);
  return out;
}

void set_library_candidates(std::vector<std::string> candidates) {
  std::lock_guard<std::mutex> lock(candidates_mutex());
  candidate_override() = std::move(candidates);
}

void Runtime::check(OrtStatus* status) const {
  if (status == nullptr) return;
  throw OrtError(take_message(status));
}

std::string Runtime::take_message(OrtStatus* status) const {
  if (status == nullptr) return {};
  const char* text = at<slot::GetErrorMessageFn>(slot::GetErrorMessage)(status);
  std::string message = text ? text : "unknown onnxruntime error";
  at<slot::ReleaseStatusFn>(slot::ReleaseStatus)(status);
  return message;
}

void Runtime::load() {
  prepare_process_environment();

  std::string tried;
  void* handle = nullptr;
  for (const std::string& candidate : library_candidates()) {
    // RTLD_LOCAL keeps its symbols out of the global namespace; the handle is
    // never closed (sessions and the environment live until exit).
    handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      library_path_ = candidate;
      break;
    }
    const char* why = ::dlerror();
    if (!tried.empty()) tried += "; ";
    tried += why ? why : candidate + ": cannot be opened";
  }
  if (handle == nullptr) {
    throw OrtError("onnxruntime library not available (" + tried + ")");
  }

  auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) throw OrtError(library_path_ + ": no OrtGetApiBase symbol");
  const OrtApiBase* base = get_base();
  if (base == nullptr || base->GetApi == nullptr) throw OrtError(library_path_ + ": OrtGetApiBase returned null");
  const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
  version_ = version ? version : "";
  // An older library answers null for a version it does not know (after
  // printing to stderr); the table of version 30 holds every slot we read.
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    throw OrtError("onnxruntime " + version_ + " at " + library_path_ + " does not provide API version " +
                   std::to_string(ORT_API_VERSION));
  }
  table_ = reinterpret_cast<void* const*>(api);

  check(at<slot::CreateEnvWithCustomLoggerFn>(slot::CreateEnvWithCustomLogger)(route_log, nullptr,
                                                                               LoggingLevel::Warning, ENV_LOG_ID, &env_));
  // The variable set above is what stops the uploader; this only drops the
  // events of this environment as well.
  check(at<slot::DisableTelemetryEventsFn>(slot::DisableTelemetryEvents)(env_));
  check(at<slot::CreateCpuMemoryInfoFn>(slot::CreateCpuMemoryInfo)(AllocatorType::Device, MemType::CpuOutput,
                                                                   &cpu_memory_));
  check(at<slot::GetAllocatorWithDefaultOptionsFn>(slot::GetAllocatorWithDefaultOptions)(&allocator_));
}

Runtime& Runtime::get() {
  // Deliberately never destroyed: sessions held by process-wide caches may be
  // released during static destruction and must still find their runtime.
  // A runtime that failed half-way keeps what it created; releasing the
  // environment of a half-working library gains nothing.
  static Runtime* instance = new Runtime();
  static bool loaded = false;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      instance->load();
      loaded = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!loaded) throw OrtError(failure);
  return *instance;
}

bool Runtime::available() noexcept {
  try {
    get();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace morvane::embed::ort
