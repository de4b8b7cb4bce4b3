#include "brain/blame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "brain/memory_rows.h"
#include "brain/projector.h"
#include "brain/runs.h"
#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/paths.h"
#include "memory_test_support.h"
#include "support/event_rows.h"

namespace morvane::brain::testing {
namespace {

namespace fs = std::filesystem;
using morvane::testing::put_event;
using nlohmann::json;

const std::string RUN = "01JRUNAAAAAAAAAAAAAAAAAAAA";

void put_citation(Connection& conn, const std::string& run_id, const std::string& memory_id, std::int64_t turn,
                  const std::string& cited_at, std::optional<std::string> rationale = std::nullopt) {
  Statement s = conn.prepare(
      "INSERT INTO memory_citations (run_id, memory_id, turn, cited_at, rationale) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, run_id).bind(2, memory_id).bind(3, turn).bind(4, cited_at).bind(5, rationale);
  s.run();
}

class Blame : public MemoryBrainTest {};

TEST_F(Blame, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> events;  // kind, ts, payload
    const char* outcome;
    std::optional<std::string> category;
  };
  const Case cases[] = {
      {"no terminal event", {{"run.started", "2026-01-01T00:00:00Z", "{}"}}, "unknown", std::nullopt},
      {"finished", {{"run.finished", "2026-01-01T00:00:01Z", "{}"}}, "success", std::nullopt},
      {"aborted", {{"run.aborted", "2026-01-01T00:00:01Z", "{}"}}, "aborted", std::nullopt},
      {"failed with category", {{"run.failed", "2026-01-01T00:00:01Z", R"({"category":"Gate"})"}}, "failed", "Gate"},
      {"failed, payload not JSON", {{"run.failed", "2026-01-01T00:00:01Z", "not json"}}, "failed", std::nullopt},
      {"failed, category not a string",
       {{"run.failed", "2026-01-01T00:00:01Z", R"({"category":3})"}},
       "failed",
       std::nullopt},
      {"failed then finished",
       {{"run.failed", "2026-01-01T00:00:01Z", R"({"category":"Gate"})"},
        {"run.finished", "2026-01-01T00:00:02Z", "{}"}},
       "success",
       std::nullopt},
      {"finished then failed",
       {{"run.finished", "2026-01-01T00:00:01Z", "{}"},
        {"run.failed", "2026-01-01T00:00:02Z", R"({"category":"Test"})"}},
       "failed",
       "Test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = core::RunId().to_string();
    {
      Connection conn = project_db();
      for (const auto& [kind, ts, payload] : c.events) put_event(conn, run, kind, ts, payload);
      put_event(conn, core::RunId().to_string(), "run.aborted", "2027-01-01T00:00:00Z", "{}");  // another run
    }
    BlameReport report = blame_run(root_, run);
    EXPECT_EQ(report.run_id, run);
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(report.failure_category, c.category);
  }
}

TEST_F(Blame, CitedAndSilentPassengers) {
  {
    Connection conn = project_db();
    insert_row(conn, RowSpec{"A", "  use ninja for builds  ", "project", "command"});
    insert_row(conn, RowSpec{"B", std::string(130, 'b'), "repo", "fact"});
    insert_row(conn, RowSpec{"C", "tabs not spaces", "project", "convention"});
    put_citation(conn, RUN, "A", 3, "2026-01-01T00:00:03Z", "late");
    put_citation(conn, RUN, "A", 1, "2026-01-01T00:00:01Z");
    put_citation(conn, "01JOTHERRUNAAAAAAAAAAAAAAA", "C", 1, "2026-01-01T00:00:01Z");
    put_event(conn, RUN, "context.injected", "2026-01-01T00:00:00Z", R"({"memory_ids":["C","A","","GONE",7]})");
    put_event(conn, RUN, "context.injected", "2026-01-01T00:00:02Z", R"({"memory_ids":["C","B"],"used_tokens":9})");
    put_event(conn, RUN, "context.injected", "2026-01-01T00:00:02Z", R"({"memory_ids":"A"})");
    put_event(conn, RUN, "context.injected", "2026-01-01T00:00:02Z", R"([1,2])");
  }
  BlameReport report = blame_run(root_, RUN);
  ASSERT_EQ(report.cited.size(), 2u);
  EXPECT_EQ(report.cited[0],
            (CitedMemory{"A", 1, std::nullopt, "2026-01-01T00:00:01Z", "use ninja for builds", "project", "command"}));
  EXPECT_EQ(report.cited[1].turn, 3);
  EXPECT_EQ(report.cited[1].rationale, "late");

  ASSERT_EQ(report.silent_passengers.size(), 3u);
  EXPECT_EQ(report.silent_passengers[0], (SilentMemory{"B", std::string(120, 'b') + "\u2026", "repo", "fact"}));
  EXPECT_EQ(report.silent_passengers[1], (SilentMemory{"C", "tabs not spaces", "project", "convention"}));
  EXPECT_EQ(report.silent_passengers[2], (SilentMemory{"GONE", std::string(UNKNOWN_MEMORY_TEXT), "", ""}));
}

TEST_F(Blame, RunWithoutCitations) {
  {
    Connection conn = project_db();
    insert_row(conn, RowSpec{"A", "use ninja"});
    put_event(conn, RUN, "context.injected", "2026-01-01T00:00:00Z", R"({"memory_ids":["A"]})");
    put_event(conn, RUN, "run.finished", "2026-01-01T00:00:09Z", "{}");
  }
  BlameReport report = blame_run(root_, RUN);
  EXPECT_TRUE(report.cited.empty());
  ASSERT_EQ(report.silent_passengers.size(), 1u);
  EXPECT_EQ(report.to_json_value(),
            json::parse(R"({"cited":[],"failure_category":null,"outcome":"success","run_id":")" + RUN +
                        R"(","silent_passengers":[{"kind":"fact","memory_id":"A","scope":"project",)"
                        R"("text_preview":"use ninja"}]})"));
}

TEST_F(Blame, CitedMemoryJsonForm) {
  const CitedMemory with_note{"A", 2, "because", "2026-01-01T00:00:01Z", "p", "repo", "fact"};
  EXPECT_EQ(with_note.to_json_value().dump(),
            R"({"cited_at":"2026-01-01T00:00:01Z","kind":"fact","memory_id":"A","rationale":"because",)"
            R"("scope":"repo","text_preview":"p","turn":2})");
  CitedMemory without = with_note;
  without.rationale.reset();
  without.turn = -4;
  EXPECT_TRUE(without.to_json_value().at("rationale").is_null());
  EXPECT_EQ(without.to_json_value().at("turn"), -4);
}

TEST_F(Blame, UserBrainResolvesCitedMemory) {
  {
    fs::create_directories(user_dir());
    Connection user = Connection::open(user_db(), OpenMode::ReadWriteCreate);
    initialize(user);
    insert_row(user, RowSpec{"U1", "prefer rg over grep", "global_user", "preference"});
    Connection conn = project_db();
    put_citation(conn, RUN, "U1", 0, "2026-01-01T00:00:01Z");
  }
  EXPECT_EQ(blame_run(root_, RUN).cited.at(0).text_preview, "prefer rg over grep");
  EXPECT_EQ(blame_run(root_, RUN).cited.at(0).scope, "global_user");

  set_use_user_brain(false);
  CitedMemory off = blame_run(root_, RUN).cited.at(0);
  EXPECT_EQ(off.text_preview, UNKNOWN_MEMORY_TEXT);
  EXPECT_EQ(off.scope, "");
  EXPECT_EQ(off.kind, "");
}

TEST_F(Blame, Failures) {
  {
    Connection conn = project_db();
    put_event(conn, RUN, "context.injected", "2020-01-01T00:00:00Z", "{not json");
  }
  EXPECT_THROW(blame_run(root_, RUN), morvane::Error);
  {
    Connection conn = project_db();
    EXPECT_THROW(collect_injected_memory_ids_for_blame(conn, RUN), morvane::Error);
    EXPECT_TRUE(collect_injected_memory_ids_for_blame(conn, "other").empty());
    conn.exec("DELETE FROM events");
    put_citation(conn, RUN, "A", 0, "2026-01-01T00:00:01Z");
    conn.exec("UPDATE memory_citations SET turn = 'x'");
  }
  EXPECT_THROW(blame_run(root_, RUN), SqliteError) << "a turn that is not an integer fails the report";
  EXPECT_THROW(blame_run(dir_.path() / "no-project", RUN), morvane::Error);
}

TEST_F(Blame, ListRunsNewestFirstAtMost100) {
  {
    Connection conn = project_db();
    Statement s = conn.prepare(
        "INSERT INTO runs (run_id, project_id, task, started_at, terminal_kind) VALUES (?1, 'p', ?2, ?3, ?4)");
    for (int i = 0; i < 105; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
      s.reset();
      s.bind(1, "R" + std::to_string(i)).bind(2, "task " + std::to_string(i)).bind(3, std::string(ts));
      if (i == 104)
        s.bind_null(4);
      else
        s.bind(4, "run.finished");
      s.run();
    }
  }
  std::vector<RunSummary> runs = list_runs(root_);
  ASSERT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs.front().run_id, "R104");
  EXPECT_EQ(runs.front().task, "task 104");
  EXPECT_EQ(runs.front().started_at, "2026-01-01T00:01:44Z");
  EXPECT_EQ(runs.front().terminal_kind, std::nullopt);
  EXPECT_EQ(runs[1].terminal_kind, "run.finished");
  EXPECT_EQ(runs.back().run_id, "R5");
}

}  // namespace
}  // namespace morvane::brain::testing
