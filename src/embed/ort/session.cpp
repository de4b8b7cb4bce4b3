/*
 * Opens ONNX models as runtime sessions and runs them, turning the C interface's raw pointers and
 * status returns into owned objects and OrtError exceptions. Session::open checks the model's
 * external data, builds the options, creates the session and caches the descriptions of its inputs
 * and outputs. Session::run wraps the caller's buffers as input values, calls the runtime and
 * hands each result to an OutputTensor, which releases it. Every call goes through the slot table
 * of the shared Runtime, and small local owners release temporary objects when a failed check
 * throws.
 */
#include "embed/ort/session.h"

#include <algorithm>
#include <thread>

#include "embed/ort/external_data.h"
#include "embed/ort/runtime.h"

namespace morvane::embed::ort {
namespace {

// Owners of the runtime's objects for the duration of one function.
struct OptionsOwner {
  const Runtime& rt;
  // Stays null until the create call fills it in, so a failure before that point leaves the
  // destructor nothing to release.
  OrtSessionOptions* p = nullptr;
  ~OptionsOwner() {
    if (p) rt.at<slot::ReleaseSessionOptionsFn>(slot::ReleaseSessionOptions)(p);
  }
};
struct TypeInfoOwner {
  const Runtime& rt;
  OrtTypeInfo* p = nullptr;
  ~TypeInfoOwner() {
    if (p) rt.at<slot::ReleaseTypeInfoFn>(slot::ReleaseTypeInfo)(p);
  }
};
struct ShapeInfoOwner {
  const Runtime& rt;
  OrtTensorTypeAndShapeInfo* p = nullptr;
  ~ShapeInfoOwner() {
    if (p) rt.at<slot::ReleaseTensorTypeAndShapeInfoFn>(slot::ReleaseTensorTypeAndShapeInfo)(p);
  }
};
// Holds the input values of one run. Releasing them frees the runtime's wrappers, not the caller's
// buffers they were created over.
struct ValuesOwner {
  const Runtime& rt;
  std::vector<OrtValue*> p;
  ~ValuesOwner() {
    for (OrtValue* v : p) {
      if (v) rt.at<slot::ReleaseValueFn>(slot::ReleaseValue)(v);
    }
  }
};

// Fills type and shape from a tensor description. The rank is asked first because GetDimensions
// writes into a buffer the caller has sized: rank 2 makes shape {0, 0}, which is then overwritten.
// A scalar has rank 0, so its shape stays empty and the call is skipped.
void read_shape(const Runtime& rt, const OrtTensorTypeAndShapeInfo* info, TensorElementType& type,
                std::vector<std::int64_t>& shape) {
  rt.check(rt.at<slot::GetTensorElementTypeFn>(slot::GetTensorElementType)(info, &type));
  std::size_t rank = 0;
  rt.check(rt.at<slot::GetDimensionsCountFn>(slot::GetDimensionsCount)(info, &rank));
  shape.assign(rank, 0);
  if (rank > 0) rt.check(rt.at<slot::GetDimensionsFn>(slot::GetDimensions)(info, shape.data(), rank));
}

// Copies a name allocated by the runtime, then gives it back to the default allocator, the same
// one the name was requested with. A null name gives an empty string.
std::string take_name(const Runtime& rt, char* name) {
  std::string out = name ? name : "";
  if (name) rt.check(rt.at<slot::AllocatorFreeFn>(slot::AllocatorFree)(rt.default_allocator(), name));
  return out;
}

// Reads the input or output descriptions of a session. Non-tensor values
// (maps, sequences) keep an Undefined element type and no shape.
std::vector<TensorInfo> describe(const Runtime& rt, const OrtSession* session, bool outputs) {
  std::size_t count = 0;
  if (outputs) {
    rt.check(rt.at<slot::SessionGetOutputCountFn>(slot::SessionGetOutputCount)(session, &count));
  } else {
    rt.check(rt.at<slot::SessionGetInputCountFn>(slot::SessionGetInputCount)(session, &count));
  }
  // Sized up front so that entry i describes the runtime's input or output i, even when the loop
  // skips the rest of a non-tensor entry.
  std::vector<TensorInfo> infos(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    // Declared inside the loop so that each pass releases its own type info, also on continue or a
    // throw.
    TypeInfoOwner info{rt};
    if (outputs) {
      rt.check(rt.at<slot::SessionGetOutputNameFn>(slot::SessionGetOutputName)(session, i, rt.default_allocator(),
                                                                               &name));
      infos[i].name = take_name(rt, name);
      rt.check(rt.at<slot::SessionGetOutputTypeInfoFn>(slot::SessionGetOutputTypeInfo)(session, i, &info.p));
    } else {
      rt.check(
          rt.at<slot::SessionGetInputNameFn>(slot::SessionGetInputName)(session, i, rt.default_allocator(), &name));
      infos[i].name = take_name(rt, name);
      rt.check(rt.at<slot::SessionGetInputTypeInfoFn>(slot::SessionGetInputTypeInfo)(session, i, &info.p));
    }
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    OrtStatus* status = rt.at<slot::CastTypeInfoToTensorInfoFn>(slot::CastTypeInfoToTensorInfo)(info.p, &tensor);
    // A failed cast does not fail the whole description: take_message releases the status and its
    // text is dropped, whereas check would throw.
    if (status != nullptr) {
      rt.take_message(status);
      continue;
    }
    // Owned by the type info: never released on its own.
    if (tensor != nullptr) read_shape(rt, tensor, infos[i].type, infos[i].shape);
  }
  return infos;
}

}  // namespace

// Ownership of the value starts only when this constructor completes. If a check throws, the
// destructor does not run and the caller must still release the value. A non-tensor value returns
// early with type Undefined, count 0 and null data, so floats() then throws.
OutputTensor::OutputTensor(OrtValue* value, std::string name) : value_(value), name_(std::move(name)) {
  const Runtime& rt = Runtime::get();
  int is_tensor = 0;
  rt.check(rt.at<slot::IsTensorFn>(slot::IsTensor)(value_, &is_tensor));
  if (!is_tensor) return;
  ShapeInfoOwner info{rt};
  rt.check(rt.at<slot::GetTensorTypeAndShapeFn>(slot::GetTensorTypeAndShape)(value_, &info.p));
  read_shape(rt, info.p, type_, shape_);
  // The element count is the product of the dimensions: shape {2, 3} gives 6.
  rt.check(rt.at<slot::GetTensorShapeElementCountFn>(slot::GetTensorShapeElementCount)(info.p, &count_));
  rt.check(rt.at<slot::GetTensorMutableDataFn>(slot::GetTensorMutableData)(value_, &data_));
}

OutputTensor::~OutputTensor() {
  if (value_) Runtime::get().at<slot::ReleaseValueFn>(slot::ReleaseValue)(value_);
}

OutputTensor::OutputTensor(OutputTensor&& other) noexcept
    : value_(other.value_),
      name_(std::move(other.name_)),
      shape_(std::move(other.shape_)),
      type_(other.type_),
      count_(other.count_),
      data_(other.data_) {
  // The destructor releases whatever value_ points to, so clearing it here prevents a second
  // release by the moved-from object.
  other.value_ = nullptr;
  other.data_ = nullptr;
}

const float* OutputTensor::floats() const {
  if (type_ != TensorElementType::Float) {
    throw OrtError("output " + name_ + " holds element type " + std::to_string(static_cast<int>(type_)) +
                   ", not float");
  }
  return static_cast<const float*>(data_);
}

std::unique_ptr<Session> Session::open(const std::filesystem::path& model_path, const SessionOptions& options) {
  const Runtime& rt = Runtime::get();
  // External data named inside the model is read by the runtime at load
  // time; only files beside the model are acceptable.
  check_external_data(model_path);

  OptionsOwner opts{rt};
  rt.check(rt.at<slot::CreateSessionOptionsFn>(slot::CreateSessionOptions)(&opts.p));
  int threads = options.intra_op_threads;
  // hardware_concurrency may return 0 when the number is unknown; max turns that into one thread.
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  rt.check(rt.at<slot::SetIntraOpNumThreadsFn>(slot::SetIntraOpNumThreads)(opts.p, threads));
  rt.check(rt.at<slot::SetInterOpNumThreadsFn>(slot::SetInterOpNumThreads)(opts.p, 1));
  // Idle intra-op threads would otherwise spin between calls and burn CPUs
  // that the server's request threads need.
  rt.check(rt.at<slot::AddSessionConfigEntryFn>(slot::AddSessionConfigEntry)(opts.p, "session.intra_op.allow_spinning",
                                                                             "0"));
  rt.check(rt.at<slot::AddSessionConfigEntryFn>(slot::AddSessionConfigEntry)(opts.p, "session.inter_op.allow_spinning",
                                                                             "0"));
  rt.check(rt.at<slot::SetSessionGraphOptimizationLevelFn>(slot::SetSessionGraphOptimizationLevel)(
      opts.p, options.optimization));
  rt.check(rt.at<slot::SetSessionLogSeverityLevelFn>(slot::SetSessionLogSeverityLevel)(
      opts.p, static_cast<int>(LoggingLevel::Warning)));

  // The constructor is private, so make_unique cannot reach it. Creating the object before the
  // runtime's session means that a throw from describe below still releases that session.
  std::unique_ptr<Session> session(new Session());
  std::string path = model_path.string();
  rt.check(rt.at<slot::CreateSessionFn>(slot::CreateSession)(rt.env(), path.c_str(), opts.p, &session->session_));
  session->inputs_ = describe(rt, session->session_, false);
  session->outputs_ = describe(rt, session->session_, true);
  return session;
}

Session::~Session() {
  if (session_) Runtime::get().at<slot::ReleaseSessionFn>(slot::ReleaseSession)(session_);
}

bool Session::has_input(const std::string& name) const {
  for (const TensorInfo& info : inputs_) {
    if (info.name == name) return true;
  }
  return false;
}

// The pointer refers to an element of outputs_, so it must not be used after the session is
// destroyed.
const TensorInfo* Session::find_output(const std::string& name) const {
  for (const TensorInfo& info : outputs_) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

std::vector<OutputTensor> Session::run(const std::vector<InputTensor>& inputs,
                                       const std::vector<std::string>& output_names) {
  const Runtime& rt = Runtime::get();
  ValuesOwner values{rt, {}};
  // These arrays borrow the characters of the caller's strings, which must outlive the Run call.
  // Entry i of input_names belongs to entry i of input_values.
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  for (const InputTensor& input : inputs) {
    OrtValue* value = nullptr;
    // The runtime does not write to input buffers; its signature is not const.
    rt.check(rt.at<slot::CreateTensorWithDataAsOrtValueFn>(slot::CreateTensorWithDataAsOrtValue)(
        rt.cpu_memory(), const_cast<void*>(input.data), input.bytes, input.shape.data(), input.shape.size(),
        input.type, &value));
    values.p.push_back(value);
    input_names.push_back(input.name.c_str());
    input_values.push_back(value);
  }
  std::vector<const char*> names;
  for (const std::string& name : output_names) names.push_back(name.c_str());
  // Null entries ask the runtime to allocate the outputs itself, and also show which ones exist if
  // the run fails.
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  OrtStatus* status = rt.at<slot::RunFn>(slot::Run)(session_, nullptr, input_names.data(), input_values.data(),
                                                    input_values.size(), names.data(), names.size(), raw.data());
  // Outputs already produced are released first, because check throws and nothing owns them yet.
  if (status != nullptr) {
    for (OrtValue* v : raw) {
      if (v) rt.at<slot::ReleaseValueFn>(slot::ReleaseValue)(v);
    }
    rt.check(status);
  }
  std::vector<OutputTensor> out;
  // With the space reserved, emplace_back never has to move earlier outputs.
  out.reserve(raw.size());
  std::size_t taken = 0;
  try {
    // taken counts the outputs already owned by out. If the second of three fails, taken is 1: out
    // releases the first while unwinding, and the handler releases the other two.
    for (; taken < raw.size(); ++taken) out.emplace_back(raw[taken], output_names[taken]);
  } catch (...) {
    // The failing constructor did not take ownership of its value.
    for (std::size_t i = taken; i < raw.size(); ++i) {
      if (raw[i]) rt.at<slot::ReleaseValueFn>(slot::ReleaseValue)(raw[i]);
    }
    throw;
  }
  return out;
}

}  // namespace morvane::embed::ort
