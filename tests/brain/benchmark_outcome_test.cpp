#include "brain/benchmark_outcome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brain/memory_test_support.h"
#include "core/util/error.h"

namespace morvane::brain {
namespace {

using core::MemoryKind;
using retrieval::BenchmarkMemoryProposal;
using retrieval::BenchmarkMemoryRole;
using retrieval::BenchmarkOutcome;
using testing::count;
using testing::MemoryBrainTest;
using testing::text_of;

class BenchmarkOutcomeTest : public MemoryBrainTest {
 protected:
  static BenchmarkOutcome outcome(const std::string& task) {
    BenchmarkOutcome o;
    o.task = task;
    o.dataset = "terminal-bench/terminal-bench-2";
    o.mode = "codex";
    o.summary = "benchmark outcome recorded";
    return o;
  }
  static BenchmarkMemoryProposal lesson(BenchmarkMemoryRole role, float confidence = 0.8f) {
    BenchmarkMemoryProposal p;
    p.rule = "Pin the compiler version first";
    p.memory_role = role;
    p.confidence = confidence;
    p.review_rationale = "  seen in two runs  ";
    return p;
  }
};

TEST_F(BenchmarkOutcomeTest, KindFollowsErrorThenPassed) {
  struct Case {
    std::optional<std::string> error;
    std::optional<bool> passed;
    MemoryKind want;
  };
  const std::vector<Case> cases = {
      {"segfault", true, MemoryKind::FailurePattern},
      {" \t\n", true, MemoryKind::Command},
      {std::nullopt, false, MemoryKind::FailurePattern},
      {std::nullopt, std::nullopt, MemoryKind::Fact},
  };
  for (const Case& c : cases) {
    BenchmarkOutcome o = outcome("x");
    o.error = c.error;
    o.passed = c.passed;
    EXPECT_EQ(benchmark_outcome_kind(o), c.want);
  }
}

TEST_F(BenchmarkOutcomeTest, ProjectBrainMemoryAndNoProposalWithoutLesson) {
  morvane::testing::ScopedEnv off("MORVANE_USER_BRAIN", "0");
  BenchmarkOutcome o = outcome("fix path-tracing render");
  o.passed = true;
  RecordedBenchmarkOutcome r = record_benchmark_outcome(root_, o);
  EXPECT_EQ(r.task_slug, "path-tracing");
  EXPECT_EQ(r.kind, MemoryKind::Command);
  EXPECT_EQ(r.text, retrieval::outcome_memory_text(o));
  EXPECT_FALSE(r.proposal_id);
  EXPECT_FALSE(r.proposal_text);
  Connection db = project_db();
  EXPECT_EQ(text_of(db, "SELECT scope || '|' || kind || '|' || text FROM memories WHERE memory_id = '" +
                            r.memory_id + "'"),
            "global_user|command|" + r.text);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_proposals"), 0);

  // The same attempt again is the same memory.
  EXPECT_EQ(record_benchmark_outcome(root_, o).memory_id, r.memory_id);
}

TEST_F(BenchmarkOutcomeTest, AttemptsAtDifferentSlugLessTasksAreEachStored) {
  morvane::testing::ScopedEnv off("MORVANE_USER_BRAIN", "0");
  // No slug can be found in any of these tasks; the last two differ only
  // after their first 200 characters.
  const std::string long_head(300, 'w');
  const std::vector<std::string> tasks = {"make the tests pass", "speed up the parser", long_head + " one",
                                          long_head + " two"};
  std::vector<std::string> ids;
  for (const std::string& task : tasks) {
    const RecordedBenchmarkOutcome r = record_benchmark_outcome(root_, outcome(task));
    EXPECT_FALSE(r.task_slug) << task;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), r.memory_id), 0) << task;
    ids.push_back(r.memory_id);
    // The same attempt again is still the same memory.
    EXPECT_EQ(record_benchmark_outcome(root_, outcome(task)).memory_id, r.memory_id) << task;
  }
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memories WHERE text LIKE '[terminal-bench:unknown]%'"),
            static_cast<std::int64_t>(tasks.size()));
}

TEST_F(BenchmarkOutcomeTest, EpisodicLessonMakesNoProposal) {
  BenchmarkOutcome o = outcome("task without slug");
  o.proposal = lesson(BenchmarkMemoryRole::Episodic);
  RecordedBenchmarkOutcome r = record_benchmark_outcome(root_, o);
  EXPECT_FALSE(r.task_slug);
  EXPECT_FALSE(r.proposal_id);
  EXPECT_FALSE(r.proposal_text);
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_proposals"), 0);
}

TEST_F(BenchmarkOutcomeTest, ProposalPayloadAndRun) {
  BenchmarkOutcome o = outcome("compile-compcert");
  o.task_slug = "explicit-slug";
  o.error = "ld failed";
  o.proposal = lesson(BenchmarkMemoryRole::AntiPattern, 0.8f);
  RecordedBenchmarkOutcome r = record_benchmark_outcome(root_, o);
  EXPECT_EQ(r.task_slug, "explicit-slug");
  EXPECT_EQ(r.kind, MemoryKind::FailurePattern);
  ASSERT_TRUE(r.proposal_id);
  EXPECT_EQ(r.proposal_text, retrieval::proposal_memory_text(o, *o.proposal));

  // With the per-user brain on, the attempt lives there; the proposal is in
  // the project brain with the user-wide scope.
  Connection user = user_brain_db();
  EXPECT_EQ(count(user, "SELECT COUNT(*) FROM memories WHERE memory_id = '" + r.memory_id + "'"), 1);
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(text_of(db, "SELECT payload_json FROM events WHERE kind = 'memory.proposed'"),
            util::json_compact(util::Json{{"kind", "failure_pattern"},
                                          {"proposal_id", *r.proposal_id},
                                          {"proposed_confidence", 0.800000011920929},
                                          {"rationale", "seen in two runs"},
                                          {"scope", "global_user"},
                                          {"source_event_ids", util::Json::array()},
                                          {"text", *r.proposal_text}}));
  EXPECT_EQ(text_of(db, "SELECT status || '|' || scope || '|' || kind FROM memory_proposals"),
            "pending|global_user|failure_pattern");
  EXPECT_EQ(text_of(db, "SELECT task FROM runs"), "benchmark memory proposal");
  const std::string run = text_of(db, "SELECT run_id FROM memory_proposals");
  EXPECT_EQ(text_of(db, "SELECT group_concat(kind, ',') FROM (SELECT kind FROM events WHERE run_id = '" + run +
                            "' ORDER BY rowid)"),
            "run.started,memory.proposed,run.finished");

  // Again: the same memory, a new proposal.
  RecordedBenchmarkOutcome again = record_benchmark_outcome(root_, o);
  EXPECT_EQ(again.memory_id, r.memory_id);
  EXPECT_NE(again.proposal_id, r.proposal_id);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_proposals"), 2);
}

TEST_F(BenchmarkOutcomeTest, ConfidenceClampRationaleDefaultAndKind) {
  struct Case {
    float confidence;
    std::string rationale;
    BenchmarkMemoryRole role;
    const char* stored_confidence;
    const char* stored_rationale;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {1.7f, "", BenchmarkMemoryRole::SemanticOperator, "1.0", "generalized from benchmark outcome", "command"},
      {-0.2f, " \n ", BenchmarkMemoryRole::AntiPattern, "0.0", "generalized from benchmark outcome",
       "failure_pattern"},
      {0.5f, " why ", BenchmarkMemoryRole::SemanticOperator, "0.5", "why", "command"},
  };
  int n = 0;
  for (const Case& c : cases) {
    BenchmarkOutcome o = outcome("case " + std::to_string(n++));
    o.proposal = lesson(c.role, c.confidence);
    o.proposal->review_rationale = c.rationale;
    RecordedBenchmarkOutcome r = record_benchmark_outcome(root_, o);
    Connection db = project_db();
    EXPECT_EQ(text_of(db, "SELECT proposed_confidence || '|' || rationale || '|' || kind FROM memory_proposals "
                          "WHERE proposal_id = '" + *r.proposal_id + "'"),
              std::string(c.stored_confidence) + "|" + c.stored_rationale + "|" + c.kind);
  }
}

TEST_F(BenchmarkOutcomeTest, SecretsInTheLessonAreRedactedAndReported) {
  BenchmarkOutcome o = outcome("leaky task");
  o.proposal = lesson(BenchmarkMemoryRole::SemanticOperator);
  o.proposal->rule = "export AKIAIOSFODNN7EXAMPLE before the build";
  o.proposal->review_rationale = "token ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  RecordedBenchmarkOutcome r;
  const std::string err = testing::capture_stderr([&] { r = record_benchmark_outcome(root_, o); });
  // One line, for the lesson text (which quotes the rationale too); the
  // rationale itself is redacted silently.
  EXPECT_NE(err.find("morvane-brain (benchmark proposal): redacted 2 secrets: aws_access_key, "), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  ASSERT_TRUE(r.proposal_text);
  EXPECT_NE(r.proposal_text->find("[REDACTED:aws_access_key]"), std::string::npos);
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE payload_json LIKE '%AKIA%' OR payload_json LIKE '%ghp_%'"),
            0);
}

TEST_F(BenchmarkOutcomeTest, ProposalFailureKeepsTheMemoryAndReportsTheError) {
  // No project here: the attempt still lands in the per-user brain, then the
  // proposal step cannot open a project brain.
  std::filesystem::path bare = dir_.path() / "bare";
  std::filesystem::create_directories(bare);
  BenchmarkOutcome o = outcome("orphan attempt");
  o.proposal = lesson(BenchmarkMemoryRole::SemanticOperator);
  EXPECT_THROW(record_benchmark_outcome(bare, o), morvane::Error);
  Connection user = user_brain_db();
  EXPECT_EQ(count(user, "SELECT COUNT(*) FROM memories WHERE text LIKE '%orphan attempt%' OR text LIKE "
                        "'[terminal-bench:unknown]%'"),
            1);
}

}  // namespace
}  // namespace morvane::brain
