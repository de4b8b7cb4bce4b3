/*
 * Runs the two benchmark tools, the one that records an outcome and the one that gathers context
 * for a task, against a temporary workspace. The record tests send loosely typed arguments,
 * compare the JSON answer, and in several cases read the brain database through a connection of
 * their own to see what was stored. An outcome becomes a memory at once, while a lesson sent with
 * it becomes a pending proposal. The context tests check how arguments are normalized and that a
 * recorded outcome is found again, except under the cold policy. Ambient hints are switched off
 * for the whole fixture, so queries do not depend on workspace files.
 */
#include "mcp/tools/benchmark_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain/project.h"
#include "brain/sqlite.h"
#include "core/paths.h"
#include "embed/engine_factory.h"
#include "mcp/call_tool.h"
#include "mcp/tool_test_support.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

class BenchmarkTools : public ToolTest {
 protected:
  // The failure text of recording an outcome, or "<no error>".
  std::string error_of(json args) { return ToolTest::error_of("morvane_benchmark_record_outcome", std::move(args)); }
  // Opens a new read-only connection for each call, so it sees what the tool has committed and
  // cannot change it. The query must yield a row whose first column is an integer, as COUNT(*)
  // does even on an empty table.
  std::int64_t count(const std::string& sql) {
    brain::Connection conn = brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadOnly);
    brain::Statement s = conn.prepare(sql);
    EXPECT_TRUE(s.step());
    return s.int64(0);
  }
  std::string proposal_column(const std::string& column) {
    brain::Connection conn = brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadOnly);
    brain::Statement s = conn.prepare("SELECT CAST(" + column + " AS TEXT) FROM memory_proposals");
    if (!s.step()) return "<no row>";
    return s.text(0);
  }
  // Records an outcome and returns the JSON answer.
  json record(json args) { return call("morvane_benchmark_record_outcome", std::move(args)); }

  // As a member it is in place before SetUp runs and lasts for the whole test.
  ScopedEnv ambient_{"MORVANE_BRAIN_AMBIENT", "0"};
};

TEST_F(BenchmarkTools, RecordRefusesBeforeStoring) {
  struct Case {
    json args;
    std::string error;
  };
  // The cases also fix the order of the checks. " outcome " is trimmed and known as a role, but is
  // not one a lesson may have, so it gets another message than `lesson`. In the last case both the
  // task and the role are bad, and the task is reported.
  const std::vector<Case> cases = {
      {json::object(), "missing `task`"},
      {json{{"task", 5}}, "missing `task`"},
      {json{{"task", "  \n"}}, "missing `task`"},
      {json{{"task", "t"}, {"generalized_memory", "g"}, {"memory_role", "lesson"}},
       "invalid benchmark memory role `lesson`"},
      {json{{"task", "t"}, {"generalized_memory", "g"}, {"memory_role", " outcome "}},
       "`generalized_memory` requires memory_role=semantic_operator or anti_pattern"},
      {json{{"generalized_memory", "g"}, {"memory_role", "lesson"}}, "missing `task`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.args), c.error) << c.args.dump();
  // One count after all the cases is enough: a memory stored by any of the refused calls would
  // still be there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 0);
}

TEST_F(BenchmarkTools, RecordWithoutLesson) {
  // Badly typed values do not fail the call. The number given as dataset yields the default name,
  // the unknown role becomes episodic and the unknown policy full_warm. The score with a leading
  // space and the boolean duration are left out, while the string "0.5" is read as a cost.
  // Commands are split at line ends, trimmed and freed of blank lines, giving "make; make test".
  // Of the pitfalls only the non-blank string stays.
  json r = record(json{{"task", "  fix it  "},
                       {"dataset", 7},
                       {"mode", "  codex "},
                       {"memory_role", "nonsense"},
                       {"warm_policy", "lukewarm"},
                       {"score", " 0.75"},
                       {"cost_usd", "0.5"},
                       {"duration_seconds", true},
                       {"commands", "make\n\n  make test \r\n"},
                       {"pitfalls", json::array({" slow ", 3, ""})},
                       {"verify", 42}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["kind"], "fact");
  // Without a lesson the proposal fields are present but null, so a caller can read them without
  // testing for the key first.
  EXPECT_EQ(r["proposal_id"], nullptr);
  EXPECT_EQ(r["proposal_status"], nullptr);
  EXPECT_EQ(r["proposal_text"], nullptr);
  EXPECT_EQ(r["task_slug"], nullptr);
  EXPECT_EQ(r["text"],
            "[terminal-bench:unknown] dataset=terminal-bench/terminal-bench-2 mode=codex status=observed. "
            "Task: fix it (task_id=4cb04fc5340807f6). memory_role=episodic. warm_policy=full_warm. cost_usd=0.5000. "
            "Summary: benchmark outcome recorded. "
            "Commands: make; make test. Pitfalls: slow");
  EXPECT_EQ(r["memory_id"].get<std::string>().size(), 26u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE text LIKE '%status=observed%' AND kind = 'fact'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals"), 0);
}

TEST_F(BenchmarkTools, RecordNumbersAndPolicyPassUnchanged) {
  // Each number has its own count of decimals: three for the score, four for the cost, one for the
  // duration. 2.25 is exact in binary, so it lies halfway and rounds to the even digit, 2.2. The
  // cost of -1 is neither refused nor clamped. The policy is lower-cased and its hyphen turned
  // into an underscore.
  json r = record(json{{"task", "numbers"}, {"score", 7}, {"cost_usd", -1}, {"duration_seconds", "2.25"},
                       {"brain_warm_policy", "Reactive-Warm"}});
  EXPECT_NE(r["text"].get<std::string>().find(
                "warm_policy=reactive_warm. score=7.000. cost_usd=-1.0000. duration_seconds=2.2. "),
            std::string::npos)
      << r["text"];
}

TEST_F(BenchmarkTools, NonFiniteNumbersAreLeftOut) {
  // The first three are strings because JSON has no literal for them. 1e300 is finite as a double
  // but far beyond the range of a float, about 3.4e38, and must be left out as well.
  for (const json& bad : {json("nan"), json("-inf"), json("Infinity"), json(1e300)}) {
    json r = record(json{{"task", "numbers " + bad.dump()}, {"score", bad}, {"cost_usd", bad}, {"duration_seconds", bad}});
    const std::string text = r["text"];
    // The label must be gone too, not just its value.
    for (const char* label : {"score=", "cost_usd=", "duration_seconds="}) {
      EXPECT_EQ(text.find(label), std::string::npos) << bad.dump() << ": " << text;
    }
  }
}

TEST_F(BenchmarkTools, RecordKindAndSlug) {
  struct Case {
    json extra;
    const char* kind;
    json slug;
  };
  // A failure sign wins: an `error` makes a failure_pattern even with passed=true. With neither
  // key the kind is fact. Without a slug argument the slug comes from the task text in lower case,
  // "Compile-CompCert attempt 0" giving compile-compcert. A slug that is given is trimmed but
  // keeps its case, and a blank `task_slug` gives way to `slug`.
  const std::vector<Case> cases = {
      {json{{"passed", "yes"}}, "command", "compile-compcert"},
      {json{{"passed", false}}, "failure_pattern", "compile-compcert"},
      {json{{"passed", true}, {"error", "boom"}}, "failure_pattern", "compile-compcert"},
      {json{{"slug", " My-Slug "}}, "fact", "My-Slug"},
      {json{{"task_slug", " "}, {"slug", "other"}}, "fact", "other"},
  };
  int n = 0;
  for (const Case& c : cases) {
    json args = c.extra;
    // The running number gives each case a task text of its own, so no case repeats the outcome of
    // another.
    args["task"] = "Compile-CompCert attempt " + std::to_string(n++);
    json r = record(args);
    EXPECT_EQ(r["kind"], c.kind) << args.dump();
    EXPECT_EQ(r["task_slug"], c.slug) << args.dump();
  }
}

TEST_F(BenchmarkTools, LessonRolesAndAliases) {
  struct Case {
    json args;
    const char* role;   // in the proposal text
    const char* kind;   // of the proposal row
    const char* rule;
  };
  // The key that carries the lesson can decide its role: `anti_pattern_memory` wins over
  // `generalized_memory`, and its text is the one kept. Role names have aliases, `Warning` for
  // anti_pattern and `tactic` for semantic_operator. The role then decides the row's kind,
  // failure_pattern or command.
  const std::vector<Case> cases = {
      {json{{"anti_pattern_memory", "AP"}, {"generalized_memory", "GEN"}}, "anti_pattern", "failure_pattern", "AP"},
      {json{{"semantic_memory", "SEM"}, {"memory_role", "anti_pattern"}}, "anti_pattern", "failure_pattern", "SEM"},
      {json{{"generalization", "GZ"}, {"generalization_role", "Warning"}}, "anti_pattern", "failure_pattern", "GZ"},
      {json{{"operator_memory", "OP"}}, "semantic_operator", "command", "OP"},
      {json{{"generalized_memory", " G "}, {"memory_role", "tactic"}}, "semantic_operator", "command", "G"},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["task"] = "lesson task";
    json r = record(args);
    EXPECT_EQ(r["proposal_status"], "pending");
    const std::string text = r["proposal_text"].get<std::string>();
    // rfind with position 0 can match at the start only, so this tests for a prefix.
    EXPECT_EQ(text.rfind(std::string("[terminal-bench-memory] memory_role=") + c.role + " ", 0), 0u) << text;
    EXPECT_NE(text.find(std::string(". Rule: ") + c.rule + ". "), std::string::npos) << text;
    brain::Connection conn = brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadOnly);
    brain::Statement s = conn.prepare("SELECT kind, scope, text FROM memory_proposals WHERE proposal_id = ?1");
    // Looked up by the returned id, because the proposals of earlier cases are in the same table.
    s.bind(1, r["proposal_id"].get<std::string>());
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text(0), c.kind);
    EXPECT_EQ(s.text(1), "global_user");
    EXPECT_EQ(s.text(2), text);
  }
}

TEST_F(BenchmarkTools, LessonConfidenceAndRationale) {
  struct Case {
    json args;
    const char* stored_confidence;
    const char* rationale;
  };
  // The keys are tried in the order generalization_confidence, memory_confidence, confidence, and
  // the first usable number wins; with none the value is 0.7. The odd digits come from a float
  // widened to a double: 0.7 reads back as 0.699999988079071, while 0.25 is exact. 1.7 is clamped
  // to 1.0, yet 1e300 does not fit a float and yields the default instead of the upper limit. For
  // the rationale, `generalization_rationale` goes before `rationale`.
  const std::vector<Case> cases = {
      {json::object(), "0.699999988079071", "Candidate reusable benchmark lesson; keep pending for human review."},
      {json{{"generalization_confidence", 1.7}}, "1.0", "Candidate reusable benchmark lesson; keep pending for human review."},
      {json{{"generalization_confidence", "high"}, {"confidence", 0.4}, {"rationale", " r "}}, "0.400000005960464",
       "r"},
      {json{{"memory_confidence", "0.25"}, {"confidence", 0.9}}, "0.25", "Candidate reusable benchmark lesson; keep pending for human review."},
      {json{{"confidence", "nope"}, {"generalization_rationale", "g"}, {"rationale", "r"}}, "0.699999988079071", "g"},
      // A number that is not finite is no confidence: the next key, else the
      // default.
      {json{{"confidence", "nan"}}, "0.699999988079071", "Candidate reusable benchmark lesson; keep pending for human review."},
      {json{{"generalization_confidence", "inf"}, {"memory_confidence", "0.25"}}, "0.25",
       "Candidate reusable benchmark lesson; keep pending for human review."},
      {json{{"memory_confidence", "-Infinity"}, {"confidence", 0.4}}, "0.400000005960464",
       "Candidate reusable benchmark lesson; keep pending for human review."},
      {json{{"generalization_confidence", 1e300}}, "0.699999988079071",
       "Candidate reusable benchmark lesson; keep pending for human review."},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["task"] = "conf task";
    // A lesson is needed in every case, since without one there is no proposal row to read.
    args["generalized_memory"] = "lesson";
    json r = record(args);
    brain::Connection conn = brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadOnly);
    brain::Statement s =
        conn.prepare("SELECT CAST(proposed_confidence AS TEXT), rationale FROM memory_proposals WHERE proposal_id = ?1");
    s.bind(1, r["proposal_id"].get<std::string>());
    ASSERT_TRUE(s.step());
    // Compares only as many characters as the expected text has, so further digits in SQLite's
    // rendering do not matter.
    EXPECT_EQ(s.text(0).substr(0, std::string(c.stored_confidence).size()), c.stored_confidence) << args.dump();
    EXPECT_EQ(s.text(1), c.rationale) << args.dump();
  }
}

TEST_F(BenchmarkTools, ContextMissingTask) {
  // Unlike the record tool, which fails with an error, this one returns the problem as an ordinary
  // answer with ok=false and a usage hint.
  const json missing = json{{"error", "missing `task`"},
                            {"ok", false},
                            {"usage",
                             "Pass the Terminal-Bench instruction text, e.g. {\"task\":\"compile-compcert build "
                             "task\",\"dataset\":\"terminal-bench/terminal-bench-2\"}."}};
  // A blank string as `task` is not replaced by `query`, even when the query is usable. A `task`
  // that is not a string is passed over, but here no query is left to stand in for it.
  for (const json& args : {json::object(), json{{"task", "  "}, {"query", "use me"}}, json{{"query", " "}},
                           json{{"task", 3}}}) {
    EXPECT_EQ(call("morvane_benchmark_context", args), missing) << args.dump();
  }
}

TEST_F(BenchmarkTools, ContextArgumentsAndShape) {
  // `task` is a number, so the trimmed `query` serves as the task. The blank dataset and the empty
  // `task_slug` count as not given, so the default dataset and `slug` are used. The slug is
  // lower-cased here, unlike in the record tool's answer.
  json r = call("morvane_benchmark_context", json{{"task", 3},
                                                   {"query", "  build-pov-ray please "},
                                                   {"dataset", " "},
                                                   {"task_slug", ""},
                                                   {"slug", " Path-Tracing "},
                                                   {"warm_policy", "COLD-BRAIN"},
                                                   {"budget_tokens", 100000},
                                                   {"max_capsules", 0},
                                                   {"require_benchmark_memory", "yes"},
                                                   {"include_ambient", true}});
  EXPECT_EQ(r["task"], "build-pov-ray please");
  EXPECT_EQ(r["dataset"], "terminal-bench/terminal-bench-2");
  EXPECT_EQ(r["task_slug"], "path-tracing");  // the hint wins over the task text
  EXPECT_EQ(r["warm_policy"], "cold_brain");
  // The 100000 asked for is cut to the upper limit of 30000.
  EXPECT_EQ(r["budget_tokens"], 30000);
  EXPECT_EQ(r["stage"], "localization");
  // Null although the call asks for hints: the fixture's environment setting overrides the
  // argument.
  EXPECT_EQ(r["ambient"], nullptr);
  // The string "yes" counts as true for `require_benchmark_memory`. Nothing was recorded in this
  // brain, so the requirement fails and turns `ok` false, but the rest of the answer is still
  // filled in.
  EXPECT_EQ(r["required_ok"], false);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "required exact-slug or generalized benchmark memory was not retrieved");
  EXPECT_EQ(r["query"].get<std::string>().rfind(
                "terminal-bench benchmark dataset:terminal-bench/terminal-bench-2 warm-policy:cold_brain "
                "terminal-bench:path-tracing ",
                0),
            0u);
  EXPECT_EQ(r["capsule_count"], 0);
  EXPECT_EQ(r["excluded_count"], r["excluded"].size());
  EXPECT_TRUE(r["usage"].contains("after_attempt"));
  EXPECT_NE(r["playbook_markdown"].get<std::string>().find("No capsules were retrieved."), std::string::npos);

  // The defaults: an unknown policy falls back to full_warm, the budget is 2500, and a task text
  // with no recognizable slug leaves it null. With no memory required, finding none is no error.
  json plain = call("morvane_benchmark_context", json{{"task", "fix lukewarm thing"}, {"warm_policy", "lukewarm"}});
  EXPECT_EQ(plain["warm_policy"], "full_warm");
  EXPECT_EQ(plain["ok"], true);
  EXPECT_EQ(plain["error"], nullptr);
  EXPECT_EQ(plain["task_slug"], nullptr);
  EXPECT_EQ(plain["budget_tokens"], 2500);
}

TEST_F(BenchmarkTools, ContextFindsRecordedMemoriesExceptUnderColdBrain) {
  record(json{{"task", "dna-assembly attempt"},
              {"passed", true},
              {"summary", "assembled the dna reads with overlap graph"},
              {"anti_pattern_memory", "Never assemble dna reads without checking overlap graph orientation"}});
  // The lesson is only proposed; retrieval sees the episodic memory.
  json warm = call("morvane_benchmark_context",
                   json{{"task", "dna-assembly: assemble the dna reads"}, {"require_benchmark_memory", true}});
  // Here the slug comes from the task text, from the part before the colon.
  EXPECT_EQ(warm["task_slug"], "dna-assembly");
  EXPECT_GE(warm["memory_capsule_count"].get<int>(), 1) << warm.dump(2);
  // The only memory in the brain is a benchmark outcome, so both counts must be equal.
  EXPECT_EQ(warm["benchmark_memory_count"], warm["memory_capsule_count"]);
  EXPECT_GE(warm["episodic_memory_count"].get<int>(), 1);
  EXPECT_EQ(warm["ok"], true);

  // The same task and requirement as above, so the policy alone makes the difference.
  json cold = call("morvane_benchmark_context", json{{"task", "dna-assembly: assemble the dna reads"},
                                                     {"warm_policy", "cold"},
                                                     {"require_benchmark_memory", true}});
  EXPECT_EQ(cold["memory_capsule_count"], 0);
  // The cold policy bars memories only; capsules of other kinds may still come back.
  for (const json& c : cold["capsules"]) EXPECT_NE(c["kind"], "memory");
  EXPECT_EQ(cold["ok"], false);
}

TEST_F(BenchmarkTools, ContextWithoutBrainIsAnsweredInBand) {
  TempDir elsewhere;
  // Calls the router directly because the directory must be one where no brain was set up, not the
  // fixture's root.
  json r = call_tool("morvane_benchmark_context", json{{"task", "x"}}, elsewhere.path(), SkillConfig{});
  EXPECT_EQ(r["initialized"], false);
  EXPECT_TRUE(r.contains("setup_hints"));
}

}  // namespace
}  // namespace morvane::mcp
