// The process settings of a harness that drives the tool layer on real
// brains: a private home, no per-user brain, no embedder, no ambient hints,
// write tools on and no model downloads.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include "core/paths.h"
#include "embed/engine_factory.h"
#include "fuzz/scratch_dir.h"

namespace morvane::fuzz {

// Call once from LLVMFuzzerInitialize, before any thread starts.
inline void set_up_tool_layer_process() {
  const auto home = scratch_dir() / "home";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("MORVANE_USER_BRAIN", "0", 1);
  setenv("MORVANE_BRAIN_EMBEDDER", "none", 1);
  setenv("MORVANE_BRAIN_AMBIENT", "off", 1);
  setenv("MORVANE_MCP_ENABLE_WRITE_TOOLS", "1", 1);
  // A closed port: nothing is ever downloaded.
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  morvane::core::pin_discover_to_root();
  morvane::embed::set_engine_factory(morvane::embed::EngineFactory{});
}

}  // namespace morvane::fuzz
