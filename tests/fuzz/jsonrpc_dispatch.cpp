// The request road without the network: any HTTP body is read as one
// JSON-RPC request or refused, and any method, tool name and arguments run
// through the tool layer on a scratch brain (write tools enabled, no
// embedder) and end in an answer or an error, both valid UTF-8 that the
// reply writer can serialise.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "brain/project.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "core/util/json.h"
#include "embed/engine_factory.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/tool_layer_env.h"
#include "mcp/dispatch.h"
#include "remote/catalog.h"
#include "remote/jsonrpc.h"
#include "remote/rpc.h"

namespace {

// A fresh brain every so many inputs, so that what earlier inputs wrote
// neither grows without bound nor hides what a new brain would answer.
constexpr std::size_t INPUTS_PER_BRAIN = 500;

std::filesystem::path fresh_brain() {
  const auto root = morvane::fuzz::scratch_dir() / "brain";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root);
  morvane::brain::init_project_at_root(root, false);
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::fuzz::set_up_tool_layer_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::size_t inputs = 0;
  static std::filesystem::path root;
  if (inputs++ % INPUTS_PER_BRAIN == 0) root = fresh_brain();

  std::string_view body(reinterpret_cast<const char*>(data), size);
  morvane::remote::rpc::JsonRpcRequest request;
  try {
    request = morvane::remote::rpc::parse_jsonrpc_request(body);
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
    return 0;
  }
  (void)morvane::remote::rpc::requires_global_memory_grant(request.method, request.params);
  static const morvane::mcp::ToolAllowlist allowlist = [] {
    morvane::mcp::ToolAllowlist list;
    for (std::string_view name : morvane::remote::catalog::allowlist(false)) list.names.emplace_back(name);
    return list;
  }();
  try {
    auto answer = morvane::mcp::dispatch(request.method, request.params, root, {}, &allowlist);
    auto reply = morvane::remote::rpc::jsonrpc_ok_body(request.id.value_or(nullptr), answer);
    morvane::fuzz::check(!reply.empty(), "a reply body is written");
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
    (void)morvane::remote::rpc::jsonrpc_err_body(request.id.value_or(nullptr), -32000, e.what());
  }
  return 0;
}
