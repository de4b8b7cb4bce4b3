// Which harness a skill (or a skill root) belongs to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace morvane::bridge {

// Morvane is the product's own source; name resolution prefers it when a
// name matches several skills.
enum class SkillSource : std::uint8_t { Codex, ClaudeCode, Agents, Morvane, Unknown };

// "codex", "claude-code", "agents", "morvane", "unknown".
std::string_view skill_source_name(SkillSource source);

// Infers the source from where a path lies: the path text (invalid UTF-8
// replaced), ASCII-lowercased, is tested for ".codex", ".claude", ".agents",
// ".morvane" anywhere in it, in that order; none gives Unknown. Pure.
SkillSource source_from_path(const std::filesystem::path& path);

}  // namespace morvane::bridge
