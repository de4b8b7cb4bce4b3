// The texts the plugin installer writes into harness folders. They are
// written byte for byte; the harnesses (and users diffing them) see exactly
// these bytes, so edit them with care.
#pragma once

#include <string_view>

namespace morvane::bridge {

// The markers that delimit the product's block in an instruction file. The
// block is the begin marker, a line feed, the body and the end marker with a
// line feed; every body ends with a line feed, so the end marker starts a line.
inline constexpr std::string_view INSTRUCTIONS_BEGIN_MARKER = "<!-- morvane:begin -->";
inline constexpr std::string_view INSTRUCTIONS_END_MARKER = "<!-- morvane:end -->";

// The instruction block body for Gemini (GEMINI.md): tools are named by
// their bare names there.
extern const std::string_view GEMINI_INSTRUCTIONS_BODY;

// The instruction block body for Claude Code (.claude/CLAUDE.md): tools carry
// Claude's MCP prefix, and it explains the harvest cue of the hooks.
extern const std::string_view CLAUDE_INSTRUCTIONS_BODY;

// `.claude/commands/morvane/bridge.md`, Required mode.
extern const std::string_view CLAUDE_BRIDGE_COMMAND_REQUIRED;

// `.claude/commands/morvane/bridge.md`, Optional mode.
extern const std::string_view CLAUDE_BRIDGE_COMMAND_OPTIONAL;

// `.claude/commands/morvane/delegate.md`, Required mode.
extern const std::string_view CLAUDE_DELEGATE_COMMAND_REQUIRED;

// `.claude/commands/morvane/delegate.md`, Optional mode.
extern const std::string_view CLAUDE_DELEGATE_COMMAND_OPTIONAL;

// `.claude/agents/morvane-memory-harvester.md`: the background subagent that
// records lessons when a hook prints the harvest cue.
extern const std::string_view CLAUDE_MEMORY_HARVESTER_AGENT;

// `.codex/skills/morvane-bridge/SKILL.md`, Required mode.
extern const std::string_view CODEX_BRIDGE_SKILL_REQUIRED;

// `.codex/skills/morvane-bridge/SKILL.md`, Optional mode.
extern const std::string_view CODEX_BRIDGE_SKILL_OPTIONAL;

// `.codex/agents/morvane-memory-harvester.toml`: Codex's counterpart of the
// Claude harvester subagent.
extern const std::string_view CODEX_MEMORY_HARVESTER_AGENT;

// `.cursor/rules/morvane-brain/rule.md`: an always-applied rule whose body is
// the Gemini instruction body.
extern const std::string_view CURSOR_BRAIN_RULE;

}  // namespace morvane::bridge
