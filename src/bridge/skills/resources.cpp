/*
 * Walks a skill's folder depth first and turns each regular file it keeps into an entry with a
 * relative path, a kind and a size. collect_skill_resources calls itself for subfolders with
 * `base` unchanged, so paths and kinds are counted from the skill folder at every depth. All
 * levels append to one list, which is how the entry cap holds for the whole walk.
 */
#include "bridge/skills/resources.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::bridge {
namespace fs = std::filesystem;

namespace {

// Files that belong to the skill's own bookkeeping, not its resources.
constexpr std::array<std::string_view, 2> NOT_RESOURCES = {"SKILL.md", ".morvane-skill-origin.json"};

// Entries must be lower-case: should_skip_resource_dir lowers only the name it is given, so ".Git"
// is matched but a capital in this list would never be.
constexpr std::array<std::string_view, 10> SKIPPED_DIRS = {
    ".git", ".hg", ".svn", ".venv", "venv", "target", "node_modules", "__pycache__", ".mypy_cache", ".pytest_cache"};

bool is_plain_utf8(const fs::path& component) {
  if (component.empty() || component == "." || component == ".." || component == "/") return false;
  return util::is_valid_utf8(component.native());
}

// The entry's path below `base`, or the full path when it is not below it.
fs::path relative_to_base(const fs::path& path, const fs::path& base) {
  // Compares whole components, so "skills/pdf-old/a.md" is not taken to lie below "skills/pdf". No
  // link is resolved; the walk builds its paths from `base`, so the leading components are spelled
  // alike.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == path.end() || *p != *b) return path;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::string resource_path_text(const fs::path& relative) {
  std::string out;
  for (const fs::path& part : relative) {
    if (!is_plain_utf8(part)) continue;
    if (!out.empty()) out += '/';
    out += part.native();
  }
  return out;
}

std::optional<std::uint64_t> own_size(const fs::path& path) {
  struct stat st {};
  // A failure costs only the size; the caller still lists the file.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

SkillResourceKind resource_kind_of(const fs::path& relative) {
  // The first usable component decides and later ones are ignored: "Scripts/assets/logo.png" is a
  // Script, "notes.md" is Other.
  for (const fs::path& part : relative) {
    if (!is_plain_utf8(part)) continue;
    const std::string first = util::ascii_lower(part.native());
    if (first == "scripts") return SkillResourceKind::Script;
    if (first == "references") return SkillResourceKind::Reference;
    if (first == "assets") return SkillResourceKind::Asset;
    if (first == "templates") return SkillResourceKind::Template;
    return SkillResourceKind::Other;
  }
  return SkillResourceKind::Other;
}

std::string_view resource_kind_word(SkillResourceKind kind) {
  switch (kind) {
    case SkillResourceKind::Script:
      return "script";
    case SkillResourceKind::Reference:
      return "reference";
    case SkillResourceKind::Asset:
      return "asset";
    case SkillResourceKind::Template:
      return "template";
    case SkillResourceKind::Other:
      break;
  }
  return "resource";
}

bool should_skip_resource_dir(std::string_view name) {
  if (name.empty()) return false;
  const std::string lower = util::ascii_lower(name);
  for (std::string_view skipped : SKIPPED_DIRS) {
    if (lower == skipped) return true;
  }
  return false;
}

void collect_skill_resources(const fs::path& base, const fs::path& dir, std::vector<SkillResource>& out,
                             std::uint8_t depth) {
  std::error_code ec;
  // The skill folder is depth 0 and depth 7 is turned away, so files up to six folders down are
  // listed.
  if (depth >= MAX_SKILL_RESOURCE_DEPTH || out.size() >= MAX_SKILL_RESOURCES || !fs::is_directory(dir, ec)) return;

  fs::directory_iterator it(dir, ec);
  if (ec) throw Error("failed to scan skill resources " + util::path_text(dir) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error("failed to read skill resource entry: " + ec.message());
    const fs::path& path = it->path();
    const std::string raw_name = path.filename().native();
    // A name that is not UTF-8 becomes empty, so it matches neither the bookkeeping names nor the
    // skipped folders.
    const std::string name = util::is_valid_utf8(raw_name) ? raw_name : std::string();
    bool bookkeeping = false;
    for (std::string_view skipped : NOT_RESOURCES) bookkeeping = bookkeeping || util::ascii_iequals(name, skipped);
    if (bookkeeping) continue;

    std::error_code type_ec;
    const fs::file_status status = fs::status(path, type_ec);  // links followed
    // A dangling link fits neither branch and is left out without an error.
    if (!type_ec && fs::is_directory(status)) {
      if (should_skip_resource_dir(name)) continue;
      // A linked folder is not walked: links back up the tree would multiply
      // the walk, and links out of it would list files that are not part of
      // the skill (a copy of the skill leaves links out as well).
      std::error_code link_ec;
      if (it->is_symlink(link_ec) || link_ec) continue;
      collect_skill_resources(base, path, out, static_cast<std::uint8_t>(depth + 1));
    } else if (!type_ec && fs::is_regular_file(status)) {
      const fs::path relative = relative_to_base(path, base);
      out.push_back(SkillResource{resource_path_text(relative), resource_kind_of(relative), own_size(path)});
    }
    if (out.size() >= MAX_SKILL_RESOURCES) return;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // this check tells a broken listing from a complete one.
  if (ec) throw Error("failed to read skill resource entry: " + ec.message());
}

}  // namespace morvane::bridge
