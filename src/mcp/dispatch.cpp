/*
 * Answers one MCP request: dispatch() picks a function by method name, and that function returns
 * the result value or throws morvane::Error. Tool calls go through two gates, the allowlist and
 * then the write permission, before call_tool runs and tool_result_envelope wraps its result. A
 * non-null allowlist is also what marks a request as remote, which makes the write permission
 * stricter. Apart from constant tables nothing is kept between requests, so no call depends on an
 * earlier "initialize".
 */
#include "mcp/dispatch.h"

#include <array>
#include <cstdlib>
#include <string>

#include "core/config_file.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "core/util/json.h"
#include "core/util/text.h"
#include "core/util/utf8.h"
#include "mcp/call_tool.h"
#include "mcp/catalogue.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

// Sent as it stands: initialize_answer() takes no params, so the version a client asks for has no
// influence on the reply.
constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";
constexpr std::string_view SERVER_NAME = "morvane";
constexpr std::string_view SERVER_VERSION = "1.5.1";

constexpr std::string_view INSTRUCTIONS =
    "Morvane is a persistent brain sidecar for Claude Code and Codex. It accumulates generalizable knowledge across "
    "sessions and retrieves it on demand. Recommended workflow: (1) Call morvane_brain_context early on non-trivial "
    "tasks \u2014 if skipped:true is returned, the brain has nothing relevant and you paid zero overhead. (2) After "
    "solving a non-obvious problem that took real effort, call morvane_brain_record with a concrete lesson and 2-5 "
    "domain tags. Do NOT call for trivial or well-known knowledge. (3) When a retrieved memory materially helped, "
    "call morvane_brain_cite with its memory_id \u2014 this closes the ground-truth loop and powers self-tuning. (4) "
    "For Terminal-Bench tasks, call morvane_benchmark_context instead \u2014 it prioritizes semantic_operator and "
    "anti_pattern memories over episodic summaries. Use morvane_bridge_status and morvane_skills_search when "
    "portable skills may help. Brain tools retrieve and curate durable context; bridge tools discover capabilities.";

// `name` and `description` appear in prompts/list, while `text` is sent only by prompts/get. The
// views point at string literals, so they stay valid for the whole run.
struct Prompt {
  std::string_view name;
  std::string_view description;
  std::string_view text;
};

constexpr std::array<Prompt, 4> PROMPTS = {{
    {"morvane_brain_context",
     "Recommended first step for broad tasks: retrieve Morvane brain capsules for the task.",
     "Call morvane_brain_context early on non-trivial coding, review, setup, or benchmark tasks. Use a concise "
     "query containing the task goal and relevant technologies. Treat returned memory/repo/manifest capsules as "
     "working context, then continue with normal host harness file, shell, edit, and verification tools."},
    {"morvane_benchmark_context",
     "Recommended first step for Terminal-Bench tasks: retrieve a compact Morvane benchmark playbook.",
     "For Terminal-Bench tasks, call morvane_benchmark_context with the task text and dataset before broad "
     "exploration. Use the returned playbook_markdown as working memory. After the attempt, call "
     "morvane_benchmark_record_outcome with status, commands, pitfalls, and verification so future runs retrieve "
     "the learned path."},
    {"morvane_bridge_status", "Explain what portable Morvane skills/extensions are visible to this harness.",
     "Call morvane_bridge_status when the task might need a portable skill or extension. Summarize which "
     "skills/extensions are visible, which harness roots already have them, and what the next Morvane bridge action "
     "should be, if any. For Terminal-Bench memory/context, call morvane_benchmark_context; for other work, call "
     "morvane_brain_context."},
    {"morvane_delegate",
     "Explain how to use Morvane brain plus bridge tools as a sidecar before broad coding, review, or benchmark "
     "work.",
     "Use Morvane as a sidecar rather than a replacement for normal tools. First call morvane_benchmark_context for "
     "Terminal-Bench tasks or morvane_brain_context for other retrieved memory/repo context. Then call "
     "morvane_bridge_status and morvane_skills_search if the task could benefit from a reusable skill. "
     "Import/export/sync only for setup or when the host harness needs a missing skill installed."},
}};

// The size must match the number of names. A larger number would compile and leave empty entries
// at the end, and an empty tool name would then count as privileged. Tools are listed even if some
// of their modes only read, as with a dry run of morvane_brain_prune.
constexpr std::array<std::string_view, 16> PRIVILEGED_WRITE_TOOLS = {
    "morvane_brain_cite",          "morvane_brain_record",           "morvane_benchmark_record_outcome",
    "morvane_brain_memory_add",    "morvane_brain_memory_accept",    "morvane_brain_memory_reject",
    "morvane_brain_memory_invalidate", "morvane_brain_conflict_resolve", "morvane_brain_prune",
    "morvane_brain_ingest_repo",   "morvane_brain_model_set",        "morvane_brain_reindex",
    "morvane_bridge_import",       "morvane_bridge_export",          "morvane_bridge_sync",
    "morvane_plugin_install",
};

std::string with_name(std::string_view before, std::string_view name, std::string_view after) {
  std::string m(before);
  m += name;
  m += after;
  return m;
}

json initialize_answer() {
  return json{
      {"capabilities", {{"prompts", json::object()}, {"tools", json::object()}}},
      {"instructions", INSTRUCTIONS},
      {"protocolVersion", PROTOCOL_VERSION},
      {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}},
  };
}

// A null allowlist means no filter, while an empty one hides every tool. The write permission
// isn't applied here, so a tool can be listed and still be refused by tools/call.
json tools_list_answer(const ToolAllowlist* allowlist) {
  json tools = tool_definitions();
  if (allowlist == nullptr) return json{{"tools", std::move(tools)}};
  json kept = json::array();
  for (json& t : tools) {
    if (!t.is_object()) continue;
    auto it = t.find("name");
    if (it == t.end() || !it->is_string()) continue;
    // The name is looked up before `t` is moved, since `it` points into `t`. Kept tools stay in
    // catalogue order.
    if (allowlist->contains(it->get_ref<const std::string&>())) kept.push_back(std::move(t));
  }
  return json{{"tools", std::move(kept)}};
}

// Checks run from cheap to costly, and `arguments` is not touched until they have passed. A name
// that is in neither list gets through locally and is then rejected by call_tool as unknown.
json tools_call_answer(json params, const std::filesystem::path& root, const SkillConfig& skills,
                       const ToolAllowlist* allowlist) {
  if (!params.is_object()) throw morvane::Error("tools/call missing name");
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) throw morvane::Error("tools/call missing name");
  const std::string name = name_it->get<std::string>();
  const bool remote = allowlist != nullptr;
  // Comes before the write check, so a remote caller gets the same answer for a tool outside the
  // allowlist whether or not write tools are enabled.
  if (remote && !allowlist->contains(name)) {
    throw morvane::Error(with_name("tool `", name, "` is not available in remote mode"));
  }
  if (is_privileged_write_tool(name) && !mcp_write_tools_enabled(root, remote)) {
    throw morvane::Error(with_name(
        "tool `", name,
        "` requires explicit approval; enable with `morvane config set morvane.mcp_write_tools true` (local) or "
        "MORVANE_MCP_ENABLE_WRITE_TOOLS=1 (env override, required for remote)"));
  }
  // Missing arguments become {}, so handlers get an object. An explicit null or any other value is
  // passed on unchanged.
  json arguments = json::object();
  if (auto a = params.find("arguments"); a != params.end()) arguments = std::move(*a);
  return tool_result_envelope(call_tool(name, std::move(arguments), root, skills));
}

json prompts_list_answer() {
  json prompts = json::array();
  for (const Prompt& p : PROMPTS) prompts.push_back(json{{"description", p.description}, {"name", p.name}});
  return json{{"prompts", std::move(prompts)}};
}

// Params that are no object, or that lack a string name, leave `name` empty. No prompt has an
// empty name, so such requests end in the same "unknown prompt" error as a wrong name.
json prompts_get_answer(const json& params) {
  std::string name;
  if (params.is_object()) {
    auto it = params.find("name");
    if (it != params.end() && it->is_string()) name = it->get<std::string>();
  }
  for (const Prompt& p : PROMPTS) {
    if (p.name == name) {
      return json{{"description", name},
                  {"messages", json::array({json{{"content", {{"text", p.text}, {"type", "text"}}}, {"role", "user"}}})}};
    }
  }
  throw morvane::Error(with_name("unknown prompt `", name, "`"));
}

}  // namespace

bool is_privileged_write_tool(std::string_view name) {
  for (std::string_view t : PRIVILEGED_WRITE_TOOLS) {
    if (t == name) return true;
  }
  return false;
}

// The environment variable is asked first and decides in both directions: "0" disables write tools
// locally even if project.toml enables them. Without it, remote requests are refused and local
// ones follow the project setting. A value that isn't valid UTF-8 counts as not set.
bool mcp_write_tools_enabled(const std::filesystem::path& root, bool remote) {
  const char* raw = std::getenv("MORVANE_MCP_ENABLE_WRITE_TOOLS");
  if (raw != nullptr && util::is_valid_utf8(raw)) {
    // Only the all-lower and all-upper spellings count: "True" disables.
    std::string_view v = util::trim(raw);
    return v == "1" || v == "on" || v == "ON" || v == "yes" || v == "YES" || v == "true" || v == "TRUE";
  }
  if (remote) return false;
  try {
    core::ProjectPaths paths = core::ProjectPaths::discover(root);
    return core::load_project_config(paths.config_path).morvane.mcp_write_tools;
  } catch (const std::exception&) {
    return true;
  }
}

// The result travels as text inside JSON, so a client has to parse content[0].text again to get
// the object back. If pretty printing throws, the compact form is tried, and an exception from
// that one reaches the caller.
json tool_result_envelope(const json& result) {
  std::string text;
  try {
    text = util::json_pretty(result);
  } catch (const std::exception&) {
    text = util::json_compact(result);
  }
  return json{{"content", json::array({json{{"text", std::move(text)}, {"type", "text"}}})}};
}

// Method names are compared exactly, so "Tools/List" is unsupported. Only tools/call takes
// ownership of `params`; initialize and the two list methods ignore them.
json dispatch(std::string_view method, json params, const std::filesystem::path& root, const SkillConfig& skills,
              const ToolAllowlist* allowlist) {
  if (method == "initialize") return initialize_answer();
  if (method == "tools/list") return tools_list_answer(allowlist);
  if (method == "tools/call") return tools_call_answer(std::move(params), root, skills, allowlist);
  if (method == "prompts/list") return prompts_list_answer();
  if (method == "prompts/get") return prompts_get_answer(params);
  throw morvane::Error(with_name("unsupported MCP method `", method, "`"));
}

}  // namespace morvane::mcp
