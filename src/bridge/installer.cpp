/*
 * Turns one install request into files on disk for a single harness. plugin_install_inner fills an
 * Install with the two folders and the options, and a switch hands it to the function for the
 * target. Those functions build the MCP server entry, merge it into the harness's configuration
 * and add the texts chosen by mode. Paths collect in the shared file list in write order, and the
 * list is moved into the report at the end. If a step throws, the caller gets no report.
 */
#include "bridge/installer.h"

#include <string_view>

#include "bridge/harness_files.h"
#include "bridge/installer_texts.h"
#include "bridge/paths.h"

namespace morvane::bridge {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The harness starts the product's command-line tool as its MCP server,
// serving the workspace of the directory the harness runs in.
constexpr std::string_view MCP_COMMAND = "morvane";
constexpr std::string_view MCP_ARGS[] = {"mcp", "serve", "--workspace", "."};

Json mcp_entry_json() {
  Json args = Json::array();
  for (std::string_view arg : MCP_ARGS) args.push_back(arg);
  return Json{{"args", std::move(args)}, {"command", MCP_COMMAND}};
}

toml::table mcp_entry_toml() {
  toml::array args;
  for (std::string_view arg : MCP_ARGS) args.push_back(arg);
  toml::table entry;
  entry.insert_or_assign("args", std::move(args));
  entry.insert_or_assign("command", MCP_COMMAND);
  return entry;
}

// One installation: the base every path is checked against, and the list of
// files written so far.
struct Install {
  fs::path root;  // the normalised workspace root
  fs::path base;  // the home directory when given, else `root`
  bool user_wide = false;
  PluginMode mode = PluginMode::Optional;
  bool proactive = false;
  HarnessFileList files;

  // Writes first and records second, because normalize_path can resolve only what exists: asked
  // before a new file is there, it would hand back the path as given, links included. The merge
  // steps below, which bypass this method, keep the same order.
  void write(const fs::path& path, std::string_view contents) {
    write_text_file(base, path, contents);
    files.push_back(normalize_path(path));
  }
};

void install_claude_code(Install& in) {
  const bool required = in.mode == PluginMode::Required;
  // A user-wide install registers the server in `.claude.json` directly in the home directory, a
  // workspace install in `.mcp.json` at the root; neither lies in the `.claude` folder used below.
  const fs::path mcp_file = in.user_wide ? in.base / ".claude.json" : in.root / ".mcp.json";
  write_mcp_config_server(in.base, mcp_file, in.user_wide, mcp_entry_json());
  in.files.push_back(normalize_path(mcp_file));

  const fs::path commands = in.base / ".claude" / "commands" / "morvane";
  create_harness_dir(in.base, commands);
  in.write(commands / "bridge.md", required ? CLAUDE_BRIDGE_COMMAND_REQUIRED : CLAUDE_BRIDGE_COMMAND_OPTIONAL);
  in.write(commands / "delegate.md", required ? CLAUDE_DELEGATE_COMMAND_REQUIRED : CLAUDE_DELEGATE_COMMAND_OPTIONAL);

  const fs::path agents = in.base / ".claude" / "agents";
  create_harness_dir(in.base, agents);
  in.write(agents / "morvane-memory-harvester.md", CLAUDE_MEMORY_HARVESTER_AGENT);

  write_claude_settings(in.base, in.base / ".claude", in.proactive, in.files);
}

void install_codex(Install& in) {
  const fs::path codex = in.base / ".codex";
  const fs::path config = codex / "config.toml";
  merge_codex_config(in.base, config, mcp_entry_toml());
  in.files.push_back(normalize_path(config));

  in.write(codex / "skills" / "morvane-bridge" / "SKILL.md",
           in.mode == PluginMode::Required ? CODEX_BRIDGE_SKILL_REQUIRED : CODEX_BRIDGE_SKILL_OPTIONAL);

  const fs::path agents = codex / "agents";
  create_harness_dir(in.base, agents);
  in.write(agents / "morvane-memory-harvester.toml", CODEX_MEMORY_HARVESTER_AGENT);

  write_codex_hooks(in.base, codex, in.proactive, in.files);
}

void install_cursor(Install& in) {
  const fs::path cursor = in.base / ".cursor";
  create_harness_dir(in.base, cursor);
  Json entry = mcp_entry_json();
  // Only Cursor's entry carries a type. mcp_entry_json builds a new object on each call, so the
  // added key does not reach the other harnesses.
  entry["type"] = "stdio";
  const fs::path mcp_file = cursor / "mcp.json";
  merge_mcp_servers_file(in.base, mcp_file, entry);
  in.files.push_back(normalize_path(mcp_file));
  // Rules are per project in Cursor; a user-wide install has none to write.
  if (!in.user_wide) in.write(in.root / ".cursor" / "rules" / "morvane-brain" / "rule.md", CURSOR_BRAIN_RULE);
}

void install_gemini(Install& in) {
  const fs::path gemini = in.base / ".gemini";
  create_harness_dir(in.base, gemini);
  const fs::path settings = gemini / "settings.json";
  merge_mcp_servers_file(in.base, settings, mcp_entry_json());
  in.files.push_back(normalize_path(settings));

  // User-wide instructions sit inside `.gemini`, but the workspace file sits at the root beside
  // that folder. The file may hold the user's own text, so the block is merged in and not written
  // with Install::write.
  const fs::path instructions = in.user_wide ? gemini / "GEMINI.md" : in.root / "GEMINI.md";
  merge_instruction_file(in.base, instructions, GEMINI_INSTRUCTIONS_BODY);
  in.files.push_back(normalize_path(instructions));
}

void install_morvane(Install& in) {
  // The extension registry always belongs to the workspace, even for a
  // user-wide install.
  const fs::path extensions = in.root / ".morvane" / "extensions";
  // Checked against the root and not the base: with home `/home/u` and workspace `/srv/p`,
  // `/srv/p/.morvane/extensions` lies outside the base.
  create_harness_dir(in.root, extensions);
  in.files.push_back(normalize_path(extensions));
}

}  // namespace

PluginInstallReport plugin_install_inner(const fs::path& workspace_root, BridgeTarget target, InstallScope scope,
                                         PluginMode mode, bool proactive, const std::optional<fs::path>& home) {
  Install in;
  in.root = normalize_path(workspace_root);
  in.base = home ? *home : in.root;
  // The presence of a home directory alone decides this. InstallScope::Workspace passed together
  // with a home still installs under that home.
  in.user_wide = home.has_value();
  in.mode = mode;
  in.proactive = proactive;

  switch (target) {
    case BridgeTarget::ClaudeCode:
      install_claude_code(in);
      break;
    case BridgeTarget::Codex:
      install_codex(in);
      break;
    case BridgeTarget::Morvane:
      install_morvane(in);
      break;
    case BridgeTarget::Cursor:
      install_cursor(in);
      break;
    case BridgeTarget::Gemini:
      install_gemini(in);
      break;
  }

  PluginInstallReport report;
  report.files = std::move(in.files);
  report.scope = scope;
  report.mode = mode;
  report.target = target;
  return report;
}

}  // namespace morvane::bridge
