#include "bridge/skills/source.h"

#include "core/util/error.h"

namespace morvane::bridge {

std::string_view skill_source_name(SkillSource) { throw morvane::Error("not implemented"); }
SkillSource source_from_path(const std::filesystem::path&) { throw morvane::Error("not implemented"); }

}  // namespace morvane::bridge
