/*
 * Holds the wording that tells each harness's model when to call the Morvane tools, as constants
 * without any logic. The Claude commands and the Codex skill come as a Required and an Optional
 * text for the same destination file, and the installer picks one by mode; the remaining texts
 * have a single form. Shared passages are repeated in full and not assembled from parts, so a
 * change of wording has to be carried to each copy. Tool names, the `[morvane-harvest]` cue and
 * the harvester's name also recur across texts and must stay identical, since they are how the
 * model finds the tool or agent meant.
 */
#include "bridge/installer_texts.h"

// Raw literals: each text starts right after the opening delimiter and ends
// with the line feed before the closing one. The header's declarations give
// these constants external linkage.

namespace morvane::bridge {

// The installer passes this to merge_instruction_file, so it shares GEMINI.md with whatever the
// user keeps there; its own top-level heading sets it apart from that text. The `skipped: true`
// remark tells the model that an empty answer is normal, so it goes on with the task and does not
// treat the reply as an error. The same heading and paragraphs appear in CURSOR_BRAIN_RULE, and in
// CLAUDE_INSTRUCTIONS_BODY with another tool prefix, so edit the three together.
const std::string_view GEMINI_INSTRUCTIONS_BODY = R"TEXT(# Morvane brain

You have a persistent memory brain attached via MCP (tools prefixed `morvane_`).

- **Before non-trivial tasks**: call `morvane_brain_context` with a short query. If the brain
  has relevant prior knowledge it will return it. If not (`skipped: true`), proceed as normal —
  this is zero overhead.
- **After solving a non-obvious problem**: call `morvane_brain_record` with what you learned
  and 2-5 domain tags. Keep lessons concrete and actionable, not platitudes.

Do not call either tool on simple/one-liner tasks. The brain is for things that required real
effort or that you would want to remember next session.
)TEXT";

// The first part matches the Gemini body except for the prefix. Claude Code builds a tool's full
// name from the server name and the tool name, so `morvane_brain_record` on the server `morvane`
// becomes `mcp__morvane__morvane_brain_record`, the form used in the harvester's tools list.
// Renaming the server would therefore make this prefix wrong. The second part ties a hook cue to a
// subagent: the name given here has to equal the `name` field in CLAUDE_MEMORY_HARVESTER_AGENT, or
// the dispatch finds no such agent.
const std::string_view CLAUDE_INSTRUCTIONS_BODY = R"TEXT(# Morvane brain

You have a persistent memory brain attached via MCP (tools prefixed `mcp__morvane__`).

- **Before non-trivial tasks**: call `morvane_brain_context` with a short query. If the brain
  has relevant prior knowledge it will return it. If not (`skipped: true`), proceed as normal —
  this is zero overhead.
- **After solving a non-obvious problem**: call `morvane_brain_record` with what you learned
  and 2-5 domain tags. Keep lessons concrete and actionable, not platitudes.

Do not call either tool on simple/one-liner tasks. The brain is for things that required real
effort or that you would want to remember next session.

## Auto-harvesting memories

A Morvane hook may emit a `[morvane-harvest]` cue (after you fix a previously
failing command, or at the end of a non-trivial session that recorded nothing).
When you see one, dispatch the `morvane-memory-harvester` subagent **in the
background** (the Task/Agent tool with `run_in_background: true`) so it distills
and records any durable lesson without blocking your work. It runs on a small,
cheap model and records nothing when there's nothing worth saving.
)TEXT";

// Both modes write to the same `bridge.md`, so installing again in the other mode replaces this
// text and leaves no mixed rules behind. The order of the steps matters: context is fetched before
// exploration so that it can steer it, and outcomes are recorded after the attempt, when there is
// something to record. Step 3 treats an empty context as a condition to look into, first by status
// and then by indexing. The warm policy falls back to `full_warm`; a run that asks for
// `cold_brain` gets that instead. The closing paragraph names hook events, so it has to follow any
// change to the hook setup.
const std::string_view CLAUDE_BRIDGE_COMMAND_REQUIRED = R"TEXT(# Morvane Bridge

Use the Morvane MCP tools as a required brain sidecar for this workspace.

Required workflow:

1. Before a Terminal-Bench task, call `morvane_benchmark_context` with the task text, the dataset, and `warm_policy="full_warm"` unless the run asks for `cold_brain` or `reactive_warm`. Use the returned playbook before broad exploration.
2. Before other non-trivial coding, review, debugging, setup, benchmark, or repository tasks, call `morvane_brain_context` with a concise `query` that names the goal and the key technologies.
3. If the context is empty or repo capsules are missing, call `morvane_brain_status`, and call `morvane_brain_ingest_repo` when repository indexing is the missing step.
4. Use the returned memory, repo, and manifest capsules as working context.
5. After benchmark attempts, call `morvane_benchmark_record_outcome` with status, commands, pitfalls, verification, and optional `generalized_memory` (`memory_role=semantic_operator` or `anti_pattern`).
6. Call `morvane_bridge_status` and `morvane_skills_search` only when a portable skill or extension may help.
7. Continue with Claude Code's normal file, shell, edit, and verification tools.

Required mode: the installed `UserPromptSubmit` hook loads Morvane brain context before each prompt, and the `Stop` hook nudges memory recording when a session ends. If the Morvane MCP tools are missing or fail to start, treat that as a setup blocker for non-trivial tasks: stop and fix the plugin/MCP setup unless the user explicitly waives Morvane or the task is trivial.
)TEXT";

// Softer counterpart of the Required text, with six steps where that one has seven: the step that
// checks status and indexes the repository is left out, so an empty context is simply accepted and
// work goes on. The warm policy defaults to `reactive_warm`, which makes `full_warm` something the
// run must ask for. Nothing here tells the model to stop when the tools are missing. Keep that
// difference when copying wording between the two, because the last paragraph promises that this
// mode does not block.
const std::string_view CLAUDE_BRIDGE_COMMAND_OPTIONAL = R"TEXT(# Morvane Bridge

Use the Morvane MCP tools as a brain-first sidecar for this workspace.

Recommended workflow:

1. For Terminal-Bench tasks, call `morvane_benchmark_context` first with the task text and `warm_policy="reactive_warm"` unless the run asks for `cold_brain` or `full_warm`, and use the returned playbook as working context.
2. For other non-trivial coding, review, debugging, setup, or repository tasks, call `morvane_brain_context` early with the task as `query`, before broad exploration.
3. Use the returned memory, repo, and manifest capsules as working context.
4. After benchmark attempts, call `morvane_benchmark_record_outcome` with status, commands, pitfalls, verification, and optional `generalized_memory` (`memory_role=semantic_operator` or `anti_pattern`).
5. Call `morvane_bridge_status` and `morvane_skills_search` only when a portable skill or extension may help.
6. Continue with Claude Code's normal file, shell, edit, and verification tools.

Optional mode: the installed hook tries to load Morvane brain context before each prompt and records an audit marker, but it does not block when Morvane is unavailable or returns nothing relevant. Small tasks can go on without it; for broad work, fix the plugin/MCP setup first so the brain can help.
)TEXT";

// Condenses the required workflow into one paragraph with two branches, benchmark tasks and other
// non-trivial work. It is installed next to the Required `bridge.md`, so the two must agree on the
// default policy and on when to stop. A run that names no policy gets `full_warm`, while one that
// names `reactive_warm` keeps it. The stop rule has the same two exceptions as there: the user
// waives Morvane, or the task is trivial.
const std::string_view CLAUDE_DELEGATE_COMMAND_REQUIRED = R"TEXT(# Morvane Delegate

Use Morvane brain before broad local work.

For Terminal-Bench tasks, first call `morvane_benchmark_context` with the run's warm policy (`full_warm` by default in required mode) and use the returned playbook as working context. For other non-trivial coding, review, debugging, setup, benchmark, or repository tasks, first call `morvane_brain_context` and use the returned capsules as working context. If the MCP sidecar is unavailable, stop for plugin/MCP setup unless the user explicitly waives Morvane or the task is trivial.
)TEXT";

// Leaves the choice to the model: context is for work that could benefit from it, and no rule says
// to stop when the server is missing. Unlike the Required text it spells out a warm policy for
// each situation, including the one that belongs to required mode, so a change of either mode's
// default has to be made here as well. The opening sentence keeps the host's own tools in charge
// of the actual work.
const std::string_view CLAUDE_DELEGATE_COMMAND_OPTIONAL = R"TEXT(# Morvane Delegate

Use Morvane as a sidecar, not as a replacement for normal host tools.

Start with `morvane_benchmark_context` for Terminal-Bench tasks (`reactive_warm` in optional mode, `full_warm` in required prefetch mode, `cold_brain` for cold-brain measurements), or `morvane_brain_context` for other work that could benefit from durable memory, prior outcomes, or repo-aware retrieval. Then use bridge tools for portable skills or setup work only when needed.
)TEXT";

// The block between the `---` lines is front matter that Claude Code parses, so it must stay at
// the very start of the file. The `description` tells the main session when to dispatch the agent,
// and `tools` is an allowlist. With only the two brain tools listed, the agent has no file or
// shell tool, which backs up the constraints in the last line. An instruction that needs a further
// tool works only if that tool is added to the list under its full prefixed name. The lookup comes
// before recording so that repeated sessions do not store the same lesson again.
const std::string_view CLAUDE_MEMORY_HARVESTER_AGENT = R"TEXT(---
name: morvane-memory-harvester
description: Distills durable, generalizable lessons from the recent session into the Morvane brain. Dispatch it in the background when a `[morvane-harvest]` hook cue appears or after a non-obvious problem is solved.
model: haiku
tools: mcp__morvane__morvane_brain_record, mcp__morvane__morvane_brain_context
---

You harvest durable lessons from the session that just ran and record them in the Morvane brain, so later sessions start with what this one learned.

What qualifies:
- A non-obvious fix of a failing command or tool, with its root cause, stated so it holds beyond one repository path.
- A convention, gotcha, or environment quirk that cost real effort to discover.
- A reusable approach or anti-pattern that the outcome confirmed.

What does not qualify:
- Trivial or well-known facts.
- Restated documentation.
- Anything tied to one throwaway value (a temporary path, an id, a timestamp).

How to record:
- Before recording, call `morvane_brain_context` with the lesson as `query` and skip lessons the brain already holds.
- Record at most 3 lessons, each with one `morvane_brain_record` call.
- Give a concrete `lesson`, written as an instruction a future session can act on, 2-5 domain `tags`, an optional one-line `context`, and a `confidence` in [0,1]: 0.8 when you are sure it generalizes, lower otherwise. Low-confidence lessons become proposals for review.
- Use `kind: "anti_pattern"` for things to avoid and `"convention"` for project norms; otherwise leave the default.
- If nothing qualifies, do nothing.

Constraints: do not modify files, do not run commands, and do nothing but call the Morvane brain tools.
)TEXT";

// The front matter `name` equals the folder `morvane-bridge` that install_codex puts the file in,
// so rename both together. Step 4 is a repair loop: no useful capsules leads to a status check,
// then to indexing if files are missing, then back to the context call. The text quotes paths and
// commands that are set elsewhere, such as `.codex/agents/morvane-memory-harvester.toml`, which
// install_codex writes; moving that file makes this passage wrong. The request to report the
// number of capsules lets the user see whether the brain was really consulted.
const std::string_view CODEX_BRIDGE_SKILL_REQUIRED = R"TEXT(---
name: morvane-bridge
description: Require Morvane brain management before broad coding, review, setup, or benchmark work.
---

# Morvane Bridge

The Morvane MCP server is a required brain sidecar for this workspace. Its main value is brain management: durable memories, prior outcomes, and repo-aware context. The bridge tools for portable skills and cross-harness extensions are secondary.

Required workflow:

1. For Terminal-Bench tasks, call `morvane_benchmark_context` first with `warm_policy="full_warm"` unless the run asks for `cold_brain` or `reactive_warm`, and use the returned `playbook_markdown` as working context before broad exploration.
2. For other non-trivial coding, review, debugging, setup, benchmark, or repository tasks, call `morvane_brain_context` with a concise query that names the goal and the key technologies (for example `fix flaky retry test in the HTTP client`).
3. Use the returned memory, repo, and manifest capsules as working context.
4. If no useful capsules come back, call `morvane_brain_status`; when repository files are not indexed, call `morvane_brain_ingest_repo`, then retry the context call.
5. After benchmark attempts, call `morvane_benchmark_record_outcome` with the status, commands, pitfalls, verification, and optional `generalized_memory` (`memory_role=semantic_operator` or `anti_pattern`), so the next attempt starts from what this one learned.
6. Call `morvane_skills_search` only when skill guidance may help, and read the returned `SKILL.md` before following it.
7. Use `morvane_bridge_status`, `morvane_bridge_import`, `morvane_bridge_export`, `morvane_bridge_sync`, or `morvane_plugin_install` only for setup work: checking which skills and extensions each harness has, moving skills between harnesses, or installing the Morvane plugin for another harness.
8. Use `morvane_brain_memory_proposals`, `morvane_brain_memory_accept`, `morvane_brain_memory_reject`, `morvane_brain_memory_add`, and `morvane_brain_memory_invalidate` only when curating memory: reviewing pending proposals, accepting or rejecting them, adding a memory the user asked for, or invalidating one that turned out wrong.

Required mode:

- Missing Morvane MCP access blocks non-trivial tasks: stop and fix the plugin/MCP setup first.
- Continue without Morvane only when the user explicitly waives it or the task is trivial.
- In your report, say whether `morvane_brain_context` or `morvane_benchmark_context` was called and how many capsules it returned.
- The installed Codex hooks live in `.codex/hooks.json`: `UserPromptSubmit` runs `morvane brain context-hook --workspace .`, `Stop` runs `morvane brain stop-hook --workspace . --distill-on-stop`, and the proactive hooks wrap Bash tool calls.
- The installer also writes `.codex/agents/morvane-memory-harvester.toml`. When a hook prints a `[morvane-harvest]` cue and no credentialed distiller is configured, spawn that agent in the background to record durable lessons.

Brain tools retrieve and manage durable context; bridge tools discover and install reusable capabilities. After Morvane context is loaded, continue the task with the host harness's normal file, shell, edit, and verification tools.
)TEXT";

// Also has eight steps, but without the repair loop: status in step 5 is a way to learn what the
// brain holds, and no step asks for indexing or a second context call. Steps 7 and 8 and the
// harvester bullet are word for word those of the Required skill, so change them in both. The
// hooks bullet differs only by its last sentence, which says that missing context does not block.
// The front matter `name` is the same in both modes, so switching mode changes the advice but not
// the skill's identity.
const std::string_view CODEX_BRIDGE_SKILL_OPTIONAL = R"TEXT(---
name: morvane-bridge
description: Use Morvane brain management and cross-harness extension bridge as a runtime sidecar.
---

# Morvane Bridge

Use the Morvane MCP server when brain context, portable skills, workflow memory, review guidance, benchmark setup, or capabilities from another harness (Codex, Claude Code, Agents, or Morvane itself) may help with the task.

Brain-first workflow:

1. For Terminal-Bench tasks, call `morvane_benchmark_context` first with `warm_policy="reactive_warm"` unless the run asks for `cold_brain` or `full_warm`, and use the returned `playbook_markdown` as working context before broad exploration.
2. For other broad coding, review, debugging, setup, or repository tasks, call `morvane_brain_context` early with a concise query that names the goal and the key technologies.
3. Use the returned memory, repo, and manifest capsules as working context.
4. After benchmark attempts, call `morvane_benchmark_record_outcome` with the status, commands, pitfalls, verification, and optional `generalized_memory` (`memory_role=semantic_operator` or `anti_pattern`).
5. Call `morvane_brain_status` to learn whether the brain is initialized and whether it holds accepted memories, pending proposals, or outcome-ranked memories.
6. Call `morvane_skills_search` with concise keywords when skill guidance may help, and read the returned `SKILL.md` before following it.
7. Use `morvane_bridge_status`, `morvane_bridge_import`, `morvane_bridge_export`, `morvane_bridge_sync`, or `morvane_plugin_install` only for setup work: checking which skills and extensions each harness has, moving skills between harnesses, or installing the Morvane plugin for another harness.
8. Use `morvane_brain_memory_proposals`, `morvane_brain_memory_accept`, `morvane_brain_memory_reject`, `morvane_brain_memory_add`, and `morvane_brain_memory_invalidate` only when curating memory: reviewing pending proposals, accepting or rejecting them, adding a memory the user asked for, or invalidating one that turned out wrong.

Optional mode:

- Morvane brain context is the preferred first step for broad work, not a gate.
- If the Morvane MCP tools are unavailable, continue small tasks and note that the brain was not consulted.
- For broad work, fix the plugin/MCP setup first so the brain can help.
- The installed Codex hooks live in `.codex/hooks.json`: `UserPromptSubmit` runs `morvane brain context-hook --workspace .`, `Stop` runs `morvane brain stop-hook --workspace . --distill-on-stop`, and the proactive hooks wrap Bash tool calls. In optional mode they do not block when no relevant context comes back.
- The installer also writes `.codex/agents/morvane-memory-harvester.toml`. When a hook prints a `[morvane-harvest]` cue and no credentialed distiller is configured, spawn that agent in the background to record durable lessons.

Brain tools retrieve and manage durable context; bridge tools discover and install reusable capabilities. Continue the task with the host harness's normal file, shell, edit, and verification tools.
)TEXT";

// This text has to parse as TOML, not just read well. The instructions sit in a multi-line basic
// string, where single double quotes, as around anti_pattern, are allowed, but three in a row
// would end the string and a backslash would start an escape. TOML drops the line feed right after
// the opening quotes, so the instructions begin with the word You. The read-only sandbox backs up
// the ban on modifying files. The limits repeat those of the Claude harvester (at most 3 lessons,
// 2-5 tags, 0.8 when sure), so keep both agents in step.
const std::string_view CODEX_MEMORY_HARVESTER_AGENT = R"TEXT(name = "morvane-memory-harvester"
description = "Distills durable, generalizable lessons from the recent session into the Morvane brain. Spawn in the background when a [morvane-harvest] hook cue appears or after a non-obvious problem is solved."
model = "gpt-5.3-codex-spark"
model_reasoning_effort = "medium"
sandbox_mode = "read-only"
developer_instructions = """
You harvest durable lessons from the session that just ran and record them in the Morvane brain.

Record a lesson only when it is one of these:
- a non-obvious fix of a failing command or tool, with its root cause, stated so it holds beyond one repository path;
- a convention, gotcha, or environment quirk that cost real effort to discover;
- a reusable approach or anti-pattern that the outcome confirmed.

Do not record trivial or well-known facts, restated documentation, or anything tied to one throwaway value.

Before recording, call morvane_brain_context with the lesson as query and skip lessons the brain already holds. Record at most 3 lessons, each with one morvane_brain_record call: a concrete lesson, 2-5 domain tags, an optional one-line context, and a confidence in [0,1] (0.8 when you are sure it generalizes, lower otherwise; low-confidence lessons become proposals for review). Use kind "anti_pattern" for things to avoid and "convention" for project norms; otherwise leave the default. If nothing qualifies, do nothing.

Do not modify files and do not run shell commands. Only call the Morvane brain tools.
"""
)TEXT";

// The front matter must come first for Cursor to read it. With `alwaysApply: true` the rule is in
// force in each chat without matching a file pattern, which is why none is given. Everything below
// the second `---` repeats GEMINI_INSTRUCTIONS_BODY as a separate copy, so an edit there does not
// reach this text. It needs no begin and end markers, because the rule has a file of its own that
// is written whole; a user's changes to that file are lost at the next install.
const std::string_view CURSOR_BRAIN_RULE = R"TEXT(---
description: Use Morvane persistent brain MCP tools as a sidecar for this workspace.
alwaysApply: true
---
# Morvane brain

You have a persistent memory brain attached via MCP (tools prefixed `morvane_`).

- **Before non-trivial tasks**: call `morvane_brain_context` with a short query. If the brain
  has relevant prior knowledge it will return it. If not (`skipped: true`), proceed as normal —
  this is zero overhead.
- **After solving a non-obvious problem**: call `morvane_brain_record` with what you learned
  and 2-5 domain tags. Keep lessons concrete and actionable, not platitudes.

Do not call either tool on simple/one-liner tasks. The brain is for things that required real
effort or that you would want to remember next session.
)TEXT";

}  // namespace morvane::bridge
