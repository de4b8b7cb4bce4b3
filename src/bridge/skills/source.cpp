#include "bridge/skills/source.h"

#include <string>

#include "core/util/fs.h"
#include "core/util/text.h"

namespace morvane::bridge {

std::string_view skill_source_name(SkillSource source) {
  switch (source) {
    case SkillSource::Codex:
      return "codex";
    case SkillSource::ClaudeCode:
      return "claude-code";
    case SkillSource::Agents:
      return "agents";
    case SkillSource::Morvane:
      return "morvane";
    case SkillSource::Unknown:
      break;
  }
  return "unknown";
}

SkillSource source_from_path(const std::filesystem::path& path) {
  const std::string text = util::ascii_lower(util::path_text(path));
  // A plain substring test: a harness folder anywhere on the way counts, so
  // a plugin cache deep inside ~/.claude still reads as Claude Code.
  if (text.find(".codex") != std::string::npos) return SkillSource::Codex;
  if (text.find(".claude") != std::string::npos) return SkillSource::ClaudeCode;
  if (text.find(".agents") != std::string::npos) return SkillSource::Agents;
  if (text.find(".morvane") != std::string::npos) return SkillSource::Morvane;
  return SkillSource::Unknown;
}

}  // namespace morvane::bridge
