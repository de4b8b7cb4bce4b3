/*
 * Pins the wording of the texts that the installer writes. Short texts are compared in full
 * together with their byte size, while the longer commands, skills and agents are checked by
 * leading lines, step counts and required phrases. The checks run on plain string views through
 * three small helpers that split lines, count numbered steps and search for substrings. The tests
 * share no state and touch no files, so they can run in any order.
 */
#include "bridge/installer_texts.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/util/utf8.h"

namespace morvane::bridge {
namespace {

// Splits at line feeds and drops them. A final line feed adds no empty element: "a\n" gives {"a"},
// and "a\n\nb" gives {"a", "", "b"}. Since "a" and "a\n" give the same result, callers that need
// exact text also compare the size.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Text after the last line feed still counts as a line.
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Numbered steps ("1. ", "2. ", ...) in order, counted.
int numbered_steps(std::string_view text) {
  int n = 0;
  for (const std::string& line : lines_of(text)) {
    // A line counts only if it starts, without indentation, with the next number due; other lines
    // are passed over. For lines starting "1. ", "3. ", "2. " the result is 2: the "3. " comes
    // while 2 is due and is skipped. A gap in the numbering therefore keeps the count at the
    // number before it.
    if (line.rfind(std::to_string(n + 1) + ". ", 0) == 0) ++n;
  }
  return n;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

TEST(InstallerTexts, EveryTextIsUtf8EndingInALineFeed) {
  const std::string_view texts[] = {
      GEMINI_INSTRUCTIONS_BODY,         CLAUDE_INSTRUCTIONS_BODY,         CLAUDE_BRIDGE_COMMAND_REQUIRED,
      CLAUDE_BRIDGE_COMMAND_OPTIONAL,   CLAUDE_DELEGATE_COMMAND_REQUIRED, CLAUDE_DELEGATE_COMMAND_OPTIONAL,
      CLAUDE_MEMORY_HARVESTER_AGENT,    CODEX_BRIDGE_SKILL_REQUIRED,      CODEX_BRIDGE_SKILL_OPTIONAL,
      CODEX_MEMORY_HARVESTER_AGENT,     CURSOR_BRAIN_RULE,
  };
  for (std::string_view t : texts) {
    EXPECT_TRUE(util::is_valid_utf8(t));
    // Fatal, unlike the checks around it, because back() on an empty view is undefined. The first
    // 40 bytes printed on failure tell which text is meant.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n') << t.substr(0, 40);
    // A carriage return would stay at the end of the strings that lines_of returns and break the
    // exact line comparisons below.
    EXPECT_FALSE(contains(t, "\r")) << t.substr(0, 40);
  }
}

TEST(InstallerTexts, InstructionBodiesAreExact) {
  // The expected lines stand without their line feeds, matching what lines_of returns. The dash
  // written as an escape takes three bytes in UTF-8, which matters for the size below.
  const std::vector<std::string> gemini = {
      "# Morvane brain",
      "",
      "You have a persistent memory brain attached via MCP (tools prefixed `morvane_`).",
      "",
      "- **Before non-trivial tasks**: call `morvane_brain_context` with a short query. If the brain",
      "  has relevant prior knowledge it will return it. If not (`skipped: true`), proceed as normal \u2014",
      "  this is zero overhead.",
      "- **After solving a non-obvious problem**: call `morvane_brain_record` with what you learned",
      "  and 2-5 domain tags. Keep lessons concrete and actionable, not platitudes.",
      "",
      "Do not call either tool on simple/one-liner tasks. The brain is for things that required real",
      "effort or that you would want to remember next session.",
  };
  // Sizes are in bytes: the twelve lines hold 625 and their line feeds add 12, giving 637. This
  // also covers the final line feed, which the line comparison cannot see.
  EXPECT_EQ(GEMINI_INSTRUCTIONS_BODY.size(), 637u);
  EXPECT_EQ(lines_of(GEMINI_INSTRUCTIONS_BODY), gemini);

  std::vector<std::string> claude = gemini;
  claude[2] = "You have a persistent memory brain attached via MCP (tools prefixed `mcp__morvane__`).";
  for (const char* line : {"", "## Auto-harvesting memories", "",
                           "A Morvane hook may emit a `[morvane-harvest]` cue (after you fix a previously",
                           "failing command, or at the end of a non-trivial session that recorded nothing).",
                           "When you see one, dispatch the `morvane-memory-harvester` subagent **in the",
                           "background** (the Task/Agent tool with `run_in_background: true`) so it distills",
                           "and records any durable lesson without blocking your work. It runs on a small,",
                           "cheap model and records nothing when there's nothing worth saving."}) {
    claude.emplace_back(line);
  }
  EXPECT_EQ(CLAUDE_INSTRUCTIONS_BODY.size(), 1134u);
  EXPECT_EQ(lines_of(CLAUDE_INSTRUCTIONS_BODY), claude);
  // The markers belong to neither body. The installer puts them on lines of their own around the
  // text, as the GEMINI.md check in installer_test.cpp shows.
  EXPECT_EQ(INSTRUCTIONS_BEGIN_MARKER.size(), 22u);
  EXPECT_EQ(INSTRUCTIONS_END_MARKER.size(), 20u);
}

TEST(InstallerTexts, DelegateCommandsAndCursorRuleAreExact) {
  EXPECT_EQ(CLAUDE_DELEGATE_COMMAND_REQUIRED,
            "# Morvane Delegate\n\nUse Morvane brain before broad local work.\n\n"
            "For Terminal-Bench tasks, first call `morvane_benchmark_context` with the run's warm policy (`full_warm` "
            "by default in required mode) and use the returned playbook as working context. For other non-trivial "
            "coding, review, debugging, setup, benchmark, or repository tasks, first call `morvane_brain_context` and "
            "use the returned capsules as working context. If the MCP sidecar is unavailable, stop for plugin/MCP "
            "setup unless the user explicitly waives Morvane or the task is trivial.\n");
  // installer_test.cpp repeats this size and the 469 below as bare numbers to tell the two modes
  // apart, so a change of wording has to be carried over there.
  EXPECT_EQ(CLAUDE_DELEGATE_COMMAND_REQUIRED.size(), 548u);
  EXPECT_EQ(CLAUDE_DELEGATE_COMMAND_OPTIONAL,
            "# Morvane Delegate\n\nUse Morvane as a sidecar, not as a replacement for normal host tools.\n\n"
            "Start with `morvane_benchmark_context` for Terminal-Bench tasks (`reactive_warm` in optional mode, "
            "`full_warm` in required prefetch mode, `cold_brain` for cold-brain measurements), or "
            "`morvane_brain_context` for other work that could benefit from durable memory, prior outcomes, or "
            "repo-aware retrieval. Then use bridge tools for portable skills or setup work only when needed.\n");
  EXPECT_EQ(CLAUDE_DELEGATE_COMMAND_OPTIONAL.size(), 469u);

  // The rule is a front matter block followed by the Gemini body, so editing that body changes
  // this text too. The size follows: 111 bytes of front matter plus 637 make 748.
  EXPECT_EQ(CURSOR_BRAIN_RULE,
            "---\ndescription: Use Morvane persistent brain MCP tools as a sidecar for this workspace.\n"
            "alwaysApply: true\n---\n" +
                std::string(GEMINI_INSTRUCTIONS_BODY));
  EXPECT_EQ(CURSOR_BRAIN_RULE.size(), 748u);
}

TEST(InstallerTexts, BridgeCommandsHoldTheirWorkflows) {
  // What differs between the two modes. The intro and heading must match whole lines at fixed
  // positions, whereas policy and closing may stand anywhere in the text.
  struct Case {
    std::string_view text;
    const char* intro;
    const char* heading;
    int steps;
    const char* policy;
    const char* closing;
  };
  // Each mode is tied to its own warm policy and step count: seven steps with full_warm, six with
  // reactive_warm. The closing phrases begin with a line feed, so they match only at the start of
  // a line.
  const Case cases[] = {
      {CLAUDE_BRIDGE_COMMAND_REQUIRED, "Use the Morvane MCP tools as a required brain sidecar for this workspace.",
       "Required workflow:", 7, "`warm_policy=\"full_warm\"`", "\nRequired mode:"},
      {CLAUDE_BRIDGE_COMMAND_OPTIONAL, "Use the Morvane MCP tools as a brain-first sidecar for this workspace.",
       "Recommended workflow:", 6, "`warm_policy=\"reactive_warm\"`", "\nOptional mode:"},
  };
  for (const Case& c : cases) {
    const auto lines = lines_of(c.text);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "# Morvane Bridge");
    EXPECT_EQ(lines[2], c.intro);
    EXPECT_EQ(lines[4], c.heading);
    // Checks the numbering as well as the amount: seven steps numbered 1 to 4 and then 6 to 8
    // would count as 4.
    EXPECT_EQ(numbered_steps(c.text), c.steps) << c.heading;
    EXPECT_TRUE(contains(c.text, c.policy)) << c.heading;
    EXPECT_TRUE(contains(c.text, c.closing)) << c.heading;
    // Phrases that both modes must contain. The search is by exact bytes, so backquotes and letter
    // case count.
    for (const char* tool : {"`morvane_benchmark_context`", "`morvane_brain_context`",
                             "`morvane_benchmark_record_outcome`", "`generalized_memory`", "`morvane_bridge_status`",
                             "`morvane_skills_search`", "Claude Code's normal file, shell, edit, and verification"}) {
      EXPECT_TRUE(contains(c.text, tool)) << c.heading << " lacks " << tool;
    }
  }
  // Looked for in one mode's text each; nothing is claimed here about the other mode.
  EXPECT_TRUE(contains(CLAUDE_BRIDGE_COMMAND_REQUIRED, "`morvane_brain_ingest_repo`"));
  EXPECT_TRUE(contains(CLAUDE_BRIDGE_COMMAND_REQUIRED, "`UserPromptSubmit` hook"));
  EXPECT_TRUE(contains(CLAUDE_BRIDGE_COMMAND_OPTIONAL, "audit marker"));
}

TEST(InstallerTexts, CodexSkillsHoldFrontMatterStepsAndTools) {
  // The per-mode parts of the two skills. Description is compared with a whole line of the front
  // matter; heading and mode must each fill a line of their own further down.
  struct Case {
    std::string_view text;
    const char* description;
    const char* heading;
    const char* mode;
    const char* policy;
  };
  const Case cases[] = {
      {CODEX_BRIDGE_SKILL_REQUIRED,
       "description: Require Morvane brain management before broad coding, review, setup, or benchmark work.",
       "Required workflow:", "Required mode:", "`warm_policy=\"full_warm\"`"},
      {CODEX_BRIDGE_SKILL_OPTIONAL,
       "description: Use Morvane brain management and cross-harness extension bridge as a runtime sidecar.",
       "Brain-first workflow:", "Optional mode:", "`warm_policy=\"reactive_warm\"`"},
  };
  for (const Case& c : cases) {
    const auto lines = lines_of(c.text);
    // Protects the reads of lines[0] to lines[3], which together are the complete front matter:
    // two fences with the name and the description between them, in that order.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "---");
    EXPECT_EQ(lines[1], "name: morvane-bridge");
    EXPECT_EQ(lines[2], c.description);
    EXPECT_EQ(lines[3], "---");
    // Both modes have the same number of steps here, unlike the Claude commands, so the count is
    // not part of the table.
    EXPECT_EQ(numbered_steps(c.text), 8) << c.heading;
    // Line feeds on both sides make the phrase match only as a full line; "Required mode: text" on
    // one line would not do for the check after this one.
    EXPECT_TRUE(contains(c.text, std::string("\n") + c.heading + "\n")) << c.heading;
    EXPECT_TRUE(contains(c.text, std::string("\n") + c.mode + "\n")) << c.mode;
    EXPECT_TRUE(contains(c.text, c.policy)) << c.heading;
    // Names without backquotes also match inside longer text, such as a quoted command. Those
    // written with backquotes need the quoted form exactly.
    for (const char* tool :
         {"morvane_benchmark_context", "`playbook_markdown`", "morvane_brain_context", "morvane_brain_status",
          "morvane_benchmark_record_outcome", "morvane_skills_search", "`SKILL.md`", "morvane_bridge_status",
          "morvane_bridge_import", "morvane_bridge_export", "morvane_bridge_sync", "morvane_plugin_install",
          "morvane_brain_memory_proposals", "morvane_brain_memory_accept", "morvane_brain_memory_reject",
          "morvane_brain_memory_add", "morvane_brain_memory_invalidate", "`.codex/hooks.json`",
          "`morvane brain context-hook --workspace .`", "`morvane brain stop-hook --workspace . --distill-on-stop`",
          "`.codex/agents/morvane-memory-harvester.toml`", "`[morvane-harvest]`",
          "Brain tools retrieve and manage durable context; bridge tools discover and install reusable capabilities.",
          "host harness's normal file, shell, edit, and verification tools"}) {
      EXPECT_TRUE(contains(c.text, tool)) << c.heading << " lacks " << tool;
    }
  }
  EXPECT_TRUE(contains(CODEX_BRIDGE_SKILL_REQUIRED, "morvane_brain_ingest_repo"));
}

// The Claude agent is Markdown with front matter, so it is checked line by line. The Codex agent
// is TOML, so it is parsed and checked by key, which leaves the order of its keys free.
TEST(InstallerTexts, HarvesterAgentsDeclareModelToolsAndLimits) {
  const auto lines = lines_of(CLAUDE_MEMORY_HARVESTER_AGENT);
  // Guards the reads up to lines[5], the closing fence of the front matter.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "---");
  EXPECT_EQ(lines[1], "name: morvane-memory-harvester");
  // Only the key is fixed here; the wording of the description may change.
  EXPECT_EQ(lines[2].rfind("description: ", 0), 0u);
  EXPECT_EQ(lines[3], "model: haiku");
  // The names carry two prefixes: `mcp__morvane__` for the server, then the tool's own name, which
  // itself starts with `morvane_`. Dropping either would name a different tool.
  EXPECT_EQ(lines[4], "tools: mcp__morvane__morvane_brain_record, mcp__morvane__morvane_brain_context");
  EXPECT_EQ(lines[5], "---");
  for (const char* part : {"`[morvane-harvest]`", "at most 3 lessons", "`morvane_brain_record`", "2-5 domain `tags`",
                           "`confidence` in [0,1]", "0.8", "`kind: \"anti_pattern\"`", "`\"convention\"`",
                           "do not modify files", "do not run commands"}) {
    EXPECT_TRUE(contains(CLAUDE_MEMORY_HARVESTER_AGENT, part)) << part;
  }

  const toml::table agent = toml::parse(CODEX_MEMORY_HARVESTER_AGENT);
  // The six keys are the ones read below, so an additional top-level key fails here even if all
  // the values match.
  EXPECT_EQ(agent.size(), 6u);
  // value() gives an empty optional for a missing key or a value of another type, and that never
  // equals a string, so both cases fail without a separate check.
  EXPECT_EQ(agent["name"].value<std::string>(), "morvane-memory-harvester");
  EXPECT_EQ(agent["model"].value<std::string>(), "gpt-5.3-codex-spark");
  EXPECT_EQ(agent["model_reasoning_effort"].value<std::string>(), "medium");
  EXPECT_EQ(agent["sandbox_mode"].value<std::string>(), "read-only");
  EXPECT_TRUE(contains(agent["description"].value_or(std::string()), "Spawn in the background"));
  // A missing key becomes an empty string, in which none of the phrases below are found.
  const std::string instructions = agent["developer_instructions"].value_or(std::string());
  // The search is case-sensitive: this text has "Do not modify files" where the Claude agent has
  // it in lower case.
  for (const char* part : {"at most 3 lessons", "morvane_brain_record", "[0,1]", "\"anti_pattern\"", "\"convention\"",
                           "Do not modify files", "shell commands"}) {
    EXPECT_TRUE(contains(instructions, part)) << part;
  }
}

}  // namespace
}  // namespace morvane::bridge
