// One skill read from disk: its front matter, description, source, origin
// and resource files, and the short texts shown for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/skills/resources.h"
#include "bridge/skills/source.h"

namespace morvane::bridge {

// A plain value; callers copy it whole.
struct SkillManifest {
  std::string name;         // never empty
  std::string description;  // from the front matter, else the body's first text line
  std::filesystem::path root;        // folder of the entry file, canonical when it resolves
  std::filesystem::path entrypoint;  // SKILL.md or the skill file, canonical when it resolves
  std::vector<SkillResource> resources;  // sorted by path, bytewise
  std::optional<std::string> origin;     // plugin label of the root it was found under
  SkillSource source = SkillSource::Unknown;

  // "no resources", or "<n> resource(s): <parts>" with one part per kind
  // present, in kind order, e.g. "3 resources: 1 script, 2 references".
  std::string resource_summary() const;
};

// A skill file split into front matter and body.
struct SkillMeta {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string_view body;  // a view into the text given to parse_skill_markdown
};

// Descriptions taken from the body are cut to this many characters.
inline constexpr std::size_t MAX_DERIVED_DESCRIPTION_CHARS = 240;

// Reads one skill: `path` is a folder holding SKILL.md, or a skill file.
// `source` absent: inferred with source_from_path from the entry path.
// `origin` becomes the manifest's origin as given. Resource listing failures
// only leave the skill without resources. Throws morvane::Error
// "<entry> is not a skill file or directory containing SKILL.md" or
// "failed to read skill <entry>: <cause>" (also for text that is not UTF-8).
SkillManifest manifest_from_path_with_origin(const std::filesystem::path& path,
                                             std::optional<SkillSource> source,
                                             std::optional<std::string> origin);

// Splits `text` into front matter ("name" and "description" keys between
// lines of three hyphens) and body. With front matter but no name key, the
// name is fallback_skill_name(entry). Never fails; the body views `text`.
SkillMeta parse_skill_markdown(std::string_view text, const std::filesystem::path& entry);

// The name of the folder holding `entry`; else the entry's file name without
// its extension; "skill" when neither exists or the name is not UTF-8.
std::string fallback_skill_name(const std::filesystem::path& entry);

// "<source> marketplace <origin>" when the origin is present and not empty,
// else the source's text alone (e.g. "claude-code").
std::string skill_origin_label(const SkillManifest& manifest);

}  // namespace morvane::bridge
