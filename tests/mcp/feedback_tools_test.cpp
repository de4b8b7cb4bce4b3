/*
 * Checks the cite, blame and insights tools by the JSON they answer and, for cite, by the rows
 * left in the database. Tests plant events, runs and memories with SQL or put_event before they
 * call a tool. Failures take two routes: cite and insights answer them in band, while blame
 * throws. The wording of the insights sentence is tested apart, on reports filled in by hand
 * without a database.
 */
#include "mcp/tools/feedback_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brain/project.h"
#include "brain/sqlite.h"
#include "core/paths.h"
#include "embed/engine_factory.h"
#include "mcp/args.h"
#include "mcp/call_tool.h"
#include "retrieval/insights.h"
#include "mcp/tool_test_support.h"
#include "support/event_rows.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

class FeedbackTools : public ToolTest {
 protected:
  brain::Connection db() {
    // Opens a new connection on each call, so a test reads what the tool has committed.
    return brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadWrite);
  }
  std::string scalar(const std::string& sql) {
    brain::Connection conn = db();
    brain::Statement s = conn.prepare(sql);
    // Separate markers tell a missing row from a null value, and both from an empty string.
    if (!s.step()) return "<no row>";
    if (s.is_null(0)) return "<null>";
    return s.text(0);
  }
  void put_event(const std::string& run_id, const std::string& kind, const std::string& ts,
                 const std::string& payload_json) {
    brain::Connection conn = db();
    morvane::testing::put_event(conn, run_id, kind, ts, payload_json);
  }

  // home_ belongs to the base class, so it exists before this member takes its path.
  ScopedEnv user_dir_env_{"MORVANE_USER_BRAIN_DIR", (home_.path() / "user").c_str()};
};

TEST_F(FeedbackTools, CiteArguments) {
  struct Case {
    json args;
    json answer;
    const char* rationale;  // stored rationale, "<null>" for none, nullptr when nothing is stored
  };
  const std::string usage =
      "Citation recorded. This closes the ground-truth loop and trains Morvane's self-tuning objective.";
  const json bad = {{"error", "memory_id is required and must be non-empty"}, {"ok", false}};
  // The id is trimmed but the note is stored as given, blanks included. An empty note stays an
  // empty string, while a note of the wrong type is stored as null and the citation still counts.
  // Blank, missing and non-string ids, and arguments that aren't an object, get one and the same
  // answer.
  const Case cases[] = {
      {json{{"memory_id", "  M1 \t"}, {"note", " kept  "}},
       json{{"memory_id", "M1"}, {"ok", true}, {"recorded", "memory.cited"}, {"usage", usage}}, " kept  "},
      {json{{"memory_id", "M2"}, {"note", ""}},
       json{{"memory_id", "M2"}, {"ok", true}, {"recorded", "memory.cited"}, {"usage", usage}}, ""},
      {json{{"memory_id", "M3"}, {"note", 5}},
       json{{"memory_id", "M3"}, {"ok", true}, {"recorded", "memory.cited"}, {"usage", usage}}, "<null>"},
      {json::object(), bad, nullptr},
      {json{{"memory_id", "   "}}, bad, nullptr},
      {json{{"memory_id", 12}}, bad, nullptr},
      {json("M1"), bad, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("morvane_brain_cite", c.args), c.answer);
    if (c.rationale != nullptr) {
      const std::string id = c.answer.at("memory_id");
      EXPECT_EQ(scalar("SELECT COALESCE(rationale, '<null>') FROM memory_citations WHERE memory_id = '" + id + "'"),
                c.rationale);
    }
  }
  // Three of the seven cases are valid. Joining an empty string makes the count text, which scalar
  // reads.
  EXPECT_EQ(scalar("SELECT COUNT(*) || '' FROM memory_citations"), "3");
}

TEST_F(FeedbackTools, CiteBrainFailureIsAnsweredInBand) {
  // The directory has to go first, since a symlink can't be created under a name in use. The tool
  // then refuses the linked state directory and says so in its JSON.
  fs::remove_all(root() / ".morvane");
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", root() / ".morvane");
  json answer = call("morvane_brain_cite", json{{"memory_id", "M1"}});
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(answer.size(), 2u) << "no usage on failure";
  EXPECT_EQ(answer.at("error").get<std::string>().rfind("refusing to use symlinked Morvane state dir", 0), 0u)
      << answer;
}

TEST_F(FeedbackTools, BlameAnswer) {
  const std::string run = "01JRUNAAAAAAAAAAAAAAAAAAAA";
  // S1 is planted in the event alone and never added as a memory, so the report has no kind, scope
  // or text for it. Nothing cited it, which puts it among the silent passengers.
  put_event(run, "context.injected", "2026-01-01T00:00:00Z", R"({"memory_ids":["S1"]})");
  // The failed event supplies both the outcome and the category of the report.
  put_event(run, "run.failed", "2026-01-01T00:00:05Z", R"({"category":"Gate"})");

  json answer = call("morvane_brain_memory_blame", json{{"run_id", "  " + run + " "}});
  EXPECT_EQ(answer.at("ok"), true);
  const json& report = answer.at("report");
  EXPECT_EQ(report.at("run_id"), run);
  EXPECT_EQ(report.at("outcome"), "failed");
  EXPECT_EQ(report.at("failure_category"), "Gate");
  EXPECT_EQ(report.at("cited"), json::array());
  EXPECT_EQ(
      report.at("silent_passengers"),
      json::parse(
          R"([{"kind":"","memory_id":"S1","scope":"","text_preview":"<unknown \u2014 deleted or invalid memory_id>"}])"));
  const json& usage = answer.at("usage");
  EXPECT_EQ(usage.at("how_to_use"),
            "Read `cited` first \u2014 those are the memories the model consciously used during the run. "
            "`silent_passengers` were retrieved into context but the model never called cite_memory on them, so "
            "they only earned the weak \u00b10.1 usefulness signal.");
  ASSERT_EQ(usage.at("next_steps").size(), 3u);
  EXPECT_EQ(usage.at("next_steps")[0],
            "If a cited memory ended in a failed run, consider whether the memory is wrong \u2014 "
            "`morvane_brain_memory_invalidate` retires it.");
  EXPECT_EQ(usage.at("next_steps")[2],
            "Patterns across many runs are easier to see via `morvane_brain_memory_top` (usefulness ranking).");
}

TEST_F(FeedbackTools, BlameCitedThroughTheCiteTool) {
  call("morvane_brain_cite", json{{"memory_id", "M1"}, {"note", "why"}});
  json report = call("morvane_brain_memory_blame", json{{"run_id", "00000000000000000000000000"}}).at("report");
  ASSERT_EQ(report.at("cited").size(), 1u);
  EXPECT_EQ(report.at("cited")[0].at("memory_id"), "M1");
  // The cite call gave no turn, and the report shows 0.
  EXPECT_EQ(report.at("cited")[0].at("turn"), 0);
  EXPECT_EQ(report.at("cited")[0].at("rationale"), "why");
  // No run event was stored, so the outcome is unknown and the category null.
  EXPECT_EQ(report.at("outcome"), "unknown");
  EXPECT_TRUE(report.at("failure_category").is_null());
}

TEST_F(FeedbackTools, BlameFailures) {
  EXPECT_EQ(error_of("morvane_brain_memory_blame", json{{"run_id", "  "}}), "missing `run_id`");
  EXPECT_EQ(error_of("morvane_brain_memory_blame", json::object()), "missing `run_id`");
  // A payload that isn't valid JSON makes the report fail, and the error carries the command's
  // name before the cause.
  put_event("R", "context.injected", "2026-01-01T00:00:00Z", "{oops");
  EXPECT_EQ(error_of("morvane_brain_memory_blame", json{{"run_id", "R"}}).rfind("morvane brain memory blame: ", 0), 0u);
}

TEST(InsightsInterpretation, RatesCountsAndRounding) {
  struct Case {
    std::optional<double> citation_rate;
    std::uint64_t cited, retrieved;
    std::optional<double> acceptance_rate;
    std::uint64_t accepted, rejected;
    std::optional<double> tokens;
    const char* sentence;
  };
  // The rates are taken as given, not worked out from the counts: 0.4567 prints as 45.7% beside
  // 1/2, and 1.5 as 150.0% without a cap. The decided total is accepted plus rejected, so 2 and 1
  // give 2/3.
  const Case cases[] = {
      {std::nullopt, 0, 0, std::nullopt, 0, 0, std::nullopt,
       "Citation rate n/a (0/0 memories cited), proposal acceptance n/a (0/0 decided), token economy n/a "
       "tokens/injection. Retrieval hit-rate n/a until C7."},
      {0.5, 3, 6, std::nullopt, 0, 0, 1234.4,
       "Citation rate 50.0% (3/6 memories cited), proposal acceptance n/a (0/0 decided), token economy 1234 "
       "tokens/injection. Retrieval hit-rate n/a until C7."},
      {0.4567, 1, 2, 2.0 / 3.0, 2, 1, 1235.5,
       "Citation rate 45.7% (1/2 memories cited), proposal acceptance 66.7% (2/3 decided), token economy 1236 "
       "tokens/injection. Retrieval hit-rate n/a until C7."},
      // Exact ties go to the even digit: 6.25 -> 6.2, 1234.5 -> 1234, 0.5 -> 0.
      {0.0625, 1, 16, 0.0, 0, 4, 1234.5,
       "Citation rate 6.2% (1/16 memories cited), proposal acceptance 0.0% (0/4 decided), token economy 1234 "
       "tokens/injection. Retrieval hit-rate n/a until C7."},
      {1.5, 3, 2, 1.0, 1, 0, 0.5,
       "Citation rate 150.0% (3/2 memories cited), proposal acceptance 100.0% (1/1 decided), token economy 0 "
       "tokens/injection. Retrieval hit-rate n/a until C7."},
  };
  for (const Case& c : cases) {
    retrieval::InsightsReport r;
    r.citation.citation_rate = c.citation_rate;
    r.citation.cited_total = c.cited;
    r.citation.retrieved_total = c.retrieved;
    r.proposals.acceptance_rate = c.acceptance_rate;
    r.proposals.accepted = c.accepted;
    r.proposals.rejected = c.rejected;
    r.token_economy.avg_injected_tokens = c.tokens;
    EXPECT_EQ(insights_interpretation(r), c.sentence);
  }
}

TEST_F(FeedbackTools, InsightsArguments) {
  brain::Connection conn = db();
  // Six runs start one day apart, from 1 to 6 January, and each finishes an hour later, so a
  // window by count or by date takes in a known number.
  for (int i = 1; i <= 6; ++i) {
    const std::string run = "R" + std::to_string(i);
    const std::string day = "2026-01-0" + std::to_string(i);
    conn.prepare("INSERT INTO runs (run_id, project_id, task, started_at) VALUES (?1, 'p', 't', ?2)")
        .bind(1, run)
        .bind(2, day + "T00:00:00Z")
        .run();
    put_event(run, "run.finished", day + "T01:00:00Z", "{}");
  }
  // Seven memories exceed the largest explicit limit of 5, so a cut is visible, while the default
  // has to let all seven through.
  for (int i = 0; i < 7; ++i) {
    conn.prepare(
            "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
            "provenance_snapshot_json, created_at, use_count, usefulness_score) "
            "VALUES (?1, 'project', 'fact', 't', 't', 0.5, '{}', '2026-01-01T00:00:00Z', 1, ?2)")
        .bind(1, "M" + std::to_string(i))
        .bind(2, static_cast<double>(i))
        .run();
  }
  struct Case {
    json args;
    std::uint64_t finished;  // runs finished inside the window
    std::size_t top;
  };
  // A zero is raised to 1 for both limits, and strings such as "+2" are read as numbers. A date in
  // since overrides the run count: from 5 January on there are two runs, R5 and R6, though
  // last_n_runs is 1. A blank or non-string since is ignored, so the count applies, or else the
  // default, which covers all six.
  const Case cases[] = {
      {json::object(), 6, 7},
      {json{{"last_n_runs", 0}}, 1, 7},
      {json{{"last_n_runs", "+2"}, {"top", "+5"}}, 2, 5},
      {json{{"top", 0}}, 6, 1},
      {json{{"since", "  2026-01-05  "}, {"last_n_runs", 1}}, 2, 7},
      {json{{"since", "   "}, {"last_n_runs", 3}}, 3, 7},
      {json{{"since", 5}}, 6, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json answer = call("morvane_brain_insights", c.args);
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer.at("ok"), true);
    EXPECT_EQ(answer.at("report").at("usefulness").at("window_finished"), c.finished);
    EXPECT_EQ(answer.at("report").at("corpus").at("top_useful").size(), c.top);
    EXPECT_EQ(answer.at("interpretation"),
              "Citation rate n/a (0/0 memories cited), proposal acceptance n/a (0/0 decided), token economy n/a "
              "tokens/injection. Retrieval hit-rate n/a until C7.");
  }
}

TEST_F(FeedbackTools, InsightsFailureIsAnsweredInBand) {
  // The same broken payload that makes blame throw is answered here as JSON with setup hints.
  put_event("R", "context.injected", "2026-01-01T00:00:00Z", "{oops");
  json answer = call("morvane_brain_insights", json::object());
  EXPECT_EQ(answer.at("initialized"), false);
  EXPECT_EQ(answer.at("setup_hints").size(), 3u);
  EXPECT_EQ(answer.at("error").get<std::string>().rfind("morvane_brain_insights: ", 0), 0u) << answer;

  // With the project file gone the failure is about reading it, and it still keeps the tool's
  // prefix.
  fs::remove(root() / ".morvane" / "project.toml");
  EXPECT_EQ(call("morvane_brain_insights", json::object())
                .at("error")
                .get<std::string>()
                .rfind("morvane_brain_insights: failed to read ", 0),
            0u);
}

}  // namespace
}  // namespace morvane::mcp
