/*
 * Offers the skill and plugin bridge as tools: status, search, import, export, sync and plugin
 * install. Each handler reads its arguments, runs the bridge layer through bridge_call and maps
 * the result to a JSON object. bridge_call is where failures of that layer become ToolErrors with
 * text that fits in JSON, so new calls into it belong inside that wrapper. Words that name a
 * target, scope or mode are parsed before the operation starts, so a bad one ends the call before
 * the export or installation is begun.
 */
#include "mcp/tools/bridge_tools.h"

#include <optional>
#include <string>

#include "bridge/bridge_ops.h"
#include "bridge/extensions.h"
#include "bridge/installer.h"
#include "bridge/skills/registry.h"
#include "bridge/target.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"
#include "mcp/args.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using util::path_text;

constexpr std::string_view STATUS_SUMMARY =
    "Morvane bridge is available for cross-harness skills and extensions. For Terminal-Bench memory and retrieved "
    "context, call morvane_benchmark_context; for other work, call morvane_brain_context.";

constexpr std::string_view STATUS_WORKFLOW[] = {
    "Use morvane_benchmark_context first for Terminal-Bench tasks so Morvane can return a task-aware playbook.",
    "Use morvane_brain_context first for other tasks that need remembered context or repo context.",
    "Use morvane_skills_search with task keywords when you need task-specific guidance.",
    "Use morvane_bridge_export only when a discovered skill must be installed into codex, claude-code, or morvane.",
    "Continue the task with the host harness's normal file, shell, and edit tools after loading the relevant skill "
    "entrypoint.",
};

constexpr std::string_view SEARCH_NEXT_STEPS[] = {
    "Pick the most relevant skill by name, description, and origin.",
    "Read the returned entrypoint path, usually SKILL.md, with the host harness file tools.",
    "Follow that skill's workflow; import or export it only if the harness needs it installed persistently.",
};

constexpr std::string_view GLOBAL_INSTALL_REFUSED =
    "global plugin install is not available through MCP; run the explicit CLI command instead";

// Taking any array type lets the constant lists above differ in length. Each view is copied into a
// string, so the result does not depend on its source.
json text_array(const auto& texts) {
  json out = json::array();
  for (std::string_view t : texts) out.push_back(std::string(t));
  return out;
}

// Runs one bridge operation, passing its failure text on unchanged as the
// tool's error.
template <typename F>
auto bridge_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ToolError&) {
    // Caught ahead of the general handler so that an error already meant for the caller leaves as
    // it was raised, without being rebuilt.
    throw;
  } catch (const std::exception& e) {
    // Failure texts quote file contents and names from the workspace; the
    // answer is JSON, which holds only valid UTF-8.
    throw ToolError(util::to_utf8_lossy(std::string(error_text(e))));
  }
}

}  // namespace

json bridge_status(const std::filesystem::path& root, const json& /*args*/, const SkillConfig& skills) {
  // Both lists in the answer come from this single scan, so skills and extensions are reported
  // from the same result.
  const bridge::BridgeScan scan = bridge_call([&] { return bridge::bridge_scan(root, skills); });
  json skill_rows = json::array();
  for (const bridge::BridgeSkillStatus& s : scan.skills) {
    skill_rows.push_back({{"name", s.name},
                          {"description", s.description},
                          {"origin", s.origin},
                          {"morvane_extension", s.morvane_extension},
                          {"morvane_skill", s.morvane_skill},
                          {"claude_skill", s.claude_skill},
                          {"codex_skill", s.codex_skill}});
  }
  json extension_rows = json::array();
  for (const bridge::BridgeExtension& e : scan.extensions) {
    extension_rows.push_back({{"id", e.manifest.id},
                              {"name", e.manifest.name},
                              {"kind", e.manifest.kind},
                              {"source", e.manifest.source},
                              {"root", path_text(e.root)}});
  }
  return {{"workspace", path_text(root)},
          {"skills", std::move(skill_rows)},
          {"extensions", std::move(extension_rows)},
          {"usage", {{"summary", std::string(STATUS_SUMMARY)}, {"recommended_workflow", text_array(STATUS_WORKFLOW)}}}};
}

json skills_search(const std::filesystem::path& root, const json& args, const SkillConfig& skills) {
  const json* q = arg(args, "query");
  // A missing or non-string query becomes the empty string and is still passed to the search; it
  // is not an error. The answer repeats the query that was really used.
  const std::string query = q != nullptr && q->is_string() ? q->get<std::string>() : std::string();
  const bridge::SkillRegistry registry = bridge_call([&] { return bridge::SkillRegistry::discover(root, skills); });
  const std::vector<bridge::SkillManifest> found = bridge_call([&] { return registry.search(query); });

  json rows = json::array();
  for (const bridge::SkillManifest& skill : found) {
    // A skill that already comes from Morvane is installed by definition. Any other counts as
    // installed when the registry holds a Morvane skill of the same name, ignoring ASCII case:
    // "PDF-Tools" from another harness matches Morvane's "pdf-tools". The loop covers the whole
    // registry, not just the hits, because the Morvane copy may not be among the search results.
    bool installed = skill.source == bridge::SkillSource::Morvane;
    for (const bridge::SkillManifest& other : registry.skills) {
      // Stops as soon as a match is known. Without this test the assignment below would overwrite
      // true with false at the next skill that does not match.
      if (installed) break;
      installed = other.source == bridge::SkillSource::Morvane && util::ascii_iequals(other.name, skill.name);
    }
    rows.push_back({{"name", skill.name},
                    {"description", skill.description},
                    {"origin", bridge::skill_origin_label(skill)},
                    {"installed", installed},
                    {"root", path_text(skill.root)},
                    {"entrypoint", path_text(skill.entrypoint)},
                    {"resources", skill.resource_summary()}});
  }
  return {{"query", query},
          {"skills", std::move(rows)},
          {"usage", {{"recommended_next_steps", text_array(SEARCH_NEXT_STEPS)}}}};
}

json bridge_import(const std::filesystem::path& root, const json& args, const SkillConfig& skills) {
  const std::string selection = string_arg(args, "selection");
  const bool force = json_flag_arg(args, "force");
  const bridge::BridgeExtension ext =
      bridge_call([&] { return bridge::bridge_import_skill(root, skills, selection, force); });
  // The name and id come from the manifest of the imported extension, so "imported" can differ
  // from the selection text the caller sent.
  return {{"imported", ext.manifest.name}, {"id", ext.manifest.id}, {"root", path_text(ext.root)}};
}

json bridge_export(const std::filesystem::path& root, const json& args, const SkillConfig& skills) {
  const std::string selection = string_arg(args, "selection");
  const std::string target_text = string_arg(args, "target");
  // Parsed before the export is started, so an unknown target ends the call with nothing exported.
  const bridge::BridgeTarget target = bridge_call([&] { return bridge::parse_bridge_target(target_text); });
  const bool force = json_flag_arg(args, "force");
  const std::filesystem::path out =
      bridge_call([&] { return bridge::bridge_export_skill(root, skills, selection, target, force); });
  // "exported" repeats the selection as given, unlike the import tool, which reports the
  // manifest's name. The target is written in the bridge's own spelling, whatever the caller
  // typed.
  return {{"exported", selection},
          {"target", std::string(bridge::target_name(target))},
          {"root", path_text(out)}};
}

json bridge_sync_tool(const std::filesystem::path& root, const json& args, const SkillConfig& skills) {
  const bool force = json_flag_arg(args, "force");
  // The bridge reports only how many skills it imported, so a result of 0 is a normal answer and
  // not a failure.
  const std::uint64_t imported = bridge_call([&] { return bridge::bridge_sync(root, skills, force); });
  return {{"imported", imported}};
}

// Settles target, scope, mode and the proactive flag first and calls the installer once, last. A
// refused scope or a bad word therefore stops the call before the installer runs.
json plugin_install(const std::filesystem::path& root, const json& args, const SkillConfig& /*skills*/) {
  const std::string target_text = string_arg(args, "target");
  const bridge::BridgeTarget target = bridge_call([&] { return bridge::parse_bridge_target(target_text); });

  // Stays in force when "scope" is missing or not a string. A string is always parsed, so a word
  // the parser rejects ends the call instead of quietly becoming Workspace.
  bridge::InstallScope scope = bridge::InstallScope::Workspace;
  if (const json* s = arg(args, "scope"); s != nullptr && s->is_string()) {
    // get_ref borrows the string inside `args` without copying it. It throws on any other JSON
    // type, which is why is_string is tested first.
    scope = bridge_call([&] { return bridge::parse_install_scope(s->get_ref<const std::string&>()); });
  }
  // A user-wide installation rewrites files in the home directory of the
  // process serving the tool; that is left to the explicit command line.
  if (scope == bridge::InstallScope::Global) throw ToolError(std::string(GLOBAL_INSTALL_REFUSED));

  bridge::PluginMode mode = bridge::PluginMode::Optional;
  if (const json* m = arg(args, "mode"); m != nullptr && m->is_string()) {
    mode = bridge_call([&] { return bridge::parse_plugin_mode(m->get_ref<const std::string&>()); });
  }
  bool proactive = true;
  // Only a JSON boolean changes the default; the string "false" leaves it true.
  if (const json* p = arg(args, "proactive"); p != nullptr && p->is_boolean()) proactive = p->get<bool>();

  const bridge::PluginInstallReport report = bridge_call(
      [&] { return bridge::plugin_install_inner(root, target, scope, mode, proactive, std::nullopt); });
  json files = json::array();
  for (const std::filesystem::path& f : report.files) files.push_back(path_text(f));
  // Target, scope and mode are taken from the installer's report, so the answer describes the
  // installation it carried out and not merely the request.
  return {{"target", std::string(bridge::target_name(report.target))},
          {"scope", std::string(bridge::scope_name(report.scope))},
          {"mode", std::string(bridge::mode_name(report.mode))},
          {"files", std::move(files)}};
}

}  // namespace morvane::mcp
