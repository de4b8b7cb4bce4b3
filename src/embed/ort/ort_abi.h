// Our own declarations of the few ONNX Runtime C ABI entry points this
// program calls. The runtime ships no headers with the npm package we load it
// from, and the library is opened with dlopen at run time, so nothing here is
// linked: `OrtApi` is a table of function pointers whose slot positions are
// fixed by the ABI (the table only ever grows at its end).
//
// Only the types and slots we use are declared. All ORT object types are
// opaque; we never declare the layout of `OrtAllocator`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::embed::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;

// The API version the table is requested for (the 1.30 library answers 1..30).
inline constexpr std::uint32_t ORT_API_VERSION = 30;

// Enums travel as 32-bit ints across the ABI.
enum class TensorElementType : std::int32_t {
  Undefined = 0,
  Float = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Double = 11,
  Uint32 = 12,
  Uint64 = 13,
  Bfloat16 = 16,
};

enum class LoggingLevel : std::int32_t { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
enum class GraphOptimizationLevel : std::int32_t { DisableAll = 0, Basic = 1, Extended = 2, All = 99 };
enum class AllocatorType : std::int32_t { Invalid = -1, Device = 0, Arena = 1 };
enum class MemType : std::int32_t { CpuInput = -2, CpuOutput = -1, Default = 0 };
enum class OnnxType : std::int32_t { Unknown = 0, Tensor = 1 };

using LoggingFunction = void (*)(void* param, LoggingLevel severity, const char* category,
                                 const char* logid, const char* code_location, const char* message);

struct OrtApi;

// The two function pointers of the exported `OrtGetApiBase()` result, in order.
struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();

// Function types of the slots we call, with their zero-based slot index.
namespace slot {
#define MORVANE_ORT_SLOT(index, name, ret, ...) \
  inline constexpr std::size_t name = index;    \
  using name##Fn = ret (*)(__VA_ARGS__);

MORVANE_ORT_SLOT(2, GetErrorMessage, const char*, const OrtStatus*)
MORVANE_ORT_SLOT(1, GetErrorCode, std::int32_t, const OrtStatus*)
MORVANE_ORT_SLOT(4, CreateEnvWithCustomLogger, OrtStatus*, LoggingFunction, void*, LoggingLevel, const char*,
                 OrtEnv**)
MORVANE_ORT_SLOT(6, DisableTelemetryEvents, OrtStatus*, const OrtEnv*)
MORVANE_ORT_SLOT(7, CreateSession, OrtStatus*, const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)
MORVANE_ORT_SLOT(9, Run, OrtStatus*, OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                 std::size_t, const char* const*, std::size_t, OrtValue**)
MORVANE_ORT_SLOT(10, CreateSessionOptions, OrtStatus*, OrtSessionOptions**)
MORVANE_ORT_SLOT(22, SetSessionLogSeverityLevel, OrtStatus*, OrtSessionOptions*, int)
MORVANE_ORT_SLOT(23, SetSessionGraphOptimizationLevel, OrtStatus*, OrtSessionOptions*, GraphOptimizationLevel)
MORVANE_ORT_SLOT(24, SetIntraOpNumThreads, OrtStatus*, OrtSessionOptions*, int)
MORVANE_ORT_SLOT(25, SetInterOpNumThreads, OrtStatus*, OrtSessionOptions*, int)
MORVANE_ORT_SLOT(30, SessionGetInputCount, OrtStatus*, const OrtSession*, std::size_t*)
MORVANE_ORT_SLOT(31, SessionGetOutputCount, OrtStatus*, const OrtSession*, std::size_t*)
MORVANE_ORT_SLOT(33, SessionGetInputTypeInfo, OrtStatus*, const OrtSession*, std::size_t, OrtTypeInfo**)
MORVANE_ORT_SLOT(34, SessionGetOutputTypeInfo, OrtStatus*, const OrtSession*, std::size_t, OrtTypeInfo**)
MORVANE_ORT_SLOT(36, SessionGetInputName, OrtStatus*, const OrtSession*, std::size_t, OrtAllocator*, char**)
MORVANE_ORT_SLOT(37, SessionGetOutputName, OrtStatus*, const OrtSession*, std::size_t, OrtAllocator*, char**)
MORVANE_ORT_SLOT(49, CreateTensorWithDataAsOrtValue, OrtStatus*, const OrtMemoryInfo*, void*, std::size_t,
                 const std::int64_t*, std::size_t, TensorElementType, OrtValue**)
MORVANE_ORT_SLOT(50, IsTensor, OrtStatus*, const OrtValue*, int*)
MORVANE_ORT_SLOT(51, GetTensorMutableData, OrtStatus*, OrtValue*, void**)
MORVANE_ORT_SLOT(55, CastTypeInfoToTensorInfo, OrtStatus*, const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)
MORVANE_ORT_SLOT(60, GetTensorElementType, OrtStatus*, const OrtTensorTypeAndShapeInfo*, TensorElementType*)
MORVANE_ORT_SLOT(61, GetDimensionsCount, OrtStatus*, const OrtTensorTypeAndShapeInfo*, std::size_t*)
MORVANE_ORT_SLOT(62, GetDimensions, OrtStatus*, const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)
MORVANE_ORT_SLOT(64, GetTensorShapeElementCount, OrtStatus*, const OrtTensorTypeAndShapeInfo*, std::size_t*)
MORVANE_ORT_SLOT(65, GetTensorTypeAndShape, OrtStatus*, const OrtValue*, OrtTensorTypeAndShapeInfo**)
MORVANE_ORT_SLOT(69, CreateCpuMemoryInfo, OrtStatus*, AllocatorType, MemType, OrtMemoryInfo**)
MORVANE_ORT_SLOT(76, AllocatorFree, OrtStatus*, OrtAllocator*, void*)
MORVANE_ORT_SLOT(78, GetAllocatorWithDefaultOptions, OrtStatus*, OrtAllocator**)
MORVANE_ORT_SLOT(93, ReleaseStatus, void, OrtStatus*)
MORVANE_ORT_SLOT(94, ReleaseMemoryInfo, void, OrtMemoryInfo*)
MORVANE_ORT_SLOT(95, ReleaseSession, void, OrtSession*)
MORVANE_ORT_SLOT(96, ReleaseValue, void, OrtValue*)
MORVANE_ORT_SLOT(98, ReleaseTypeInfo, void, OrtTypeInfo*)
MORVANE_ORT_SLOT(99, ReleaseTensorTypeAndShapeInfo, void, OrtTensorTypeAndShapeInfo*)
MORVANE_ORT_SLOT(100, ReleaseSessionOptions, void, OrtSessionOptions*)
MORVANE_ORT_SLOT(130, AddSessionConfigEntry, OrtStatus*, OrtSessionOptions*, const char*, const char*)

#undef MORVANE_ORT_SLOT
}  // namespace slot

// The highest slot index read; the table of API version 30 is far longer.
inline constexpr std::size_t HIGHEST_SLOT_USED = 130;

}  // namespace morvane::embed::ort
