#include "bridge/skills/resources.h"

#include "core/util/error.h"

namespace morvane::bridge {

SkillResourceKind resource_kind_of(const std::filesystem::path&) { throw morvane::Error("not implemented"); }
std::string_view resource_kind_word(SkillResourceKind) { throw morvane::Error("not implemented"); }
bool should_skip_resource_dir(std::string_view) { throw morvane::Error("not implemented"); }
void collect_skill_resources(const std::filesystem::path&, const std::filesystem::path&, std::vector<SkillResource>&,
                             std::uint8_t) {
  throw morvane::Error("not implemented");
}

}  // namespace morvane::bridge
