// Checks the external data references of an ONNX model before the runtime
// loads it. A model may name files that hold its large tensors; the runtime
// reads them at load time relative to the model's folder. A downloaded model
// must not make us read files elsewhere ("/etc/...", "../../x"), so only
// relative names without ".." (files beside the model) are accepted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::embed::ort {

// Every external data location named by tensors of the model (graph
// initialisers, attribute tensors, nested graphs, functions), in file order.
// Throws OrtError when the bytes are not a well-formed model message.
std::vector<std::string> external_data_locations(std::string_view model_bytes);

// True when `location` names a file at or below the model's folder: not
// empty, not absolute, no ".." component, no NUL.
bool is_local_external_location(std::string_view location);

// Reads the model file (memory-mapped) and throws OrtError when it cannot be
// read or names an external data location that is not local:
// "model <path> names external data outside its folder: <location>".
void check_external_data(const std::filesystem::path& model_path);

}  // namespace morvane::embed::ort
