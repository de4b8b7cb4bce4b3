#include "bridge/skills/roots.h"

#include "core/util/error.h"

namespace morvane::bridge {

std::vector<SkillRoot> discover_skill_roots(const std::filesystem::path&, const SkillConfig&) {
  throw morvane::Error("not implemented");
}
void push_skill_root(std::vector<SkillRoot>&, SkillRoot) { throw morvane::Error("not implemented"); }
void collect_marketplace_skill_roots_rec(std::vector<SkillRoot>&, SkillSource, const std::filesystem::path&,
                                         const std::filesystem::path&, std::uint8_t, bool) {
  throw morvane::Error("not implemented");
}

}  // namespace morvane::bridge
