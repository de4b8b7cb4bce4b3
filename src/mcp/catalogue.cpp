/*
 * Builds the tool list that an MCP client sees, as plain JSON made from nothing on each call.
 * Small helpers each return one JSON Schema fragment, tool() joins such fragments into one object
 * with name, description and inputSchema, and tool_definitions() appends these objects in a fixed
 * order. No state is kept, so a caller may take the returned value apart, as dispatch.cpp does
 * when it filters by allowlist. The tool names are also keys elsewhere: dispatch.cpp compares them
 * with its list of write tools and hands them to call_tool, so a rename must be made there too.
 */
#include "mcp/catalogue.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::mcp {
namespace {

using nlohmann::json;

// Property-schema builders. The schemas only describe: handlers read,
// default and clamp their own arguments.
json with_description(json schema, const char* description) {
  // A null description adds no key, so string_prop() gives exactly {"type":"string"} and not a
  // fragment with "description":null. An empty string is not null and would still add the key.
  if (description != nullptr) schema["description"] = description;
  return schema;
}

// States no length or format. Any such rule, like the ISO-8601 form of `since` in
// morvane_brain_insights, stands only in the description text.
json string_prop(const char* description = nullptr) {
  return with_description(json{{"type", "string"}}, description);
}

// JSON Schema compares enum values exactly, including case. enum_prop({"project", "user"}) gives
// {"type":"string","enum":["project","user"]}.
json enum_prop(std::initializer_list<const char*> values, const char* description = nullptr) {
  // Starting from an explicit array means an empty `values` would give [], where a
  // default-constructed json would stay null.
  json e = json::array();
  for (const char* v : values) e.push_back(v);
  return with_description(json{{"type", "string"}, {"enum", e}}, description);
}

// Keeps one vocabulary for the tools that filter or write by memory scope. morvane_brain_reindex
// and morvane_plugin_install also have a `scope` argument but spell out their own values, so a
// change here does not reach them.
json scope_list() { return enum_prop({"global_user", "project", "repo", "run"}); }
// Shared by the memory add, proposals and search tools. morvane_brain_record has its own `kind`
// list, and only "convention" is in both.
json kind_list() { return enum_prop({"preference", "convention", "command", "failure_pattern", "fact"}); }

// Both bounds are inclusive: integer_prop(1, 100) gives
// {"type":"integer","minimum":1,"maximum":100}. The bounds are unsigned, so a negative minimum
// can't be expressed; -1 would wrap to a huge number. Since the description comes third, a caller
// that wants a description but no ceiling has to pass std::nullopt.
json integer_prop(std::uint64_t minimum, std::optional<std::uint64_t> maximum = std::nullopt,
                  const char* description = nullptr) {
  json p{{"type", "integer"}, {"minimum", minimum}};
  // Tests whether a maximum was given, not its value, so a maximum of 0 would still be written.
  if (maximum) p["maximum"] = *maximum;
  return with_description(std::move(p), description);
}

// Bounded numbers are always the floating-point values 0.0 and 1.0.
json unit_number_prop(const char* description = nullptr) {
  // Written as 0 and 1, the bounds would be stored as JSON integers and printed without a decimal
  // point.
  return with_description(json{{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}}, description);
}

// Has no bounds, unlike unit_number_prop. It serves score, cost_usd, duration_seconds and
// max_ratio; the last must be able to go below zero, because morvane_brain_prune looks for
// net-negative memories.
json number_prop() { return json{{"type", "number"}}; }
json boolean_prop(const char* description = nullptr) {
  return with_description(json{{"type", "boolean"}}, description);
}

// The double braces around the item type matter: {{"type", "string"}} is an object with one key,
// while {"type", "string"} would become an array of two strings.
json string_list(const char* description = nullptr) {
  return with_description(json{{"type", "array"}, {"items", {{"type", "string"}}}}, description);
}

// For arguments that may come as several strings or as one text, such as ["make", "make test"] or
// "make". "oneOf" demands that exactly one branch matches, which holds here because no value is
// both an array and a string.
json list_or_text() {
  return json{{"oneOf", json::array({json{{"type", "array"}, {"items", {{"type", "string"}}}},
                                      json{{"type", "string"}}})}};
}

// In JSON Schema "default" is only a note to the reader. It doesn't fill in a missing dataset, so
// the handler has to apply the same value itself.
json dataset_prop() {
  return json{{"type", "string"}, {"default", "terminal-bench/terminal-bench-2"}};
}

// The two lists must be kept in step by hand: passing true only adds "harbor" at the end.
// morvane_benchmark_context passes true and morvane_brain_context passes false.
json stage_prop(bool with_harbor) {
  if (with_harbor) {
    return enum_prop({"localization", "patch_plan", "implementation", "verification", "review", "harbor"});
  }
  return enum_prop({"localization", "patch_plan", "implementation", "verification", "review"});
}

using Props = std::vector<std::pair<const char*, json>>;

// Takes `props` by value so that the fragments can be moved out instead of copied. Names in
// `required` have to be spelled like the keys in `props`, as nothing here compares the two. For
// example, props {{"id", string_prop()}} with required {"id"} gives
// {"type":"object","properties":{"id":{"type":"string"}},"required":["id"]} as the inputSchema.
json tool(const char* name, const char* description, Props props,
          std::initializer_list<const char*> required = {}) {
  // Keeps "properties" at {} for a tool without arguments. A default-constructed json would be
  // sent as null, which is not a valid value for this keyword.
  json properties = json::object();
  // If a key is listed twice, the later fragment replaces the earlier one. nlohmann::json sorts
  // object keys, so the order of `props` is lost: query, stage, budget_tokens goes out as
  // budget_tokens, query, stage.
  for (auto& [key, schema] : props) properties[key] = std::move(schema);
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // The key is left out when nothing is required, because some JSON Schema drafts don't accept an
  // empty "required" array.
  if (required.size() > 0) {
    json r = json::array();
    for (const char* n : required) r.push_back(n);
    schema["required"] = std::move(r);
  }
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

json tool_definitions() {
  json tools = json::array();

  // The empty braces become an empty Props, so the inputSchema is just
  // {"type":"object","properties":{}}.
  tools.push_back(tool(
      "morvane_brain_status",
      "Inspect the Morvane brain for this workspace. Use this to see whether brain.db is initialized, how many "
      "memories/runs/proposals exist, and which memories have positive outcome usefulness. Call before relying on "
      "memory if you need to know whether the brain has signal.",
      {}));

  // The defaults 0.15 and 3 appear only in the prose, not under a "default" key. If the handler's
  // defaults change, these sentences have to be edited by hand.
  tools.push_back(tool(
      "morvane_brain_context",
      "Primary Morvane brain tool. Call early on non-trivial tasks with a concise task query to retrieve "
      "broker-ranked context capsules: accepted memories, repo snippets, manifests, and usefulness-weighted "
      "signals. Returns skipped:true (zero tokens) when no capsule is relevant above min_score threshold \u2014 safe "
      "to call on every non-trivial task without overhead concern.",
      {{"query", string_prop()},
       {"stage", stage_prop(false)},
       {"budget_tokens", integer_prop(500, 30000)},
       {"min_score", unit_number_prop("Skip threshold \u2014 if the best capsule scores below this, return empty "
                                      "(zero tokens injected). Default 0.15.")},
       {"max_capsules", integer_prop(1, 20, "Hard cap on returned capsules. Default 3.")},
       {"tags", string_list("Domain-hint tags. Capsules whose text contains any of these get a 1.4\u00d7 score boost.")},
       {"prefer_roles", string_list("Boost capsules whose kind matches (e.g. [\"semantic_operator\",\"anti_pattern\"] "
                                    "for bench use).")}},
      {"query"}));

  // Citing stores a record, so dispatch.cpp counts this among the write tools and refuses it while
  // those are disabled, although a client may see it as mere feedback.
  tools.push_back(tool(
      "morvane_brain_cite",
      "Call when a retrieved Morvane memory materially helped you solve the current task. This records a "
      "ground-truth citation that powers Morvane's self-tuning: the brain learns which memories actually earn their "
      "keep. ROI: each citation trains the retrieval objective so future queries surface that memory sooner. Pass "
      "memory_id (from the capsule's provenance or morvane_brain_memory_list) and an optional note describing how it "
      "helped.",
      {{"memory_id", string_prop("The memory_id of the retrieved memory that helped (from capsule provenance or "
                                 "morvane_brain_memory_list).")},
       {"note", string_prop("Optional short description of how the memory helped.")}},
      {"memory_id"}));

  // Here `tags` is required, while morvane_brain_context leaves it optional. The "2-5" is advice
  // in the text: with no minItems in the schema, an empty array satisfies it. By the figures
  // given, a lesson sent without a confidence counts as 0.8, which is above the 0.7 mark for
  // immediate acceptance.
  tools.push_back(tool(
      "morvane_brain_record",
      "Record a concrete, reusable lesson into the brain. Call after solving a non-obvious problem that required "
      "real effort. Do NOT call for trivial or well-known knowledge. High-confidence lessons (\u22650.7) are accepted "
      "immediately; low-confidence go to pending proposals.",
      {{"lesson", string_prop("The generalizable rule in concrete, actionable form.")},
       {"tags", string_list("2-5 domain keywords (e.g. [\"docker\",\"linker\",\"windows\"]).")},
       {"context", string_prop("Optional: what problem triggered this lesson.")},
       {"confidence", unit_number_prop("How confident you are this generalizes. Default 0.8.")},
       {"kind", enum_prop({"semantic_operator", "anti_pattern", "convention"},
                          "semantic_operator for positive rules, anti_pattern for things to avoid, convention for "
                          "style/project norms. Default semantic_operator.")}},
      {"lesson", "tags"}));

  // Shares the budget and capsule ranges of morvane_brain_context, but these are separate
  // literals, so a new limit has to be entered in both places. It isn't in the write list of
  // dispatch.cpp and so stays callable when write tools are off.
  tools.push_back(tool(
      "morvane_benchmark_context",
      "Benchmark-specific Morvane brain tool. Use first for Terminal-Bench tasks. It detects or accepts a task slug, "
      "retrieves broker-ranked context with benchmark tags, prioritizes accepted semantic_operator and anti_pattern "
      "memories over exact episodic run summaries, and returns a compact playbook that Codex/Claude Code should "
      "follow before broad exploration. Set warm_policy to cold_brain, reactive_warm, or full_warm to match the "
      "benchmark condition being measured.",
      {{"task", string_prop()},
       {"query", string_prop("Alias for task for compatibility with generic brain helpers.")},
       {"dataset", dataset_prop()},
       {"task_slug", string_prop("Optional Terminal-Bench slug such as compile-compcert. Morvane detects it from task "
                                 "text when omitted.")},
       {"warm_policy", enum_prop({"cold_brain", "reactive_warm", "full_warm"},
                                 "cold_brain excludes memories; reactive_warm makes Morvane available without "
                                 "requiring task memory; full_warm is the pre-task injected playbook condition.")},
       {"stage", stage_prop(true)},
       {"budget_tokens", integer_prop(500, 30000)},
       {"max_capsules", integer_prop(1, 20)},
       {"require_benchmark_memory",
        boolean_prop("When true, ok=false unless at least one exact-slug episodic memory or generalized "
                     "semantic/anti-pattern benchmark memory is in the playbook.")}},
      {"task"}));

  // Only `task` is required, so a bare outcome satisfies the schema. By their descriptions,
  // semantic_memory and anti_pattern_memory are short forms: semantic_memory "X" stands for
  // generalized_memory "X" with memory_role "semantic_operator". memory_role doesn't offer
  // "episodic", because that role is described as recorded automatically.
  tools.push_back(tool(
      "morvane_benchmark_record_outcome",
      "Record a benchmark attempt in Morvane brain. This always writes an accepted memory_role=episodic outcome "
      "summary for the exact task. Optionally pass generalized_memory with memory_role=semantic_operator or "
      "anti_pattern to create a pending human-review memory proposal for a reusable tactic or warning that should "
      "transfer beyond one task slug.",
      {{"task", string_prop()},
       {"dataset", dataset_prop()},
       {"task_slug", string_prop()},
       {"warm_policy", enum_prop({"cold_brain", "reactive_warm", "full_warm"})},
       {"mode", string_prop("Benchmark mode, e.g. required-morvane, optional-morvane, no-morvane, claude-code-brain.")},
       {"passed", boolean_prop()},
       {"score", number_prop()},
       {"error", string_prop()},
       {"summary", string_prop()},
       {"commands", list_or_text()},
       {"pitfalls", list_or_text()},
       {"verify", list_or_text()},
       {"generalized_memory", string_prop("Optional reusable lesson to propose for human review. Use for "
                                          "transferable tactics or warnings, not exact run summaries.")},
       {"semantic_memory", string_prop("Alias for generalized_memory with memory_role=semantic_operator.")},
       {"anti_pattern_memory", string_prop("Alias for generalized_memory with memory_role=anti_pattern.")},
       {"memory_role", enum_prop({"semantic_operator", "anti_pattern"},
                                 "Role for generalized_memory. Exact task/run summaries are recorded automatically as "
                                 "memory_role=episodic.")},
       {"task_family", string_prop("Reusable family the generalized memory applies to, e.g. "
                                   "generated-artifact-verification.")},
       {"applies_to", list_or_text()},
       {"does_not_apply_to", list_or_text()},
       {"evidence_for", list_or_text()},
       {"evidence_against", list_or_text()},
       {"generalization_rationale", string_prop()},
       {"generalization_confidence", unit_number_prop()},
       {"cost_usd", number_prop()},
       {"duration_seconds", number_prop()}},
      {"task"}));

  // With no required list, an empty arguments object is a valid call, and the number of rows
  // returned is then up to the handler.
  tools.push_back(tool(
      "morvane_brain_memory_list",
      "List recent accepted Morvane memories with confidence, use count, and usefulness score. Use when you need to "
      "understand the durable memory pool or pick a memory id for invalidation.",
      {{"limit", integer_prop(1, 100)}}));

  // The floor of 1 on min_uses keeps callers from asking for memories with zero uses, for which
  // the ratio usefulness_score/use_count has no value.
  tools.push_back(tool(
      "morvane_brain_memory_top",
      "List outcome-ranked Morvane memories by usefulness_score/use_count. Use this to see which memories have "
      "actually helped previous runs and should be trusted more than fresh or low-signal memories.",
      {{"scope", scope_list()}, {"min_uses", integer_prop(1, 100)}, {"limit", integer_prop(1, 100)}}));

  // `kind` may be omitted, but `scope` may not, so the caller has to decide how widely the memory
  // applies.
  tools.push_back(tool(
      "morvane_brain_memory_add",
      "Add a durable Morvane memory manually. Use only when the user states a reusable preference, convention, "
      "command, failure pattern, or fact that should influence future runs. This writes a memory.accepted event.",
      {{"scope", scope_list()}, {"kind", kind_list()}, {"text", string_prop()}},
      {"scope", "text"}));

  // Reading proposals is not gated, while the accept and reject tools that take the resulting ids
  // are. "any" is a filter value that stands beside the three real states.
  tools.push_back(tool(
      "morvane_brain_memory_proposals",
      "List memory proposals waiting for curation. Use after Morvane or a benchmark generated proposed memories so "
      "Codex/Claude Code can help review what should become durable brain state.",
      {{"scope", scope_list()},
       {"kind", kind_list()},
       {"from_run", string_prop()},
       {"min_confidence", unit_number_prop()},
       {"status", enum_prop({"pending", "accepted", "rejected", "any"})},
       {"limit", integer_prop(1, 200)}}));

  // Optional `scope` and `confidence` let the caller state these at the moment of promotion;
  // proposal_id alone is enough for the schema.
  tools.push_back(tool(
      "morvane_brain_memory_accept",
      "Accept a pending Morvane memory proposal and promote it into durable memory. Use only when the proposal is "
      "reusable beyond the immediate task. This writes a memory.accepted event.",
      {{"proposal_id", string_prop()}, {"scope", scope_list()}, {"confidence", unit_number_prop()}},
      {"proposal_id"}));

  // Works on a proposal_id, so it applies before acceptance. Once a memory has been accepted, the
  // matching tool is morvane_brain_memory_invalidate, which takes a memory_id instead.
  tools.push_back(tool(
      "morvane_brain_memory_reject",
      "Reject a pending Morvane memory proposal. Use when the proposal is too task-specific, wrong, duplicated, or "
      "unsafe to reuse. This writes a memory.rejected event.",
      {{"proposal_id", string_prop()}, {"reason", string_prop()}},
      {"proposal_id"}));

  tools.push_back(tool(
      "morvane_brain_memory_invalidate",
      "Retire an accepted Morvane memory so the broker stops retrieving it. Use when a memory is stale, wrong, "
      "harmful, or contradicted by newer evidence. This writes a memory.invalidated event.",
      {{"memory_id", string_prop()}, {"reason", string_prop()}},
      {"memory_id"}));

  // The two figures in the text set the scale for reading the result: a citation signal of 1.0 is
  // ten times the 0.1 of a silent retrieval.
  tools.push_back(tool(
      "morvane_brain_memory_blame",
      "Per-run memory attribution. Pass a run_id (ULID printed in chat sessions / trace files) to surface which "
      "memories the model explicitly cited via the cite_memory tool (strong \u00b11.0 usefulness signal) vs which "
      "were silently retrieved but never cited (weak \u00b10.1 signal). Use after a run feels off to learn whether a "
      "misleading memory was responsible, or after a clean run to see which memories actually earned their keep.",
      {{"run_id", string_prop()}},
      {"run_id"}));

  // This is the reading half of a pair. The conflicts listed here are settled through
  // morvane_brain_conflict_resolve, which is a gated write tool, while this listing is not.
  tools.push_back(tool(
      "morvane_brain_memory_conflicts",
      "List open memory-conflict hits detected at ingest. When a new memory's embedding is close (cosine >= 0.8 by "
      "default) to an existing memory in the same scope but their normalized text differs, the brain logs a "
      "conflict so an operator can decide which version to keep. Returns up to `limit` conflicts (default 50) "
      "merged from project + user brains. Use this before adding contradictory guidance, so two rival one-line "
      "rules (e.g. 'use tabs' vs 'use spaces') do not both end up silently competing in retrieval.",
      {{"limit", integer_prop(1, 200)}}));

  // `path` is optional, so the schema also accepts a call that names no directory.
  tools.push_back(tool(
      "morvane_brain_ingest_repo",
      "Index the repository into Morvane brain.db so future morvane_brain_context calls can retrieve repo snippets "
      "and manifests. Use during setup or after major repo changes. This writes repo.ingested events.",
      {{"path", string_prop()}}));

  tools.push_back(tool(
      "morvane_bridge_status",
      "Use when deciding whether portable skills/extensions can help the current task. Lists capabilities "
      "discovered in this workspace and across user harness roots, plus where each is installed for Morvane, Codex, "
      "and Claude Code. For Terminal-Bench memory/context, prefer morvane_benchmark_context first; for other work, "
      "prefer morvane_brain_context first.",
      {}));

  tools.push_back(tool(
      "morvane_skills_search",
      "Search Morvane's cross-harness skill catalog for task-specific instructions. Use concise task keywords such "
      "as 'terminal-bench mips interpreter', 'github review', or 'phaser game'. Results include root and SKILL.md "
      "entrypoint paths; after selecting a relevant result, read its entrypoint with the host harness file tools "
      "and follow it.",
      {{"query", string_prop()}}));

  // The advice to keep force=false is prose only. The schema gives no "default", so an omitted
  // `force` is left to the handler.
  tools.push_back(tool(
      "morvane_bridge_import",
      "Import a discovered skill into this workspace's canonical .morvane/extensions registry so Morvane can track "
      "and re-export it. Use after morvane_skills_search or morvane_bridge_status identifies a useful external "
      "skill that should become portable. This writes files; keep force=false unless replacing an existing import "
      "intentionally.",
      {{"selection", string_prop()}, {"force", boolean_prop()}},
      {"selection"}));

  // Both arguments are required because neither has an obvious fallback. The target list has three
  // values here but two in morvane_plugin_install, so support for another harness means looking at
  // both lists.
  tools.push_back(tool(
      "morvane_bridge_export",
      "Export a canonical or discovered skill into a target harness skill root: codex, claude-code, or morvane. Use "
      "when the current harness needs a skill that Morvane found elsewhere, or before running a benchmark where "
      "that harness should see the skill natively. This writes files; keep force=false unless replacing "
      "intentionally.",
      {{"selection", string_prop()},
       {"target", enum_prop({"claude-code", "codex", "morvane"})},
       {"force", boolean_prop()}},
      {"selection", "target"}));

  // Has no `selection` argument, unlike import and export, because it covers all discovered skills
  // that are not Morvane's own.
  tools.push_back(tool(
      "morvane_bridge_sync",
      "Bulk-import all discovered non-Morvane skills into .morvane/extensions. Use for setup or migration, not "
      "during a narrow task unless the user asked to synchronize capabilities. This writes files and may touch many "
      "skill bundles.",
      {{"force", boolean_prop()}}));

  // The description names the files that are written for each target, and clients read it before
  // they consent to the call. It has to be updated whenever the installer writes a different set.
  tools.push_back(tool(
      "morvane_plugin_install",
      "Install Morvane MCP/plugin wiring for a target harness in this workspace. For codex, writes "
      ".codex/config.toml, .codex/hooks.json, the morvane-bridge skill, and the morvane-memory-harvester custom "
      "agent; for claude-code, writes .mcp.json, command docs, and .claude/settings.json hooks. Set mode=optional to "
      "recommend brain-first usage, or mode=required to tell the host harness that non-trivial work must load "
      "Morvane brain context. Installed guidance tells benchmark agents to prefer morvane_benchmark_context and "
      "record outcomes through morvane_benchmark_record_outcome. Set scope=workspace (default) to install into this "
      "workspace, or scope=global to install into the user's home (~/.claude, ~/.claude.json, ~/.codex) for all "
      "sessions. Existing user hooks are preserved (merged, not replaced).",
      {{"target", enum_prop({"claude-code", "codex"})},
       {"scope", enum_prop({"workspace", "global"},
                           "workspace (default) installs into this workspace's .claude/.codex; global installs into "
                           "~/.claude(.json) and ~/.codex for all sessions.")},
       {"mode", enum_prop({"optional", "required"},
                          "optional recommends Morvane brain first; required tells the host harness to block "
                          "non-trivial work until Morvane context is available or explicitly waived. Benchmark "
                          "guidance prefers morvane_benchmark_context.")},
       {"force", boolean_prop()},
       {"proactive", boolean_prop("Default true. Set false to skip the proactive PreToolUse/PostToolUse Bash hooks "
                                  "(mid-work recall); UserPromptSubmit + Stop still install.")}},
      {"target"}));

  tools.push_back(tool(
      "morvane_brain_model_list",
      "List the curated built-in embedding models and the active one. The user can switch models from here "
      "(morvane_brain_model_set).",
      {}));

  // `id` is a free string and not an enum, so the built-in models aren't listed a second time
  // here. An unknown id therefore passes the schema and can only be caught later.
  tools.push_back(tool(
      "morvane_brain_model_set",
      "Set the brain's embedding model (a built-in id from morvane_brain_model_list). Records it in project.toml and "
      "(unless reindex:false) re-embeds the corpus with the new model in-process. The server's retrieval query "
      "embedder is fixed until restart, so semantic retrieval this session falls back to FTS for migrated rows; "
      "restart to fully activate.",
      {{"id", string_prop("Built-in model id, e.g. bge-small-en-v1.5, bge-m3, jina-v2-base-code.")},
       {"reindex", boolean_prop("Default true. Re-embed existing memories with the new model now. Set false to "
                                "record the id only.")}},
      {"id"}));

  // The scope values are project, user and all, not those of scope_list(). `limit` has a floor of
  // 1 but no ceiling. The write gate in dispatch.cpp looks only at the tool name, so even a call
  // with dry_run:true needs write tools enabled.
  tools.push_back(tool(
      "morvane_brain_reindex",
      "Backfill stale/missing embeddings using the server's current embedder. Run after adding memories. To change "
      "models, use morvane_brain_model_set.",
      {{"scope", enum_prop({"project", "user", "all"})},
       {"dry_run", boolean_prop()},
       {"force", boolean_prop()},
       {"limit", integer_prop(1)}}));

  // `offset` starts at 0 and counts rows, not pages: with a limit of 20, the third page begins at
  // offset 40.
  tools.push_back(tool(
      "morvane_brain_memory_search",
      "Full-text search over memory text. Page with limit+offset; filter by kind or scope. Use this to navigate the "
      "memory corpus.",
      {{"query", string_prop()},
       {"limit", integer_prop(1, 100)},
       {"offset", integer_prop(0)},
       {"kind", kind_list()},
       {"scope", scope_list()}},
      {"query"}));

  // Both arguments are required, so a conflict can't be settled by an implied choice; two of the
  // three outcomes retire a memory.
  tools.push_back(tool(
      "morvane_brain_conflict_resolve",
      "Settle an open memory conflict (from morvane_brain_memory_conflicts) by id. kept_new/kept_existing "
      "invalidates the losing memory; kept_both keeps both.",
      {{"conflict_id", string_prop()}, {"resolution", enum_prop({"kept_new", "kept_existing", "kept_both"})}},
      {"conflict_id", "resolution"}));

  // A plain listing is gated just like a run with apply:true, because dispatch.cpp decides before
  // it reads the arguments.
  tools.push_back(tool(
      "morvane_brain_prune",
      "List (or with apply:true, invalidate) net-negative memories whose usefulness ratio is at or below max_ratio. "
      "Defaults to a dry run.",
      {{"scope", scope_list()},
       {"min_uses", integer_prop(1)},
       {"max_ratio", number_prop()},
       {"apply", boolean_prop()}}));

  tools.push_back(tool(
      "morvane_brain_config_show",
      "Read the project.toml config (raw + parsed), including the active embedder, broker weights, and run limits.",
      {}));

  // std::nullopt fills the place of the maximum so that the description can follow, which leaves
  // both counts without an upper bound. By the text, a call with both `since` and last_n_runs uses
  // only `since`.
  tools.push_back(tool(
      "morvane_brain_insights",
      "Brain effectiveness analytics: retrieval hit-rate, citation rate, proposal acceptance, usefulness trend, "
      "harvest yield, token economy. Use to see whether the brain is helping and to tune it.",
      {{"last_n_runs", integer_prop(1, std::nullopt,
                                    "Number of most-recent runs to include in the rolling window. Default 50.")},
       {"since", string_prop("ISO-8601 lower bound on run timestamps. When set, overrides last_n_runs.")},
       {"top", integer_prop(1, std::nullopt,
                            "How many items to include in ranked lists (top-useful, prune-candidates). Default 10.")}}));

  return tools;
}

}  // namespace morvane::mcp
