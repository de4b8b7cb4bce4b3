// project.toml: any text either loads or fails with a readable error; a
// loaded document saved and loaded again is the same document, and saving is
// stable. Its JSON form, when it has one, nests no deeper than the reader's
// limit allows (an array of tables takes two levels for one key part).
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/util/toml_scan.h"
#include "fuzz/fuzz_input.h"

using morvane::core::ProjectConfig;
using morvane::fuzz::check;

namespace {

std::size_t depth_of(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (value->is_structured()) {
      for (const auto& item : *value) pending.emplace_back(&item, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json shown = morvane::core::project_toml_to_json(text);
  check(depth_of(shown) <= 2 * morvane::util::TOML_MAX_NESTING, "the JSON form nests within the limit");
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
