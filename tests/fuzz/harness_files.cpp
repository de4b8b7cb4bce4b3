// The plugin installer end to end over harness files that already exist:
// whatever a workspace's MCP, settings, hooks, Codex configuration and
// instruction files hold, an installation either fails with a readable
// error or merges the product's entries in, and then
// - installing again changes no byte of any file (the merge is idempotent);
// - every top-level member of an existing JSON file other than the
//   containers the product writes into is kept unchanged, and so is every
//   top-level key of the Codex configuration other than "mcp_servers";
// - the product's MCP entry is in place;
// - the text before the product's block in an instruction file is kept.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

#include "bridge/installer.h"
#include "bridge/installer_texts.h"
#include "bridge/target.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/json.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace bridge = morvane::bridge;
using morvane::fuzz::check;
using morvane::util::Json;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

enum class Kind { Json, Toml, Instructions };

struct HarnessFile {
  const char* rel;
  Kind kind;
  std::vector<const char*> containers;  // members the product writes into
};

struct Target {
  bridge::BridgeTarget target;
  std::vector<HarnessFile> files;  // as laid out in a workspace installation
};

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {bridge::BridgeTarget::ClaudeCode,
       {{".mcp.json", Kind::Json, {"mcpServers", "servers"}},
        {".claude/settings.json", Kind::Json, {"hooks"}},
        {".claude/CLAUDE.md", Kind::Instructions, {}}}},
      {bridge::BridgeTarget::Codex,
       {{".codex/config.toml", Kind::Toml, {"mcp_servers"}}, {".codex/hooks.json", Kind::Json, {"hooks"}}}},
      {bridge::BridgeTarget::Cursor, {{".cursor/mcp.json", Kind::Json, {"mcpServers"}}}},
      {bridge::BridgeTarget::Gemini,
       {{".gemini/settings.json", Kind::Json, {"mcpServers"}}, {"GEMINI.md", Kind::Instructions, {}}}},
  };
  return all;
}

std::string read(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return morvane::util::read_file(path);
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read(entry.path());
  }
  return files;
}

bool is_container(const HarnessFile& file, std::string_view key) {
  for (const char* c : file.containers) {
    if (key == c) return true;
  }
  return false;
}

std::string_view without_bom(std::string_view text) {
  if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) text.remove_prefix(BYTE_ORDER_MARK.size());
  return text;
}

void check_json_merge(const HarnessFile& file, std::string_view before, const std::string& after) {
  auto merged = morvane::util::parse_json(after);
  check(merged && merged->is_object(), "a merged JSON file is a JSON object", after);
  for (const char* container : file.containers) {
    if (std::string_view(container) == "hooks") continue;
    auto it = merged->find(container);
    check(it != merged->end() && it->is_object() && it->contains("morvane"), "the product's MCP entry is in place",
          after);
  }
  if (before.empty()) return;
  auto original = morvane::util::parse_json(before);
  if (!original || !original->is_object()) return;
  for (auto it = original->begin(); it != original->end(); ++it) {
    if (is_container(file, it.key())) continue;
    check(merged->contains(it.key()) && (*merged)[it.key()] == it.value(), "a member of the user's own is kept",
          it.key());
  }
}

void check_toml_merge(std::string_view before, const std::string& after) {
  toml::table merged;
  try {
    merged = toml::parse(after);
  } catch (const toml::parse_error&) {
    morvane::fuzz::fail("a merged Codex configuration is TOML", after);
  }
  check(merged["mcp_servers"]["morvane"].is_table(), "the product's MCP entry is in place", after);
  if (before.empty()) return;
  // The installation read this text already, so the reader takes it.
  toml::table original;
  try {
    original = toml::parse(before);
  } catch (const toml::parse_error&) {
    return;
  }
  for (const auto& [key, value] : original) {
    if (key.str() == "mcp_servers") continue;
    const toml::node* kept = merged.get(key.str());
    check(kept != nullptr, "a key of the user's own is kept", key.str());
    // Tables compare their members deeply.
    toml::table was;
    toml::table is;
    was.insert(key, value);
    is.insert(key, *kept);
    check(was == is, "a key of the user's own keeps its value", key.str());
  }
}

void check_instructions(std::string_view before, const std::string& after) {
  std::string_view text = without_bom(before);
  const std::size_t begin = text.find(bridge::INSTRUCTIONS_BEGIN_MARKER);
  std::string_view kept = text.substr(0, begin);
  // A block left open runs to the end of the file: it is replaced after one
  // blank line, so the line feeds before it are not the user's text.
  if (begin != std::string_view::npos &&
      text.find(bridge::INSTRUCTIONS_END_MARKER, begin + bridge::INSTRUCTIONS_BEGIN_MARKER.size()) ==
          std::string_view::npos) {
    while (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
  }
  check(std::string_view(after).substr(0, kept.size()) == kept, "the text before the product's block is kept", after);
  check(after.find(bridge::INSTRUCTIONS_BEGIN_MARKER) != std::string::npos, "the product's block is in place", after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields: the target's index, the text of every JSON file, of the TOML
  // file and of every instruction file.
  auto fields = morvane::fuzz::split_fields(data, size, 4);
  const std::size_t pick = fields[0].empty() ? 0 : static_cast<unsigned char>(fields[0][0]);
  const Target& target = targets()[pick % targets().size()];
  const bool proactive = fields[0].size() > 1 && (fields[0][1] & 1);

  const fs::path root = morvane::fuzz::scratch_dir() / "workspace";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  std::vector<std::string> before;
  for (const HarnessFile& file : target.files) {
    std::string_view text = file.kind == Kind::Json ? fields[1] : file.kind == Kind::Toml ? fields[2] : fields[3];
    before.emplace_back(text);
    if (text.empty()) continue;  // absent: the installer creates it
    fs::create_directories((root / file.rel).parent_path());
    morvane::fuzz::write_file(root / file.rel, text);
  }

  auto install = [&] {
    bridge::plugin_install_inner(root, target.target, bridge::InstallScope::Workspace, bridge::PluginMode::Optional,
                                 proactive, std::nullopt);
  };
  try {
    install();
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
    return 0;
  }

  const auto first = snapshot(root);
  for (std::size_t i = 0; i < target.files.size(); ++i) {
    const HarnessFile& file = target.files[i];
    auto found = first.find(file.rel);
    check(found != first.end(), "every harness file is written", file.rel);
    switch (file.kind) {
      case Kind::Json:
        check_json_merge(file, before[i], found->second);
        break;
      case Kind::Toml:
        check_toml_merge(before[i], found->second);
        break;
      case Kind::Instructions:
        check_instructions(before[i], found->second);
        break;
    }
  }

  try {
    install();
  } catch (const morvane::Error& e) {
    morvane::fuzz::fail("installing over an installation succeeds", e.what());
  }
  check(snapshot(root) == first, "installing twice gives the files of one installation");
  return 0;
}
