/*
 * Keeps the workspace's extension registry, where each entry is a folder holding a copied skill, a
 * manifest and a record of where it came from. An import derives the folder name from the skill's
 * name, lets copy_dir_with_replace make a staged copy, and adds the two JSON files through a
 * callback before the copy is put in place. Loading walks the same folders, parses each manifest
 * strictly and returns the entries sorted by name. Parsing accepts a manifest as an object or as a
 * plain list of values, and both forms end in one conversion that relies on a fixed field order.
 */
#include "bridge/extensions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "bridge/copy_dir.h"
#include "bridge/paths.h"
#include "bridge/skills/registry.h"
#include "bridge/skills/source.h"
#include "bridge/staging.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/json.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using util::path_text;

// The order is a contract: manifest_from_values reads by these positions, and a manifest written
// as a list has no other way to say which value is which. A new or moved field needs the same
// change there and in the arrays of eight.
constexpr std::array<std::string_view, 8> MANIFEST_FIELDS = {
    "id", "name", "description", "kind", "source", "origin", "imported_at_unix", "capabilities"};

// Checking the type before get keeps the JSON library's own exception from escaping;
// load_bridge_extensions catches only Error here to add the manifest's path.
std::string text_field(const json& value, std::string_view field) {
  if (!value.is_string()) throw Error("invalid type for `" + std::string(field) + "`: expected a string");
  return value.get<std::string>();
}

std::uint64_t unsigned_field(const json& value, std::string_view field) {
  // Non-negative integers parse as unsigned; negative or fractional numbers
  // (and integers beyond 64 bits, which parse as floats) do not fit.
  if (!value.is_number_unsigned()) {
    throw Error("invalid type for `" + std::string(field) + "`: expected an unsigned integer");
  }
  return value.get<std::uint64_t>();
}

// An empty list is accepted, but a single item that is not a string refuses the whole list.
std::vector<std::string> text_list_field(const json& value, std::string_view field) {
  if (!value.is_array()) throw Error("invalid type for `" + std::string(field) + "`: expected a list of strings");
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) {
      throw Error("invalid type for `" + std::string(field) + "`: expected a list of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Fills the manifest from the eight values in field order.
BridgeExtensionManifest manifest_from_values(const std::array<const json*, 8>& v) {
  BridgeExtensionManifest m;
  m.id = text_field(*v[0], MANIFEST_FIELDS[0]);
  m.name = text_field(*v[1], MANIFEST_FIELDS[1]);
  m.description = text_field(*v[2], MANIFEST_FIELDS[2]);
  m.kind = text_field(*v[3], MANIFEST_FIELDS[3]);
  m.source = text_field(*v[4], MANIFEST_FIELDS[4]);
  m.origin = text_field(*v[5], MANIFEST_FIELDS[5]);
  m.imported_at_unix = unsigned_field(*v[6], MANIFEST_FIELDS[6]);
  m.capabilities = text_list_field(*v[7], MANIFEST_FIELDS[7]);
  return m;
}

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // it becomes 0 instead.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Path text for origin.json: a path that is not UTF-8 cannot be written as
// a JSON string without changing it, so the import is refused instead.
std::string exact_path_text(const fs::path& path) {
  if (!util::is_valid_utf8(path.native())) {
    throw Error("serialize bridge origin: path is not valid UTF-8: " + path_text(path));
  }
  return path.native();
}

}  // namespace

// Turns a name into a folder name made only of a-z, 0-9 and '-', so no slash or dot can reach the
// path. For example "My  Skill_v2!" becomes "my-skill-v2": the two spaces give one dash, '_' gives
// another and '!' is dropped. Different names can therefore yield the same id.
std::string extension_id(std::string_view name) {
  const std::string text = util::to_utf8_lossy(name);
  std::string id;
  std::size_t pos = 0;
  while (const std::optional<char32_t> cp = util::next_scalar(text, pos)) {
    const char32_t c = *cp;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (c >= '0' && c <= '9') {
      id.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '_' || util::is_unicode_whitespace(c)) {
      // Looks at the last character kept, not the last one read, so dropped characters do not
      // split a run: "a-!-b" gives "a-b".
      if (id.empty() || id.back() != '-') id.push_back('-');
    }
  }
  const std::size_t first = id.find_first_not_of('-');
  // A name with nothing usable, such as "!!!" or "--", still needs a folder name; an empty id
  // would point the destination at the registry itself.
  if (first == std::string::npos) return "extension";
  const std::size_t last = id.find_last_not_of('-');
  return id.substr(first, last - first + 1);
}

// Writes every name in MANIFEST_FIELDS, since parse_bridge_manifest refuses an object that lacks
// one. Object fields are read back by name, so reading does not depend on their order.
std::string bridge_manifest_json(const BridgeExtensionManifest& m) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["description"] = m.description;
  out["kind"] = m.kind;
  out["source"] = m.source;
  out["origin"] = m.origin;
  out["imported_at_unix"] = m.imported_at_unix;
  out["capabilities"] = m.capabilities;
  return util::json_pretty(out);
}

// Faults are reported in a fixed order: syntax, then the overall shape, then a duplicate field, a
// missing field and last a wrong type. Unknown keys are ignored, even when repeated.
BridgeExtensionManifest parse_bridge_manifest(std::string_view text) {
  // A known key given twice is an error; nlohmann would keep the last one.
  std::string duplicate;
  std::vector<std::string> seen;
  const json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means the keys of the outermost object, so a nested object may reuse a field name.
    // Only the first duplicate is kept for the message.
    if (event == json::parse_event_t::key && depth == 1 && duplicate.empty() && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (std::find(MANIFEST_FIELDS.begin(), MANIFEST_FIELDS.end(), key) != MANIFEST_FIELDS.end()) {
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) duplicate = key;
        seen.push_back(key);
      }
    }
    // Returning false would make the parser discard the element.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch_keys);
  } catch (const json::exception& e) {
    // A syntax fault, or a number beyond a double's range.
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
      const std::size_t end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    // The reader quotes the bytes it stopped at, which may end inside a
    // character; a message must stay valid UTF-8.
    throw Error(util::to_utf8_lossy(message));
  }
  if (doc.is_array()) {
    if (doc.size() != MANIFEST_FIELDS.size()) {
      throw Error("invalid length " + std::to_string(doc.size()) + ", expected 8 values");
    }
    std::array<const json*, 8> values{};
    // These pointers refer into doc, which must stay unchanged until manifest_from_values has
    // copied the values out.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &doc[i];
    return manifest_from_values(values);
  }
  if (!doc.is_object()) throw Error("invalid type: expected a bridge extension manifest object");
  if (!duplicate.empty()) throw Error("duplicate field `" + duplicate + "`");
  std::array<const json*, 8> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto it = doc.find(std::string(MANIFEST_FIELDS[i]));
    // All fields are located before any is converted, so a missing field is reported ahead of a
    // wrong type. A field present as null counts as found and fails the type check later.
    if (it == doc.end()) throw Error("missing field `" + std::string(MANIFEST_FIELDS[i]) + "`");
    values[i] = &*it;
  }
  return manifest_from_values(values);
}

std::vector<BridgeExtension> load_bridge_extensions(const fs::path& workspace) {
  const fs::path registry = workspace / EXTENSIONS_DIR;
  std::error_code ec;
  if (!fs::is_directory(registry, ec)) return {};

  fs::directory_iterator it(registry, ec);
  if (ec) throw Error("scan " + path_text(registry) + ": " + ec.message());
  std::vector<BridgeExtension> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // A copy still being made, or left by a killed run, is not an entry.
    if (is_staging_name(entry.filename().native())) continue;
    // Kept apart from ec, so a failed probe of one entry skips that entry and is not taken for a
    // failure of the directory walk.
    std::error_code entry_ec;
    if (!fs::is_directory(entry, entry_ec)) continue;
    const fs::path manifest_path = entry / BRIDGE_MANIFEST_FILE;
    // A folder without a manifest is passed over, but one whose manifest cannot be read or parsed
    // fails the whole load.
    if (!fs::is_regular_file(manifest_path, entry_ec)) continue;

    std::string text;
    try {
      text = util::read_utf8_file(manifest_path);
    } catch (const Error& cause) {
      throw Error("read " + path_text(manifest_path) + ": " + cause.what());
    }
    BridgeExtension ext;
    try {
      ext.manifest = parse_bridge_manifest(text);
    } catch (const Error& e) {
      throw Error("parse " + path_text(manifest_path) + ": " + e.what());
    }
    ext.root = normalize_path(entry);
    const fs::path skill_md = entry / "SKILL.md";
    if (fs::is_regular_file(skill_md, entry_ec)) ext.entrypoint = skill_md;
    out.push_back(std::move(ext));
  }
  // A failed increment ends the loop; without this check a partly read registry would be returned
  // as if it were complete.
  if (ec) throw Error("read bridge extension entry: " + ec.message());
  // Compares bytes, so case counts and "Zed" comes before "alpha". bridge_export_skill takes its
  // first match in this order.
  std::stable_sort(out.begin(), out.end(), [](const BridgeExtension& a, const BridgeExtension& b) {
    return a.manifest.name < b.manifest.name;
  });
  return out;
}

BridgeExtension import_skill_manifest(const fs::path& workspace, const SkillManifest& skill, bool force) {
  const std::string id = extension_id(skill.name);
  const fs::path registry = workspace / EXTENSIONS_DIR;
  const fs::path destination = registry / id;
  // Checked before anything is copied, so a skill whose paths cannot be
  // recorded leaves no half-made entry behind.
  const std::string original_entrypoint = exact_path_text(skill.entrypoint);
  const std::string original_root = exact_path_text(skill.root);

  BridgeExtensionManifest manifest;
  manifest.id = id;
  manifest.name = skill.name;
  manifest.description = skill.description;
  manifest.kind = "skill";
  manifest.source = std::string(skill_source_name(skill.source));
  manifest.origin = skill_origin_label(skill);
  manifest.capabilities = {"skill", "resources"};

  // The entry's two files are written into the copy before it takes the
  // entry's name, so an entry is always either the old one or the whole new
  // one, never a copy without its manifest.
  ReplaceOptions options;
  // Captures by reference and runs inside the copy_dir_with_replace call below, so the time set
  // here is also in the manifest that is returned. An exception from either write abandons the
  // staged copy.
  options.complete = [&](const fs::path& staged) {
    manifest.imported_at_unix = unix_now();
    try {
      util::write_file_atomic(staged / BRIDGE_MANIFEST_FILE, bridge_manifest_json(manifest));
    } catch (const Error& e) {
      throw Error(std::string("write bridge manifest: ") + e.what());
    }
    json origin = json::object();
    origin["origin"] = manifest.origin;
    origin["original_entrypoint"] = original_entrypoint;
    origin["original_root"] = original_root;
    origin["source"] = manifest.source;
    try {
      util::write_file_atomic(staged / BRIDGE_ORIGIN_FILE, util::json_pretty(origin));
    } catch (const Error& e) {
      throw Error(std::string("write bridge origin: ") + e.what());
    }
  };
  // The workspace bounds where anything may be created, and the registry bounds what force may
  // replace.
  copy_dir_with_replace(skill.root, destination, workspace, registry, force, options);

  BridgeExtension ext;
  // The manifest may be moved only now, because the callback reads it during the copy.
  ext.manifest = std::move(manifest);
  ext.root = normalize_path(destination);
  ext.entrypoint = normalize_path(destination / "SKILL.md");
  return ext;
}

BridgeExtension bridge_import_skill(const fs::path& workspace, const SkillConfig& config, std::string_view selection,
                                    bool force) {
  const fs::path root = normalize_path(workspace);
  const SkillRegistry registry = SkillRegistry::discover(root, config);
  // Selects among discovered skills only, whereas bridge_export_skill tries the registry entries
  // first.
  const SkillManifest skill = registry.resolve_or_manifest_contained(selection);
  return import_skill_manifest(root, skill, force);
}

}  // namespace morvane::bridge
