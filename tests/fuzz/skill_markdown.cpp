// SKILL.md front matter: any text splits into front matter and a body that
// lies inside the text; a skill read from such a file has a name and its
// texts are valid UTF-8.
#include <cstdint>
#include <filesystem>
#include <string>

#include "bridge/skills/manifest.h"
#include "core/util/error.h"
#include "core/util/utf8.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"

namespace bridge = morvane::bridge;
using morvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dir = morvane::fuzz::scratch_dir() / "skill";
  const auto entry = dir / "SKILL.md";
  auto meta = bridge::parse_skill_markdown(text, entry);
  check(meta.body.empty() || (meta.body.data() >= text.data() && meta.body.data() + meta.body.size() <= text.data() + text.size()),
        "the body is a view into the text");

  std::filesystem::create_directories(dir);
  morvane::fuzz::write_file(entry, text);
  try {
    auto manifest = bridge::manifest_from_path_with_origin(dir, std::nullopt, std::nullopt);
    check(!manifest.name.empty(), "a skill has a name");
    check(morvane::util::is_valid_utf8(manifest.name), "a skill name is valid UTF-8", manifest.name);
    check(morvane::util::is_valid_utf8(manifest.description), "a skill description is valid UTF-8", manifest.description);
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
  }
  return 0;
}
