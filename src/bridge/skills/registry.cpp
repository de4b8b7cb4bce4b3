#include "bridge/skills/registry.h"

#include "core/util/error.h"

namespace morvane::bridge {

SkillRegistry SkillRegistry::discover(const std::filesystem::path&, const SkillConfig&) {
  throw morvane::Error("not implemented");
}
std::vector<SkillManifest> SkillRegistry::search(std::string_view) const { throw morvane::Error("not implemented"); }
SkillManifest SkillRegistry::resolve_or_manifest(std::string_view) const { throw morvane::Error("not implemented"); }
SkillManifest SkillRegistry::resolve_or_manifest_contained(std::string_view) const {
  throw morvane::Error("not implemented");
}
void discover_dir(const std::filesystem::path&, const SkillRoot&, std::set<std::filesystem::path>&,
                  std::vector<SkillManifest>&, std::uint8_t) {
  throw morvane::Error("not implemented");
}

}  // namespace morvane::bridge
