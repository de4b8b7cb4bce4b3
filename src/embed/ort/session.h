// One loaded ONNX model: an inference session of the process-wide runtime,
// with the names, element types and shapes of its inputs and outputs.
//
// A Session is not safe for concurrent `run` calls from several threads by
// contract of its owners: every model of this program is held behind one
// mutex (the embedder and reranker lock around each call). Describing the
// inputs and outputs is safe from any thread after `open` returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "embed/ort/ort_abi.h"

namespace morvane::embed::ort {

struct TensorInfo {
  std::string name;
  TensorElementType type = TensorElementType::Undefined;
  std::vector<std::int64_t> shape;  // -1 for a symbolic dimension
};

struct SessionOptions {
  // Threads inside one Run; 0 uses the number of processors.
  int intra_op_threads = 0;
  GraphOptimizationLevel optimization = GraphOptimizationLevel::All;
};

// A tensor over a caller's buffer, handed to `Session::run`. The buffer is
// not copied: it must stay alive and unchanged for the whole run.
struct InputTensor {
  std::string name;
  TensorElementType type = TensorElementType::Int64;
  std::vector<std::int64_t> shape;
  const void* data = nullptr;
  std::size_t bytes = 0;
};

// An output of a run: owns the runtime's value and releases it.
class OutputTensor {
 public:
  OutputTensor(OrtValue* value, std::string name);
  ~OutputTensor();
  OutputTensor(OutputTensor&& other) noexcept;
  OutputTensor& operator=(OutputTensor&&) = delete;
  OutputTensor(const OutputTensor&) = delete;
  OutputTensor& operator=(const OutputTensor&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  TensorElementType type() const { return type_; }
  std::size_t element_count() const { return count_; }
  // The elements as 32-bit floats. Throws OrtError when the element type is
  // not float. Valid while this object lives.
  const float* floats() const;

 private:
  OrtValue* value_ = nullptr;
  std::string name_;
  std::vector<std::int64_t> shape_;
  TensorElementType type_ = TensorElementType::Undefined;
  std::size_t count_ = 0;
  void* data_ = nullptr;
};

class Session {
 public:
  // Loads the model file (its external data files must lie beside it, see
  // check_external_data). Throws OrtError with the runtime's text when the
  // runtime is unavailable or the model cannot be loaded.
  static std::unique_ptr<Session> open(const std::filesystem::path& model_path, const SessionOptions& options = {});

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }
  bool has_input(const std::string& name) const;
  // The output of that name, or null.
  const TensorInfo* find_output(const std::string& name) const;

  // Runs the model on the given inputs (matched by name) and returns the
  // named outputs in the order asked. Throws OrtError with the runtime's text.
  std::vector<OutputTensor> run(const std::vector<InputTensor>& inputs, const std::vector<std::string>& output_names);

 private:
  Session() = default;
  OrtSession* session_ = nullptr;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

}  // namespace morvane::embed::ort
