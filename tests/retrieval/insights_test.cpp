/*
 * Builds small project databases in a temporary directory and checks the report that
 * compute_insights derives from them. A test seeds rows through the fixture's helpers, which write
 * over the fixture's own connection, then calls insights(), which gets only the project root and
 * computes a new report. Rows therefore have to be written before the call that is meant to count
 * them. The cases cover empty data, the time window, the rates and their divisors, ranking and its
 * limits, and input that must make the computation throw.
 */
#include "retrieval/insights.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "brain/project.h"
#include "brain/sqlite.h"
#include "core/ids.h"
#include "core/paths.h"
#include "embed/engine_factory.h"
#include "support/event_rows.h"
#include "support/temp_dir.h"

namespace morvane::retrieval {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Seed values for one memories row, with defaults describing a live, never used project fact.
// Tests fill it with designated initializers, which C++ requires in declaration order, so
// reordering fields breaks those tests at compile time.
struct Mem {
  std::string id;
  std::int64_t use_count = 0;
  double score = 0.0;
  std::string created_at = "2026-01-01T00:00:00Z";
  std::string provenance = R"({"source":"accepted"})";
  bool invalidated = false;
  bool superseded = false;
  std::string scope = "project";
  std::string kind = "fact";
  std::string text = "a memory";
};

class Insights : public ::testing::Test {
 protected:
  // The project has to be initialised before the connection opens, because the database path lies
  // inside the .morvane directory under the new root.
  void SetUp() override {
    core::pin_discover_to_root();
    embed::set_engine_factory(embed::EngineFactory{});
    brain::init_project_at_root(root(), false);
    conn_.emplace(brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadWrite));
  }
  const fs::path& root() const { return dir_.path(); }
  brain::Connection& db() { return *conn_; }

  void event(const std::string& run_id, const std::string& kind, const std::string& ts, const std::string& payload) {
    morvane::testing::put_event(db(), run_id, kind, ts, payload);
  }
  void run(const std::string& run_id, const std::string& started_at) {
    db().prepare("INSERT INTO runs (run_id, project_id, task, started_at) VALUES (?1, 'p', 't', ?2)")
        .bind(1, run_id)
        .bind(2, started_at)
        .run();
  }
  // Inserts the row directly, so any combination of score, use count and flags can be stored.
  void memory(const Mem& m) {
    // Parameter ?4 appears twice, so text and normalized_text receive the same string and one bind
    // covers both columns.
    brain::Statement s = db().prepare(
        "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json, "
        "created_at, use_count, usefulness_score, invalidated_at, superseded_by) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 0.5, ?5, ?6, ?7, ?8, ?9, ?10)");
    s.bind(1, m.id).bind(2, m.scope).bind(3, m.kind).bind(4, m.text).bind(5, m.provenance).bind(6, m.created_at);
    s.bind(7, m.use_count).bind(8, m.score);
    // Only NULL versus non-NULL separates live from invalidated rows here; the timestamp is the
    // same for every invalidated memory.
    if (m.invalidated)
      s.bind(9, "2026-02-01T00:00:00Z");
    else
      s.bind_null(9);
    if (m.superseded)
      s.bind(10, "OTHER");
    else
      s.bind_null(10);
    s.run();
  }
  void proposal(const std::string& id, const std::string& status) {
    db().prepare(
            "INSERT INTO memory_proposals (proposal_id, run_id, scope, kind, text, rationale, proposed_confidence, "
            "source_event_ids_json, status) VALUES (?1, 'R', 'project', 'fact', 't', 'r', 0.5, '[]', ?2)")
        .bind(1, id)
        .bind(2, status)
        .run();
  }
  void citation(const std::string& run_id, const std::string& memory_id) {
    db().prepare(
            "INSERT INTO memory_citations (run_id, memory_id, turn, cited_at) VALUES (?1, ?2, 0, "
            "'2026-01-01T00:00:00Z')")
        .bind(1, run_id)
        .bind(2, memory_id)
        .run();
  }
  // Default options leave the window and the list limits to compute_insights.
  InsightsReport insights(InsightsOptions options = {}) { return compute_insights(root(), options); }

  // Declaration order matters. The environment overrides read home_.path() in their initialisers,
  // so home_ must come first. Destruction runs in reverse, so conn_ closes the database before
  // dir_ goes away.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv user_dir_env_{"MORVANE_USER_BRAIN_DIR", (home_.path() / "user").c_str()};
  ScopedEnv user_brain_{"MORVANE_USER_BRAIN", "0"};
  ScopedEnv embedder_{"MORVANE_BRAIN_EMBEDDER", "none"};
  TempDir dir_;
  // Optional because the database does not exist until SetUp has initialised the project; db() may
  // be used only after that.
  std::optional<brain::Connection> conn_;
};

// With no data, counts are 0 but rates and averages are null, so a reader can tell "nothing to
// divide by" from a real zero.
TEST_F(Insights, EmptyBrain) {
  EXPECT_EQ(insights().to_json_value(), json::parse(R"({
    "citation": {"citation_rate": null, "cited_total": 0, "retrieved_total": 0, "runs_considered": 0},
    "corpus": {"active": 0, "by_kind": [], "by_scope": [], "invalidated": 0, "open_conflicts": 0,
               "pending_proposals": 0, "prune_candidates": [], "top_useful": []},
    "harvest": {"by_source": [], "created_in_window": 0, "yield_per_run": null},
    "proposals": {"acceptance_rate": null, "accepted": 0, "pending": 0, "rejected": 0},
    "retrieval": {"avg_top_score": null, "hit_rate": null, "served": 0, "with_hit": 0},
    "token_economy": {"avg_capsules": null, "avg_injected_tokens": null, "overhead_ratio": null, "skip_rate": null},
    "usefulness": {"avg_ratio": null, "sum_usefulness": 0.0, "window_failed_nongate": 0, "window_finished": 0,
                   "window_net": 0}})"));
  // The JSON library treats 0 and 0.0 as equal, so the comparison above would also accept an
  // integer. This check pins the floating-point type.
  EXPECT_TRUE(insights().to_json_value().at("usefulness").at("sum_usefulness").is_number_float());
}

// Runs start at 10:00 on three successive days and finish at 11:00. M1 is created on the first day
// and M2 on the third, so each possible window start gives its own pair of counts.
TEST_F(Insights, Window) {
  run("R1", "2026-01-01T10:00:00Z");
  run("R2", "2026-01-02T10:00:00Z");
  run("R3", "2026-01-03T10:00:00Z");
  event("R1", "run.finished", "2026-01-01T11:00:00Z", "{}");
  event("R2", "run.finished", "2026-01-02T11:00:00Z", "{}");
  event("R3", "run.finished", "2026-01-03T11:00:00Z", "{}");
  memory(Mem{.id = "M1", .created_at = "2026-01-01T12:00:00Z"});
  memory(Mem{.id = "M2", .created_at = "2026-01-03T12:00:00Z", .provenance = "{}"});

  struct Case {
    const char* name;
    InsightsOptions options;
    std::uint64_t finished;
    std::uint64_t created;
    double yield;
  };
  // Options are since, number of runs, and list limit. With two runs the window opens at R2's
  // start, 2026-01-02T10:00: R2 and R3 finished, only M2 was created, and the yield is 1 / 2 =
  // 0.5. When since is given, the run count of 1 has no effect.
  const Case cases[] = {
      {"fewer runs than asked: all time", {std::nullopt, 50, 0}, 3, 2, 2.0 / 3.0},
      {"0 means 50", {std::nullopt, 0, 0}, 3, 2, 2.0 / 3.0},
      {"exactly as many runs", {std::nullopt, 3, 0}, 3, 2, 2.0 / 3.0},
      {"latest run only", {std::nullopt, 1, 0}, 1, 1, 1.0},
      {"two latest runs", {std::nullopt, 2, 0}, 2, 1, 0.5},
      {"date-only since admits the whole day", {std::string("2026-01-02"), 1, 0}, 2, 1, 0.5},
      {"since overrides the run window", {std::string("2026-01-01T00:00:00Z"), 1, 0}, 3, 2, 2.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InsightsReport r = insights(c.options);
    EXPECT_EQ(r.usefulness.window_finished, c.finished);
    EXPECT_EQ(r.harvest.created_in_window, c.created);
    // Stops the test before the dereference below, which would be undefined on an empty optional.
    ASSERT_TRUE(r.harvest.yield_per_run.has_value());
    EXPECT_DOUBLE_EQ(*r.harvest.yield_per_run, c.yield);
  }
  // The latest-run window counts only M2, whose provenance has no source.
  EXPECT_EQ(insights({std::nullopt, 1, 0}).harvest.by_source, (std::vector<NamedCount>{{"unknown", 1}}));
}

// Averages and rates use different divisors. The top score averages only answers with capsules,
// (0.5 + 0.75) / 2 = 0.625, leaving out the 0.9 that came with none. Injected tokens average over
// all three events, negative and fractional values included. The capsule average is 3 / 1, since
// neither the text "4" nor the missing count enters the sum or the divisor.
TEST_F(Insights, RetrievalAndTokenEconomy) {
  const char* ts = "2026-01-01T00:00:00Z";
  event("R", "context.served", ts, R"({"skipped":true,"capsule_count":3,"top_score":0.5})");
  event("R", "context.served", ts, R"({"capsule_count":2,"top_score":0.75})");
  event("R", "context.served", ts, R"({"skipped":"true"})");
  event("R", "context.served", ts, R"({"capsule_count":0,"top_score":0.9})");
  event("R", "context.injected", ts, R"({"used_tokens":1000,"capsule_count":3})");
  event("R", "context.injected", ts, R"({"used_tokens":500.5,"capsule_count":"4"})");
  event("R", "context.injected", ts, R"({"used_tokens":-100})");
  InsightsReport r = insights();
  EXPECT_EQ(r.retrieval.served, 4u);
  EXPECT_EQ(r.retrieval.with_hit, 1u) << "skipped answers are no hits";
  EXPECT_EQ(r.retrieval.hit_rate, 0.25);
  EXPECT_EQ(r.retrieval.avg_top_score, 0.625) << "skipped answers with capsules are averaged";
  EXPECT_EQ(r.token_economy.skip_rate, 0.5);
  EXPECT_EQ(r.token_economy.avg_injected_tokens, 1400.5 / 3.0);
  EXPECT_EQ(r.token_economy.avg_capsules, 3.0);
  EXPECT_EQ(r.token_economy.overhead_ratio, std::nullopt);
}

// Considered runs are those with an injection, R1 and R2. B is injected in both but counts once,
// and the empty string and the number 5 are ignored, leaving A and B. Citations of A, X and Y
// count even though X and Y were never injected, so the rate is 3 / 2 and may exceed 1.
TEST_F(Insights, Citations) {
  event("R1", "context.injected", "2026-01-01T00:00:00Z", R"({"memory_ids":["A","B","",5]})");
  event("R2", "context.injected", "2026-01-01T00:00:00Z", R"({"memory_ids":["B"]})");
  event("R3", "run.finished", "2026-01-01T00:00:00Z", "{}");
  citation("R1", "A");
  citation("R2", "X");
  citation("R2", "Y");
  citation("R3", "Z");  // not a considered run
  InsightsReport r = insights();
  EXPECT_EQ(r.citation.runs_considered, 2u);
  EXPECT_EQ(r.citation.retrieved_total, 2u);
  EXPECT_EQ(r.citation.cited_total, 3u);
  EXPECT_EQ(r.citation.citation_rate, 1.5);
}

// The window opens at R1's start on January 5, yet the broken payload from January 1 still makes
// the whole computation throw instead of being skipped.
TEST_F(Insights, UnparsableInjectedPayloadFailsEvenBeforeTheWindow) {
  run("R1", "2026-01-05T00:00:00Z");
  event("R1", "context.injected", "2026-01-01T00:00:00Z", "{broken");
  event("R1", "context.injected", "2026-01-06T00:00:00Z", R"({"memory_ids":["A"]})");
  EXPECT_THROW(insights({std::nullopt, 1, 0}), morvane::Error);
}

// Status matching is case-sensitive, so "Accepted" lands in no bucket. Pending proposals stay out
// of the rate: 2 / (2 + 1). A failure in category "Gate" is left out while one without a category
// counts, giving a net of 0 finished minus 2 failed.
TEST_F(Insights, ProposalsAndOutcomes) {
  proposal("P1", "accepted");
  proposal("P2", "accepted");
  proposal("P3", "rejected");
  proposal("P4", "pending");
  proposal("P5", "Accepted");
  event("R", "run.failed", "2026-01-01T00:00:00Z", R"({"category":"Gate"})");
  event("R", "run.failed", "2026-01-01T00:00:00Z", R"({"category":"Test"})");
  event("R", "run.failed", "2026-01-01T00:00:00Z", "{}");
  InsightsReport r = insights();
  EXPECT_EQ(r.proposals.accepted, 2u);
  EXPECT_EQ(r.proposals.rejected, 1u);
  EXPECT_EQ(r.proposals.pending, 1u);
  EXPECT_EQ(r.proposals.acceptance_rate, 2.0 / 3.0);
  EXPECT_EQ(r.corpus.pending_proposals, 1u);
  EXPECT_EQ(r.usefulness.window_finished, 0u);
  EXPECT_EQ(r.usefulness.window_failed_nongate, 2u);
  EXPECT_EQ(r.usefulness.window_net, -2);
}

// Ranking goes by score divided by uses. Pruning needs a ratio of at most -0.2 and enough uses:
// FEW has a ratio of -2.5 but only two uses. WORST at -1.0 comes before LIMIT at -0.2. Both TIE
// rows have ratio 1.0, and the one with more uses ranks first.
TEST_F(Insights, RankedMemories) {
  const Mem mems[] = {
      {.id = "LIMIT", .use_count = 5, .score = -1.0},       // ratio -0.2 exactly: a candidate
      {.id = "FEW", .use_count = 2, .score = -5.0},         // too few uses
      {.id = "JUST_ABOVE", .use_count = 3, .score = -0.6},  // -0.6/3 is just above -0.2 in doubles
      {.id = "WORST", .use_count = 4, .score = -4.0},
      {.id = "GONE", .use_count = 9, .score = -9.0, .invalidated = true},
      {.id = "REPLACED", .use_count = 9, .score = -9.0, .superseded = true},
      {.id = "TIE_LOW", .use_count = 2, .score = 2.0},
      {.id = "TIE_HIGH", .use_count = 4, .score = 4.0},
      {.id = "UNUSED", .use_count = 0, .score = 0.0},
  };
  for (const Mem& m : mems) memory(m);
  InsightsReport r = insights();
  std::vector<std::string> prune;
  for (const MemoryRef& m : r.corpus.prune_candidates) prune.push_back(m.memory_id);
  EXPECT_EQ(prune, (std::vector<std::string>{"WORST", "LIMIT"}));
  // Guards the two index accesses that follow.
  ASSERT_GE(r.corpus.top_useful.size(), 2u);
  EXPECT_EQ(r.corpus.top_useful[0].memory_id, "TIE_HIGH");
  EXPECT_EQ(r.corpus.top_useful[1].memory_id, "TIE_LOW");
  EXPECT_EQ(r.corpus.top_useful.size(), 6u) << "every active, unsuperseded memory with a use";
  // Superseded and unused memories are still active here, so only GONE is missing from the nine;
  // top_useful also drops REPLACED and UNUSED.
  EXPECT_EQ(r.corpus.active, 8u);
  EXPECT_EQ(r.corpus.invalidated, 1u);
  EXPECT_DOUBLE_EQ(r.usefulness.sum_usefulness, -13.6) << "superseded memories count, invalidated ones do not";
}

// A limit of 0 means ten entries, so two of the twelve memories fall off. The preview is trimmed
// before it is cut: 125 characters become 121, then 120 plus an ellipsis.
TEST_F(Insights, TopLimitsAndPreviews) {
  for (int i = 0; i < 12; ++i) {
    memory(Mem{.id = "M" + std::to_string(i),
               .use_count = 1,
               .score = static_cast<double>(i),
               .text = "  " + std::string(121, 'x') + "  "});
  }
  InsightsReport r = insights({std::nullopt, 0, 0});
  ASSERT_EQ(r.corpus.top_useful.size(), 10u);
  EXPECT_EQ(r.corpus.top_useful[0], (MemoryRef{"M11", std::string(120, 'x') + "\u2026", 11.0, 1}));
  EXPECT_EQ(insights({std::nullopt, 0, 3}).corpus.top_useful.size(), 3u);
}

// Scope and kind counts cover live memories only, while the harvest also counts the invalidated C.
// Its null source is reported as "unknown". No run has finished, so the yield has no divisor and
// stays empty.
TEST_F(Insights, CorpusCountsAndSources) {
  memory(Mem{.id = "A", .provenance = R"({"source":"accepted"})", .scope = "repo", .kind = "command"});
  memory(Mem{.id = "B", .provenance = R"({"source":"accepted"})", .scope = "repo"});
  memory(Mem{.id = "C", .provenance = R"({"source":null})", .invalidated = true});
  // Only c1 is open, because its resolved_at is NULL; any value there, even 'y', closes a
  // conflict.
  db().exec(
      "INSERT INTO memory_conflicts (conflict_id, new_memory_id, existing_memory_id, scope, kind, similarity, "
      "detected_at, resolved_at) VALUES ('c1', 'A', 'B', 'repo', 'fact', 0.9, 'x', NULL), "
      "('c2', 'B', 'C', 'repo', 'fact', 0.9, 'x', 'y')");
  InsightsReport r = insights();
  EXPECT_EQ(r.corpus.by_scope, (std::vector<NamedCount>{{"repo", 2}}));
  EXPECT_EQ(r.corpus.by_kind.size(), 2u);
  EXPECT_EQ(r.harvest.by_source, (std::vector<NamedCount>{{"accepted", 2}, {"unknown", 1}}));
  EXPECT_EQ(r.harvest.created_in_window, 3u) << "invalidated memories are counted";
  EXPECT_EQ(r.harvest.yield_per_run, std::nullopt);
  EXPECT_EQ(r.corpus.open_conflicts, 1u);
  EXPECT_EQ(r.to_json_value().at("harvest").at("by_source"), json::parse(R"([["accepted",2],["unknown",1]])"));

  // Added last because this row makes later reports for the project throw: a null source is
  // tolerated, a numeric one is not.
  memory(Mem{.id = "D", .provenance = R"({"source":7})"});
  EXPECT_THROW(insights(), brain::SqliteError) << "a source name must be text";
}

// The database file is still in place and open in the fixture, so the missing project.toml alone
// causes the error.
TEST_F(Insights, UnopenableProject) {
  fs::remove(root() / ".morvane" / "project.toml");
  EXPECT_THROW(insights(), morvane::Error);
}

}  // namespace
}  // namespace morvane::retrieval
