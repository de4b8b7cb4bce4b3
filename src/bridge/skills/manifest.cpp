#include "bridge/skills/manifest.h"

#include "core/util/error.h"

namespace morvane::bridge {

std::string SkillManifest::resource_summary() const { throw morvane::Error("not implemented"); }
SkillManifest manifest_from_path_with_origin(const std::filesystem::path&, std::optional<SkillSource>,
                                             std::optional<std::string>) {
  throw morvane::Error("not implemented");
}
SkillMeta parse_skill_markdown(std::string_view, const std::filesystem::path&) {
  throw morvane::Error("not implemented");
}
std::string fallback_skill_name(const std::filesystem::path&) { throw morvane::Error("not implemented"); }
std::string skill_origin_label(const SkillManifest&) { throw morvane::Error("not implemented"); }

}  // namespace morvane::bridge
