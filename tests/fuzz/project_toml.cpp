// project.toml: any text either loads or fails with a readable error; a
// loaded document saved and loaded again is the same document, and saving is
// stable.
#include <cmath>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "fuzz/fuzz_input.h"

using morvane::core::ProjectConfig;
using morvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ProjectConfig first;
  try {
    first = ProjectConfig::from_toml(text);
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
    return 0;
  }
  const std::string saved = first.to_toml();
  ProjectConfig second;
  try {
    second = ProjectConfig::from_toml(saved);
  } catch (const morvane::Error& e) {
    morvane::fuzz::fail("a saved document loads again", saved + "\n--> " + e.what());
  }
  // NaN weights compare unequal to themselves; the saved texts still must agree.
  check(second.to_toml() == saved, "saving a reloaded document gives the same text", saved);
  if (saved.find("nan") == std::string::npos) check(first == second, "a saved document reloads equal", saved);
  return 0;
}
