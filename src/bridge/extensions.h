// The workspace extension registry: one folder per imported skill under
// <workspace>/.morvane/extensions/<id>/, holding a copy of the skill's folder
// plus "manifest.json" (what the entry is) and "origin.json" (where the copy
// came from). Importing copies a discovered skill in; reading lists the
// entries back.
//
// All functions run synchronously in the calling thread, take no locks and
// throw morvane::Error with the texts given below. Two imports of the same id
// at the same time are not coordinated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/skills/manifest.h"
#include "bridge/skills/skill_config.h"

namespace morvane::bridge {

// The registry folder below a workspace root, and the two files of an entry.
inline constexpr std::string_view EXTENSIONS_DIR = ".morvane/extensions";
inline constexpr std::string_view BRIDGE_MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view BRIDGE_ORIGIN_FILE = "origin.json";

// "manifest.json" of one entry. Written with its keys in this field order.
struct BridgeExtensionManifest {
  std::string id;
  std::string name;
  std::string description;
  std::string kind;    // "skill"
  std::string source;  // the skill's source word ("codex", "claude-code", ...)
  std::string origin;  // the skill's origin label
  std::uint64_t imported_at_unix = 0;
  std::vector<std::string> capabilities;  // "skill", "resources"

  bool operator==(const BridgeExtensionManifest&) const = default;
};

// One registry entry.
struct BridgeExtension {
  BridgeExtensionManifest manifest;
  std::filesystem::path root;                     // the entry folder
  std::optional<std::filesystem::path> entrypoint;  // its SKILL.md
};

// The registry id of a skill name: ASCII letters lowercased and digits kept;
// a space, "-", "_" or other white space becomes one "-" (never two in a
// row); everything else is dropped; "-" trimmed from both ends; "extension"
// when nothing is left. "Release Notes 2.0" gives "release-notes-20".
std::string extension_id(std::string_view name);

// The text of "manifest.json": keys in field order, two-space indentation,
// no trailing newline.
std::string bridge_manifest_json(const BridgeExtensionManifest& manifest);

// Reads "manifest.json" text: an object with all eight keys (other keys
// ignored, a key given twice is an error, types must match) or an array of
// the eight values in field order. Throws morvane::Error with the reader's
// message (for instance "missing field `capabilities`").
BridgeExtensionManifest parse_bridge_manifest(std::string_view text);

// Lists the registry of `workspace`, sorted stably by manifest name (byte
// order). No registry folder gives an empty list. Sub-folders without a
// regular "manifest.json", and staging folders of a copy under way or left
// by a killed run (staging.h), are skipped. Throws morvane::Error
// "scan <dir>: <cause>", "read bridge extension entry: <cause>",
// "read <file>: <cause>" (also for a manifest that is not UTF-8) or
// "parse <file>: <reader message>"; one bad entry fails the whole read.
std::vector<BridgeExtension> load_bridge_extensions(const std::filesystem::path& workspace);

// Copies `skill`'s folder into the registry of `workspace` under its id,
// with the entry's two files (replacing a "manifest.json" that came with the
// copy). An existing entry of that id is replaced only with `force`. The
// entry is built under a staging name and renamed into place whole: on
// failure the entry is as it was, on success it is wholly the new one.
// Nothing is written outside `workspace`, whatever links lie on the way.
// The copy's errors pass through unchanged (among them "<dest> exists; pass
// --force to replace", "create <dest>: resolves to <path>, outside
// <workspace>", and the refusal to copy a folder into itself, as for a
// skill folder that holds the registry); then "serialize bridge origin:
// ...", "write bridge manifest: ..." or "write bridge origin: ...".
BridgeExtension import_skill_manifest(const std::filesystem::path& workspace, const SkillManifest& skill,
                                      bool force);

// Discovers the skills of `workspace` with `config`, resolves `selection`
// (a path or a name; the skill must lie inside the workspace or a known
// root) and imports it. Discovery, resolution and import errors pass through.
BridgeExtension bridge_import_skill(const std::filesystem::path& workspace, const SkillConfig& config,
                                    std::string_view selection, bool force);

}  // namespace morvane::bridge
