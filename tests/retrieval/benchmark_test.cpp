/*
 * Pins how benchmark words, task slugs and memory texts are read and written, and how retrieved
 * capsules become a playbook. Most results are compared as exact strings, so wording, order and
 * rounding are part of what is fixed here. For the playbook, small helpers build capsules and pack
 * them into a bundle. build_benchmark_context then sorts them by role and slug match, cuts them to
 * a limit, counts them, decides whether the required memory is there and renders the markdown. The
 * tests share helpers but no state, so they can run in any order.
 */
#include "retrieval/benchmark.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::retrieval {
namespace {

using Policy = BenchmarkWarmPolicy;
using Role = BenchmarkMemoryRole;

// Words match after trimming and in any case, with hyphen or underscore. Blank text means full
// warm, but an unknown word gives no value rather than that default, so a caller can tell the two
// apart. A blank inside the word, as in "full warm", is not accepted.
TEST(BenchmarkWords, WarmPolicyWords) {
  struct Case {
    const char* text;
    std::optional<Policy> want;
  };
  const std::vector<Case> cases = {
      {"Full-Warm", Policy::FullWarm},      {"  WARM \n", Policy::FullWarm},      {"", Policy::FullWarm},
      {"   ", Policy::FullWarm},            {"brain-on-cold", Policy::ColdBrain}, {"COLD_BRAIN", Policy::ColdBrain},
      {"optional-warm", Policy::ReactiveWarm}, {"warm_reactive", Policy::ReactiveWarm},
      {"lukewarm", std::nullopt},           {"full warm", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_benchmark_warm_policy(c.text), c.want) << c.text;
}

// Several words lead to one role, and blank text means episodic. An unknown word such as "lesson"
// gives no value instead of falling back to episodic.
TEST(BenchmarkWords, MemoryRoleWords) {
  struct Case {
    const char* text;
    std::optional<Role> want;
  };
  const std::vector<Case> cases = {
      {"", Role::Episodic},           {"Task-Run", Role::Episodic},        {"outcome", Role::Episodic},
      {"Failure-Pattern", Role::AntiPattern}, {"warning", Role::AntiPattern}, {"antipattern", Role::AntiPattern},
      {"tactic", Role::SemanticOperator}, {" Recipe ", Role::SemanticOperator}, {"lesson", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_benchmark_memory_role(c.text), c.want) << c.text;
}

// A known task name is found anywhere in the text, even inside a longer word. Otherwise a slug is
// derived from a word: my_task__abc123 loses everything from the double underscore on, and its
// single underscore becomes a hyphen, giving my-task. Policy and dataset words such as full-warm
// and terminal-bench-2 must not pass for a task, nor may a word made only of digits and hyphens.
TEST(BenchmarkSlug, DetectionAndDerivation) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Please Compile-CompCert now", "compile-compcert"},
      // Table order decides, not position in the text.
      {"vulnerable-secret then make-mips-interpreter", "make-mips-interpreter"},
      {"inside a word: xxpath-tracingyy", "path-tracing"},
      {"run my_task__abc123 please", "my-task"},
      {"full-warm terminal-bench-2", std::nullopt},
      {"abc-d", std::nullopt},
      {"123-456-789", std::nullopt},
      {"nodash_word", "nodash-word"},
      {"plainwordwithoutdash", std::nullopt},
      {"--fix-the-bug--", "fix-the-bug"},
      {"first: Morvane-Brain, then fix-git-repo", "fix-git-repo"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_task_slug(c.text), c.want) << c.text;
}

TEST(BenchmarkText, CompactText) {
  EXPECT_EQ(compact_text("  \n a \t\n  b  \n ", 10), "a b");
  // The dots come on top of the limit: twelve letters at limit 10 give ten letters and three dots,
  // 13 characters in all. Text of exactly ten characters, as in the next check, stays as it is.
  EXPECT_EQ(compact_text("abcdefghijkl", 10), "abcdefghij...");
  EXPECT_EQ(compact_text("abcdefghij", 10), "abcdefghij");
  // 6 characters but 12 bytes: the byte test fires, the character cut keeps all.
  EXPECT_EQ(compact_text("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 10),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...");
}

TEST(BenchmarkText, Query) {
  // Without a slug, the parts that carry it are left out altogether, not written empty. The task
  // is reduced to single blanks.
  EXPECT_EQ(benchmark_query("  build   it ", "ds", std::nullopt, Policy::ColdBrain),
            "terminal-bench benchmark dataset:ds warm-policy:cold_brain task: build it");
  // The slug is repeated under several labels and once more as separate words, so "path tracing"
  // also appears without its hyphen.
  EXPECT_EQ(benchmark_query("t", "ds", std::string("path-tracing"), Policy::FullWarm),
            "terminal-bench benchmark dataset:ds warm-policy:full_warm terminal-bench:path-tracing "
            "benchmark:path-tracing task-slug:path-tracing slug-words:path tracing task: t");
}

// Sets only the text fields and leaves slug, policy, score, error and passed at their defaults.
// The minimal and status tests rely on that: a value added here would change the texts they
// expect.
BenchmarkOutcome base_outcome() {
  BenchmarkOutcome o;
  o.task = "do the thing";
  o.dataset = "terminal-bench/terminal-bench-2";
  o.mode = "codex";
  o.summary = "benchmark outcome recorded";
  return o;
}

// An error with any visible text outranks the passed flag, so "boom" with passed true is still an
// error. A blank error counts as none, and then the flag decides. With no flag either, the word is
// observed.
TEST(BenchmarkText, OutcomeStatusWords) {
  struct Case {
    std::optional<std::string> error;
    std::optional<bool> passed;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"boom", true, "error"},        {"  \n", true, "pass"},   {std::nullopt, false, "fail"},
      {std::nullopt, std::nullopt, "observed"}, {"", std::nullopt, "observed"}, {"x", false, "error"},
  };
  for (const Case& c : cases) {
    BenchmarkOutcome o = base_outcome();
    o.error = c.error;
    o.passed = c.passed;
    EXPECT_EQ(outcome_status_word(o), c.want);
    // The blank in front and the full stop behind make the search match the whole word, not a part
    // of a longer one.
    EXPECT_NE(outcome_memory_text(o).find(std::string(" status=") + c.want + ". "), std::string::npos);
  }
}

TEST(BenchmarkText, OutcomeMemoryTextFull) {
  BenchmarkOutcome o = base_outcome();
  o.task_slug = "My-Slug";
  o.warm_policy = Policy::ReactiveWarm;
  o.score = 0.75f;
  o.cost_usd = 0.1f;
  // 12.25 is exact in binary and lies halfway between 12.2 and 12.3. Printing with one decimal
  // rounds such a tie to the even digit, hence 12.2 in the expected text.
  o.duration_seconds = 12.25f;
  o.summary = " did   it ";
  o.commands = {"make", "make test"};
  o.pitfalls = {"slow"};
  o.verification = {"ran tests"};
  o.error = " it  broke ";
  // Contradicts the error on purpose: the text must say status=error.
  o.passed = true;
  // The given slug keeps its capitals here, unlike one found in text, which is lowered. Score,
  // cost and duration have three, four and one decimals, and list items are joined by semicolons.
  EXPECT_EQ(outcome_memory_text(o),
            "[terminal-bench:My-Slug] dataset=terminal-bench/terminal-bench-2 mode=codex status=error. "
            "memory_role=episodic. warm_policy=reactive_warm. score=0.750. cost_usd=0.1000. "
            "duration_seconds=12.2. Summary: did it. Commands: make; make test. Pitfalls: slow. Verify: ran tests. "
            "Error: it broke");
}

TEST(BenchmarkText, OutcomeMemoryTextMinimal) {
  BenchmarkOutcome o = base_outcome();
  // A summary of blanks counts as missing. The text then has no Summary part, and the task with
  // its id tells what was run. The id is part of the expected string, so it must come out the same
  // in every run.
  o.summary = "   ";
  EXPECT_EQ(outcome_memory_text(o),
            "[terminal-bench:unknown] dataset=terminal-bench/terminal-bench-2 mode=codex status=observed. "
            "Task: do the thing (task_id=289230edcc9d3782). memory_role=episodic. warm_policy=full_warm");
  o.task = "fix build-pov-ray";
  // Searching backwards from position 0 can match only at the start, so this checks the prefix
  // alone. With no slug set, the name is taken from the task text.
  EXPECT_EQ(outcome_memory_text(o).rfind("[terminal-bench:build-pov-ray] ", 0), 0u);
}

TEST(BenchmarkText, ProposalMemoryText) {
  BenchmarkOutcome o = base_outcome();
  BenchmarkMemoryProposal p;
  // The rule is reduced to one line, so a line break inside it cannot split the stored text.
  p.rule = "Check  the\nmakefile";
  p.memory_role = Role::AntiPattern;
  // Empty lists are left out, except that missing evidence in favour is written as unknown. The
  // task "do the thing" yields no slug, so the source is unknown too.
  EXPECT_EQ(proposal_memory_text(o, p),
            "[terminal-bench-memory] memory_role=anti_pattern source_task_slug=unknown "
            "dataset=terminal-bench/terminal-bench-2 mode=codex. Rule: Check the makefile. Evidence_for: unknown. "
            "Human_review: pending; accept only if this transfers beyond the source task.");
  // The same proposal is filled in further, so the rule from above stays. Each optional part now
  // appears at its fixed place, and the closing Human_review sentence still says pending.
  o.task_slug = "dna-assembly";
  p.memory_role = Role::SemanticOperator;
  p.task_family = "  bio  ";
  p.applies_to = {"a", "b"};
  p.does_not_apply_to = {"c"};
  p.evidence_for = {"e1"};
  p.evidence_against = {"e2"};
  p.review_rationale = " because ";
  EXPECT_EQ(proposal_memory_text(o, p),
            "[terminal-bench-memory] memory_role=semantic_operator source_task_slug=dna-assembly "
            "dataset=terminal-bench/terminal-bench-2 mode=codex. task_family=bio. Rule: Check the makefile. "
            "Applies_to: a; b. Does_not_apply_to: c. Evidence_for: e1. Evidence_against: e2. "
            "Review_rationale: because. Human_review: pending; accept only if this transfers beyond the source "
            "task.");
}

ContextCapsule capsule(std::string kind, std::string summary, float score = 0.5f, std::string handle = "h") {
  ContextCapsule c;
  // The id copies the summary and must be set before the summary is moved away below. Tests can
  // then recognise a capsule by its text through its id.
  c.id = summary;
  c.kind = std::move(kind);
  c.summary = std::move(summary);
  c.score = score;
  c.expansion_handle = std::move(handle);
  return c;
}

TEST(BenchmarkCapsules, RolesAndMatches) {
  struct Case {
    ContextCapsule c;
    std::optional<Role> role;
    bool matches;  // slug "path-tracing"
  };
  ContextCapsule with_prov = capsule("memory", "plain");
  // Provenance text counts as well as the summary, in any case and with hyphen or underscore. This
  // capsule's summary says nothing, so both its role and its slug match come from here.
  with_prov.provenance.push_back({"Memory", "id1", "Memory-Role=Anti_Pattern about PATH-TRACING"});
  // In the first case both roles are named, and semantic_operator wins although it stands later. A
  // terminal-bench tag makes a memory episodic only together with a status: the same kind of tag
  // without one has no role. A capsule that is not a memory has neither role nor match, whatever
  // its text says. The last case matches through its expansion handle alone.
  const std::vector<Case> cases = {
      {capsule("memory", "x memory_role=anti_pattern y role=semantic_operator"), Role::SemanticOperator, false},
      {capsule("memory", "memory-role=anti_pattern"), Role::AntiPattern, false},
      {capsule("memory", "[terminal-bench:path-tracing] dataset=d status=pass"), Role::Episodic, true},
      {capsule("memory", "[terminal-bench:x] dataset=d"), std::nullopt, false},
      {capsule("repo_file", "memory_role=anti_pattern path-tracing"), std::nullopt, false},
      {with_prov, Role::AntiPattern, true},
      {capsule("memory", "unrelated", 0.5f, "memory:path-tracing"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(benchmark_memory_role(c.c), c.role) << c.c.summary;
    EXPECT_EQ(benchmark_memory_matches(c.c, std::string("path-tracing")), c.matches) << c.c.summary;
    // Without a slug nothing matches, not even a capsule that names a task.
    EXPECT_FALSE(benchmark_memory_matches(c.c, std::nullopt));
  }
}

// The stage and token numbers are arbitrary but distinct, so a test can see that each one reaches
// the context unchanged. The excluded capsule lies outside the main list and must not be counted
// with it.
ContextBundle bundle_of(std::vector<ContextCapsule> capsules) {
  ContextBundle b;
  b.stage = "localization";
  b.budget_tokens = 2500;
  b.used_tokens = 123;
  b.capsules = std::move(capsules);
  b.excluded = {capsule("repo_file", "left out")};
  return b;
}

std::vector<std::string> ids(const BenchmarkBrainContext& ctx) {
  std::vector<std::string> out;
  for (const auto& c : ctx.capsules) out.push_back(c.id);
  return out;
}

TEST(BenchmarkPlaybook, PriorityOrder) {
  const std::optional<std::string> slug = "path-tracing";
  // The input runs from the highest score to the lowest, so an order by score or by position would
  // differ from the expected one. The match with score 0.1 must come first, and the run summary of
  // another task must come last, even behind repository files, in spite of its 0.99.
  ContextBundle b = bundle_of({
      capsule("memory", "E-other [terminal-bench:foo] status=pass", 0.99f),
      capsule("memory", "G-other role=semantic_operator", 0.9f),
      capsule("repo_file", "F1", 0.8f),
      capsule("memory", "U-other plain memory", 0.7f),
      capsule("memory", "E-match [terminal-bench:path-tracing] status=fail", 0.6f),
      capsule("memory", "G-match role=anti_pattern path-tracing", 0.1f),
      capsule("repo_manifest", "F2", 0.05f),
  });
  BenchmarkBrainContext ctx = build_benchmark_context(std::move(b), "task", "ds", "q", slug, Policy::FullWarm, true, 50);
  EXPECT_EQ(ids(ctx), (std::vector<std::string>{
                          "G-match role=anti_pattern path-tracing", "G-other role=semantic_operator",
                          "E-match [terminal-bench:path-tracing] status=fail", "U-other plain memory", "F1", "F2",
                          "E-other [terminal-bench:foo] status=pass"}));
  EXPECT_EQ(ctx.capsule_count, 7u);
  // One capsule can count under several headings: E-match is a memory, a match for the slug and
  // episodic. U-other has no role and no match, so it adds only to the memory count, which gives 5
  // beside three counts of 2.
  EXPECT_EQ(ctx.memory_capsule_count, 5u);
  EXPECT_EQ(ctx.benchmark_memory_count, 2u);
  EXPECT_EQ(ctx.generalizable_memory_count, 2u);
  EXPECT_EQ(ctx.episodic_memory_count, 2u);
  EXPECT_TRUE(ctx.required_ok);
  EXPECT_EQ(ctx.excluded.size(), 1u);
  EXPECT_EQ(ctx.stage, "localization");
  EXPECT_EQ(ctx.budget_tokens, 2500u);
  EXPECT_EQ(ctx.used_tokens, 123u);
}

TEST(BenchmarkPlaybook, CapsuleLimits) {
  std::vector<ContextCapsule> many;
  // Thirty capsules are more than the largest limit tested, so the limit alone decides the count.
  for (int i = 0; i < 30; ++i) many.push_back(capsule("repo_file", "f" + std::to_string(i)));
  struct Case {
    std::uint32_t max;
    std::size_t want;
  };
  // The requested maximum is held between 1 and 20: 0 still gives one capsule, and 50 gives
  // twenty.
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {8, 8}, {20, 20}, {50, 20}}) {
    auto ctx = build_benchmark_context(bundle_of(many), "t", "d", "q", std::nullopt, Policy::FullWarm, false, c.max);
    EXPECT_EQ(ctx.capsule_count, c.want) << c.max;
    // The cut removes capsules from the end, and capsules of equal rank keep their bundle order,
    // so the first one survives every limit.
    EXPECT_EQ(ctx.capsules.front().id, "f0");
  }
}

// If nothing is required, the result is true whatever was found. If memory is required, one that
// matches the slug is enough, and so is a transferable one from another task, but a run summary of
// another task is not. Under cold brain even fitting memories are removed before the check, so the
// requirement fails.
TEST(BenchmarkPlaybook, RequiredOk) {
  const std::optional<std::string> slug = "path-tracing";
  struct Case {
    std::vector<ContextCapsule> capsules;
    Policy policy;
    bool require;
    bool want;
  };
  const std::vector<ContextCapsule> memories_only = {capsule("memory", "role=semantic_operator path-tracing"),
                                                     capsule("memory", "[terminal-bench:path-tracing] status=pass")};
  const std::vector<Case> cases = {
      {{capsule("memory", "[terminal-bench:other] status=pass")}, Policy::FullWarm, true, false},
      {{capsule("memory", "[terminal-bench:other] status=pass")}, Policy::FullWarm, false, true},
      {{capsule("memory", "role=anti_pattern for some-other-task")}, Policy::FullWarm, true, true},
      {{capsule("memory", "episodic of path-tracing")}, Policy::ReactiveWarm, true, true},
      {memories_only, Policy::ColdBrain, true, false},
      {memories_only, Policy::ColdBrain, false, true},
      {{}, Policy::FullWarm, true, false},
  };
  for (const Case& c : cases) {
    // The limit of 8 is larger than each case's list, so no verdict comes from a capsule having
    // been cut.
    auto ctx = build_benchmark_context(bundle_of(c.capsules), "t", "d", "q", slug, c.policy, c.require, 8);
    EXPECT_EQ(ctx.required_ok, c.want);
  }
}

// Even a semantic_operator memory, which would otherwise lead the list, is dropped. What remains
// is not sorted further: the manifest stays ahead of the file as in the bundle.
TEST(BenchmarkPlaybook, ColdBrainKeepsOnlyOtherKindsInBundleOrder) {
  auto ctx = build_benchmark_context(
      bundle_of({capsule("memory", "role=semantic_operator"), capsule("repo_manifest", "M"), capsule("memory", "m2"),
                 capsule("repo_file", "F")}),
      "t", "d", "q", std::nullopt, Policy::ColdBrain, false, 8);
  EXPECT_EQ(ids(ctx), (std::vector<std::string>{"M", "F"}));
  EXPECT_EQ(ctx.memory_capsule_count, 0u);
}

TEST(BenchmarkPlaybook, MarkdownExactly) {
  // The line break and double blank in the summary must collapse, so that each capsule fills one
  // numbered line. The score 0.8766 is printed as 0.877.
  ContextCapsule g = capsule("memory", "Use  make\n-j1 role=anti_pattern", 0.8766f, "memory:01ABC");
  // A handle of blanks counts as missing, so this capsule gets no source line.
  ContextCapsule f = capsule("repo_file", "README text", 0.5f, "   ");
  // The file comes first in the bundle, but the playbook lists the memory ahead of it. The slug
  // appears in neither capsule, so benchmark_memory_count stays 0 while the transferable memory is
  // still counted.
  auto ctx = build_benchmark_context(bundle_of({f, g}), "  the   task ", "ds", "QUERY", std::string("dna-assembly"),
                                     Policy::ReactiveWarm, false, 8);
  EXPECT_EQ(ctx.playbook_markdown,
            "# Morvane Benchmark Playbook\n\n"
            "dataset: ds\n"
            "task_slug: dna-assembly\n"
            "warm_policy: reactive_warm\n"
            "required_ok: true\n"
            "memory_capsule_count: 1\n"
            "benchmark_memory_count: 0\n"
            "generalizable_memory_count: 1\n"
            "episodic_memory_count: 0\n"
            "\n"
            "Reactive warm: Morvane memory is available when the harness or model asks for it, but task-specific "
            "benchmark memory is not required.\n"
            "Use these capsules as execution constraints before broad exploration. Prefer accepted semantic_operator "
            "and anti_pattern memories first because they are intended to transfer across tasks. Use exact episodic "
            "run summaries as evidence, not as dominant instructions.\n\n"
            "1. [memory role=anti_pattern score=0.877] Use make -j1 role=anti_pattern\n"
            "   source: memory:01ABC\n"
            "2. [repo_file score=0.500] README text\n"
            "\n"
            "# Retrieval Query\n\n"
            "QUERY\n\n"
            "# Original Task\n\n"
            "the task");

  // With no capsules, a sentence takes the place of the numbered list, and the missing slug is
  // shown as a placeholder instead of an empty field. Memory is required but there is none, so
  // required_ok is false.
  auto empty = build_benchmark_context(bundle_of({}), "t", "ds", "Q", std::nullopt, Policy::ColdBrain, true, 8);
  EXPECT_EQ(empty.playbook_markdown,
            "# Morvane Benchmark Playbook\n\n"
            "dataset: ds\n"
            "task_slug: <not-detected>\n"
            "warm_policy: cold_brain\n"
            "required_ok: false\n"
            "memory_capsule_count: 0\n"
            "benchmark_memory_count: 0\n"
            "generalizable_memory_count: 0\n"
            "episodic_memory_count: 0\n"
            "\n"
            "Cold brain: memory capsules are intentionally excluded. This measures broker/repo/prior-run grounding "
            "without accepted memories.\n"
            "Use these capsules as execution constraints before broad exploration. Prefer accepted semantic_operator "
            "and anti_pattern memories first because they are intended to transfer across tasks. Use exact episodic "
            "run summaries as evidence, not as dominant instructions.\n\n"
            "No capsules were retrieved. If this is required mode, inspect Morvane brain status and seed or ingest "
            "memory before benchmarking.\n\n"
            "# Retrieval Query\n\n"
            "Q\n\n"
            "# Original Task\n\n"
            "t");
}

}  // namespace
}  // namespace morvane::retrieval
