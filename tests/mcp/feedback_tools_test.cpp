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
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

class FeedbackTools : public ::testing::Test {
 protected:
  void SetUp() override {
    core::pin_discover_to_root();
    embed::set_engine_factory(embed::EngineFactory{});
    brain::init_project_at_root(root(), false);
  }
  const fs::path& root() const { return dir_.path(); }
  json call(std::string_view tool, json args) { return call_tool(tool, std::move(args), root(), SkillConfig{}); }
  std::string error_of(std::string_view tool, json args) {
    try {
      call(tool, std::move(args));
    } catch (const morvane::Error& e) {
      return e.what();
    }
    return "<no error>";
  }
  brain::Connection db() { return brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadWrite); }
  std::string scalar(const std::string& sql) {
    brain::Connection conn = db();
    brain::Statement s = conn.prepare(sql);
    if (!s.step()) return "<no row>";
    if (s.is_null(0)) return "<null>";
    return s.text(0);
  }
  void put_event(const std::string& run_id, const std::string& kind, const std::string& ts,
                 const std::string& payload_json) {
    brain::Connection conn = db();
    conn.prepare(
            "INSERT INTO events (event_id, run_id, ts, kind, schema_version, payload_json) "
            "VALUES (?1, ?2, ?3, ?4, 1, ?5)")
        .bind(1, core::EventId().to_string())
        .bind(2, run_id)
        .bind(3, ts)
        .bind(4, kind)
        .bind(5, payload_json)
        .run();
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv user_dir_env_{"MORVANE_USER_BRAIN_DIR", (home_.path() / "user").c_str()};
  ScopedEnv user_brain_{"MORVANE_USER_BRAIN", "0"};
  ScopedEnv embedder_{"MORVANE_BRAIN_EMBEDDER", "none"};
  TempDir dir_;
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
  EXPECT_EQ(scalar("SELECT COUNT(*) || '' FROM memory_citations"), "3");
}

TEST_F(FeedbackTools, CiteBrainFailureIsAnsweredInBand) {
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
  put_event(run, "context.injected", "2026-01-01T00:00:00Z", R"({"memory_ids":["S1"]})");
  put_event(run, "run.failed", "2026-01-01T00:00:05Z", R"({"category":"Gate"})");

  json answer = call("morvane_brain_memory_blame", json{{"run_id", "  " + run + " "}});
  EXPECT_EQ(answer.at("ok"), true);
  const json& report = answer.at("report");
  EXPECT_EQ(report.at("run_id"), run);
  EXPECT_EQ(report.at("outcome"), "failed");
  EXPECT_EQ(report.at("failure_category"), "Gate");
  EXPECT_EQ(report.at("cited"), json::array());
  EXPECT_EQ(report.at("silent_passengers"),
            json::parse(R"([{"kind":"","memory_id":"S1","scope":"","text_preview":"<unknown \u2014 deleted or invalid memory_id>"}])"));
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
  EXPECT_EQ(report.at("cited")[0].at("turn"), 0);
  EXPECT_EQ(report.at("cited")[0].at("rationale"), "why");
  EXPECT_EQ(report.at("outcome"), "unknown");
  EXPECT_TRUE(report.at("failure_category").is_null());
}

TEST_F(FeedbackTools, BlameFailures) {
  EXPECT_EQ(error_of("morvane_brain_memory_blame", json{{"run_id", "  "}}), "missing `run_id`");
  EXPECT_EQ(error_of("morvane_brain_memory_blame", json::object()), "missing `run_id`");
  put_event("R", "context.injected", "2026-01-01T00:00:00Z", "{oops");
  EXPECT_EQ(error_of("morvane_brain_memory_blame", json{{"run_id", "R"}}).rfind("morvane brain memory blame: ", 0),
            0u);
}

}  // namespace
}  // namespace morvane::mcp
