// The harness a bridge operation aims at, and the installer's two other
// words (scope and mode), parsed from the texts agents and operators write.
#pragma once

#include <string>
#include <string_view>

namespace morvane::bridge {

enum class BridgeTarget { ClaudeCode, Codex, Morvane, Cursor, Gemini };

// Where an installation is recorded as going. Where files actually land is
// decided by whether the installer is given a home directory.
enum class InstallScope { Workspace, Global };

// Optional: a recommended, non-blocking workflow; Required: a mandatory one.
enum class PluginMode { Optional, Required };

// Each parser trims white space, lowercases ASCII and looks the word up;
// an unknown word throws morvane::Error naming the normalised word.
BridgeTarget parse_bridge_target(std::string_view text);
InstallScope parse_install_scope(std::string_view text);
PluginMode parse_plugin_mode(std::string_view text);

// "claude-code", "codex", "morvane", "cursor", "gemini-cli".
std::string_view target_name(BridgeTarget target);
// "workspace" or "global".
std::string_view scope_name(InstallScope scope);
// "optional" or "required".
std::string_view mode_name(PluginMode mode);

}  // namespace morvane::bridge
