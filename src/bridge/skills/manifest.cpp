/*
 * Turns a folder or file on disk into a skill record. manifest_from_path_with_origin picks the
 * entry file, reads it, has parse_skill_markdown split it, and fills what the front matter leaves
 * out: a missing or blank name comes from the path, a description from the body. It then lists the
 * files beside the entry and sorts them. The parsed body is a view, so the text read from disk
 * must outlive the step that copies the description.
 */
#include "bridge/skills/manifest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "bridge/paths.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::bridge {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FRONT_MATTER_FENCE = "---";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view NO_DESCRIPTION = "No description provided.";

// The last named component of a path, with "." components ignored; none
// for a root, an empty path or a path ending in "..".
std::optional<fs::path> last_name(const fs::path& path) {
  // Empty parts are passed over too, so "skills/pdf/" and "skills/pdf/." both give "pdf". "a/.."
  // gives none, because it does not name "a".
  std::optional<fs::path> last;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == path.root_path() || *last == "/") return std::nullopt;
  return last;
}

// Takes off a single character: of "\r\n" only the "\r" goes. The "\n" left behind reads as an
// empty line, which the front-matter loop and description_from_body both pass over.
std::string_view strip_one_newline(std::string_view s) {
  if (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return s;
}

// Removes one pair of matching quotes around a front-matter value.
std::string_view unquote(std::string_view value) {
  // A lone quote is both front and back of its value; without the length test it would pass as a
  // pair and become empty. So `"` stays as it is, `"pdf tools"` gives `pdf tools`, and `"pdf'` is
  // kept because its ends differ.
  if (util::count_scalars(value) >= 2 && value.size() >= 2) {
    const char first = value.front();
    if ((first == '"' || first == '\'') && value.back() == first) {
      return util::trim(value.substr(1, value.size() - 2));
    }
  }
  return value;
}

// The first body line that is not empty and not a heading, cut to the
// derived-description length.
std::string description_from_body(std::string_view body) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim(line);
    if (line.empty() || line.front() == '#') continue;
    return std::string(util::take_scalars(line, MAX_DERIVED_DESCRIPTION_CHARS));
  }
  return std::string(NO_DESCRIPTION);
}

std::string read_skill_text(const fs::path& entry) {
  try {
    return util::read_utf8_file(entry);
  } catch (const Error& cause) {
    throw Error("failed to read skill " + util::path_text(entry) + ": " + cause.what());
  }
}

}  // namespace

std::string SkillManifest::resource_summary() const {
  if (resources.empty()) return "no resources";
  // A kind missing from this list would still count in the leading total but get no part. Two
  // scripts and one file of kind Other give "3 resources: 2 scripts, 1 resource".
  constexpr std::array<SkillResourceKind, 5> ORDER = {SkillResourceKind::Script, SkillResourceKind::Reference,
                                                      SkillResourceKind::Asset, SkillResourceKind::Template,
                                                      SkillResourceKind::Other};
  auto plural = [](std::size_t n) { return n == 1 ? "" : "s"; };
  std::string parts;
  for (SkillResourceKind kind : ORDER) {
    const auto count = static_cast<std::size_t>(
        std::count_if(resources.begin(), resources.end(), [kind](const SkillResource& r) { return r.kind == kind; }));
    if (count == 0) continue;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(count) + " " + std::string(resource_kind_word(kind)) + plural(count);
  }
  return std::to_string(resources.size()) + " resource" + plural(resources.size()) + ": " + parts;
}

std::string fallback_skill_name(const fs::path& entry) {
  // "skills/pdf/SKILL.md" gives "pdf"; "SKILL.md" and "../SKILL.md" have no named parent and fall
  // through to the stem, "SKILL".
  std::optional<fs::path> chosen = last_name(entry.parent_path());
  if (!chosen) {
    // No named parent folder: the entry's own file name without extension.
    if (std::optional<fs::path> own = last_name(entry)) {
      const fs::path stem = own->stem();
      if (!stem.empty()) chosen = stem;
    }
  }
  if (!chosen || !util::is_valid_utf8(chosen->native())) return "skill";
  return chosen->native();
}

SkillMeta parse_skill_markdown(std::string_view text, const fs::path& entry) {
  while (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) text.remove_prefix(BYTE_ORDER_MARK.size());

  SkillMeta meta;
  meta.body = text;
  if (text.size() < FRONT_MATTER_FENCE.size() || text.substr(0, FRONT_MATTER_FENCE.size()) != FRONT_MATTER_FENCE) {
    return meta;
  }
  const std::string_view rest = strip_one_newline(text.substr(FRONT_MATTER_FENCE.size()));

  // The closing line: the first line from here on that is "---" once trimmed.
  std::size_t close = std::string_view::npos;
  // Each step moves past one line with its "\n", so `close` ends up as the offset where the
  // closing line starts: 8 in "name: a\n---\nHi". Everything before it is front matter.
  for (std::size_t pos = 0; pos < rest.size();) {
    const std::size_t nl = rest.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
    if (util::trim(rest.substr(pos, end - pos)) == FRONT_MATTER_FENCE) {
      close = pos;
      break;
    }
    pos = end;
  }
  if (close == std::string_view::npos) return meta;

  std::string_view front = rest.substr(0, close);
  while (!front.empty()) {
    const std::size_t nl = front.find('\n');
    std::string_view line = front.substr(0, nl);
    front = nl == std::string_view::npos ? std::string_view() : front.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first colon only, so "description: Use: with care" keeps "Use: with care".
    // Keys are matched case-sensitively, and a repeated key overwrites the earlier value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = util::trim(line.substr(0, colon));
    const std::string_view value = unquote(util::trim(line.substr(colon + 1)));
    if (key == "name") {
      meta.name = std::string(value);
    } else if (key == "description") {
      meta.description = std::string(value);
    }
  }
  // An empty "name:" counts as set here; manifest_from_path_with_origin tests for a blank name and
  // applies the same fallback.
  if (!meta.name) meta.name = fallback_skill_name(entry);

  std::string_view body = rest.substr(close);
  if (body.substr(0, FRONT_MATTER_FENCE.size()) == FRONT_MATTER_FENCE) {
    body = strip_one_newline(body.substr(FRONT_MATTER_FENCE.size()));
  }
  meta.body = body;
  return meta;
}

SkillManifest manifest_from_path_with_origin(const fs::path& path, std::optional<SkillSource> source,
                                             std::optional<std::string> origin) {
  std::error_code ec;
  // A failed lookup makes is_directory false, so a missing path stays the entry and the
  // regular-file test below rejects it, naming the path as given.
  const fs::path entry = fs::is_directory(path, ec) ? path / "SKILL.md" : path;
  if (!fs::is_regular_file(entry, ec)) {
    throw Error(util::path_text(entry) + " is not a skill file or directory containing SKILL.md");
  }
  const std::string text = read_skill_text(entry);
  const SkillMeta meta = parse_skill_markdown(text, entry);

  SkillManifest manifest;
  manifest.name = meta.name && !util::is_blank(*meta.name) ? *meta.name : fallback_skill_name(entry);
  manifest.description = meta.description && !util::is_blank(*meta.description) ? *meta.description
                                                                                 : description_from_body(meta.body);
  manifest.source = source ? *source : source_from_path(entry);

  fs::path folder = entry.parent_path();
  // The parent of a bare "SKILL.md" is empty, which is not a directory; without "." the resource
  // listing would return at once with nothing.
  if (folder.empty()) folder = ".";
  manifest.root = normalize_path(folder);
  manifest.entrypoint = normalize_path(entry);

  try {
    collect_skill_resources(folder, folder, manifest.resources, 0);
  } catch (const Error&) {
    // A folder that cannot be listed leaves the skill usable, without resources.
    manifest.resources.clear();
  }
  // The walk yields the file system's order, so sorting makes the result steady. It runs after the
  // cap: with more than MAX_SKILL_RESOURCES files, listing order still decides which ones are
  // kept.
  std::stable_sort(manifest.resources.begin(), manifest.resources.end(),
                   [](const SkillResource& a, const SkillResource& b) { return a.path < b.path; });
  manifest.origin = std::move(origin);
  return manifest;
}

std::string skill_origin_label(const SkillManifest& manifest) {
  std::string label(skill_source_name(manifest.source));
  if (manifest.origin && !manifest.origin->empty()) label += " marketplace " + *manifest.origin;
  return label;
}

}  // namespace morvane::bridge
