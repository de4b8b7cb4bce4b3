// The plugin installer: wires the product into one coding harness in one
// call (its MCP server entry, hooks, instruction block, slash commands,
// memory-harvesting agent, skill and rule, as each harness expects them).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "bridge/target.h"

namespace morvane::bridge {

// What one installation wrote. `files` holds the canonical paths of every
// file written (or, for the Morvane target, the directory created), in write
// order; `scope`, `mode` and `target` echo the caller's inputs.
struct PluginInstallReport {
  std::vector<std::filesystem::path> files;
  InstallScope scope = InstallScope::Workspace;
  PluginMode mode = PluginMode::Optional;
  BridgeTarget target = BridgeTarget::ClaudeCode;
};

// Installs the product for `target`. With `home` the files go user-wide under
// that directory (only the Morvane target's registry folder still goes into
// the workspace, and Cursor gets no rule); without it everything goes under
// `workspace_root`. `scope` is only recorded in the report. `mode` picks the Required or Optional texts;
// `proactive` adds the shell-tool hooks.
//
// Existing configuration files are merged (other entries kept, the product's
// own entry replaced whole); text files are overwritten. Every file is
// replaced by a temporary file and rename, and nothing is written through a
// symbolic link that leads outside the installation base (the home directory
// when given, else the workspace root).
//
// Throws morvane::Error with the first failing step's message ("create <dir>:
// <cause>", "write <file>: <cause>", "parse <file>: <cause>", ...); files
// written by earlier steps stay. Runs in the caller's thread without locks: a
// concurrent change to the same file is overwritten.
PluginInstallReport plugin_install_inner(const std::filesystem::path& workspace_root, BridgeTarget target,
                                         InstallScope scope, PluginMode mode, bool proactive,
                                         const std::optional<std::filesystem::path>& home);

}  // namespace morvane::bridge
