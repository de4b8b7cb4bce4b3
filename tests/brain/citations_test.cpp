#include "brain/citations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brain/memory_rows.h"
#include "brain/project.h"
#include "brain/sqlite.h"
#include "core/paths.h"
#include "core/util/json.h"
#include "core/util/time_text.h"
#include "memory_test_support.h"
#include "retrieval/dropped_capsule.h"

namespace morvane::brain::testing {
namespace {

namespace fs = std::filesystem;

struct EventRow {
  std::string run_id;
  std::string kind;
  std::string payload_json;
};

class Citations : public MemoryBrainTest {
 protected:
  fs::path cache_dir() const { return user_dir() / "cache" / "project"; }

  void drop(const std::string& memory_id, std::uint64_t seconds_ago) {
    retrieval::DroppedCapsuleState state = retrieval::load(cache_dir() / retrieval::DROPPED_CAPSULE_FILE_NAME);
    state.entries.push_back({memory_id, util::unix_seconds_now() - seconds_ago});
    retrieval::save(cache_dir() / retrieval::DROPPED_CAPSULE_FILE_NAME, state);
  }

  std::vector<EventRow> events_of_kind(const std::string& kind) {
    Connection conn = project_db();
    Statement s = conn.prepare("SELECT run_id, kind, payload_json FROM events WHERE kind = ?1 ORDER BY ts, rowid");
    s.bind(1, kind);
    std::vector<EventRow> rows;
    while (s.step()) rows.push_back(EventRow{s.text(0), s.text(1), s.text(2)});
    return rows;
  }
};

TEST_F(Citations, CitationEventPayload) {
  struct Case {
    const char* memory_id;
    std::optional<std::string> note;
    const char* payload;
  };
  const Case cases[] = {
      {"M1", std::nullopt, R"({"memory_id":"M1","turn":0})"},
      {"M2", std::string("helped with the build"),
       R"({"memory_id":"M2","rationale":"helped with the build","turn":0})"},
      {"M3", std::string(""), R"({"memory_id":"M3","rationale":"","turn":0})"},
      {"not-a-real-id", std::nullopt, R"({"memory_id":"not-a-real-id","turn":0})"},
  };
  for (const Case& c : cases) record_mcp_citation(root_, c.memory_id, c.note);

  std::vector<EventRow> rows = events_of_kind("memory.cited");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].memory_id);
    EXPECT_EQ(rows[i].run_id, "00000000000000000000000000");
    EXPECT_EQ(rows[i].payload_json, cases[i].payload);
  }
  Connection conn = project_db();
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM runs"), 0) << "no admin run is recorded";
  EXPECT_EQ(count(conn,
                  "SELECT COUNT(*) FROM memory_citations WHERE turn = 0 AND run_id = "
                  "'00000000000000000000000000'"),
            4);
}

TEST_F(Citations, CitingAgainReplacesTheRow) {
  record_mcp_citation(root_, "M1", std::string("first"));
  record_mcp_citation(root_, "M1", std::string("second"));
  Connection conn = project_db();
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM memory_citations WHERE memory_id = 'M1'"), 1);
  EXPECT_EQ(text_of(conn, "SELECT rationale FROM memory_citations WHERE memory_id = 'M1'"), "second");

  record_mcp_citation(root_, "M1", std::nullopt);
  EXPECT_EQ(text_of(conn, "SELECT rationale FROM memory_citations WHERE memory_id = 'M1'"), "<null>");
  EXPECT_EQ(text_of(conn, "SELECT cited_at FROM memory_citations WHERE memory_id = 'M1'"),
            text_of(conn, "SELECT MAX(ts) FROM events WHERE kind = 'memory.cited'"));
}

TEST_F(Citations, NoteIsRedacted) {
  record_mcp_citation(root_, "M1", std::string("key AKIAABCDEFGHIJKLMNOP worked"));
  std::vector<EventRow> rows = events_of_kind("memory.cited");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload_json.find("AKIAABCDEFGHIJKLMNOP"), std::string::npos) << rows[0].payload_json;
  Connection conn = project_db();
  EXPECT_NE(text_of(conn, "SELECT rationale FROM memory_citations").find("[REDACTED:"), std::string::npos);
}

TEST_F(Citations, RegretOnlyForARecentDrop) {
  drop("RECENT", 1800);
  drop("STALE", 7300);
  record_mcp_citation(root_, "RECENT", std::nullopt);
  record_mcp_citation(root_, "RECENT", std::nullopt);  // the drop was consumed by the first citation
  record_mcp_citation(root_, "STALE", std::nullopt);
  record_mcp_citation(root_, "NEVER-DROPPED", std::nullopt);

  std::vector<EventRow> regrets = events_of_kind("retrieval.regret");
  ASSERT_EQ(regrets.size(), 1u);
  EXPECT_EQ(regrets[0].run_id, "00000000000000000000000000");
  util::Json payload = *util::parse_json(regrets[0].payload_json);
  EXPECT_EQ(payload.size(), 3u);
  EXPECT_EQ(payload.at("memory_id"), "RECENT");
  ASSERT_TRUE(payload.at("dropped_at").is_number_unsigned());
  ASSERT_TRUE(payload.at("cited_at").is_number_unsigned());
  const auto gap = payload.at("cited_at").get<std::uint64_t>() - payload.at("dropped_at").get<std::uint64_t>();
  EXPECT_GE(gap, 1800u);
  EXPECT_LE(gap, 1805u);
  Connection conn = project_db();
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM runs"), 0);
}

TEST_F(Citations, NoDroppedFileCreatesNoCacheDirectory) {
  record_mcp_citation(root_, "M1", std::nullopt);
  EXPECT_FALSE(fs::exists(user_dir() / "cache"));
  EXPECT_TRUE(events_of_kind("retrieval.regret").empty());
}

TEST_F(Citations, RegretIgnoresOtherEvents) {
  drop("M1", 60);
  std::vector<core::Event> events{
      core::Event::make(core::RunId::nil(), "memory.accepted", {{"memory_id", "M1"}}),
      core::Event::make(core::RunId::nil(), "memory.cited", {{"memory_id", 7}}),
      core::Event::make(core::RunId::nil(), "memory.cited", nlohmann::json::array()),
  };
  emit_regret_for_cited_memories(root_, events);
  EXPECT_TRUE(events_of_kind("retrieval.regret").empty());
  EXPECT_EQ(retrieval::load(cache_dir() / retrieval::DROPPED_CAPSULE_FILE_NAME).entries.size(), 1u);
}

TEST_F(Citations, RegretNeverFails) {
  drop("M1", 60);
  // A project whose brain cannot be opened: the regret write fails silently.
  fs::remove_all(root_ / ".morvane");
  util::write_file_atomic(root_ / ".morvane", "not a directory");
  std::vector<core::Event> events{core::Event::make(core::RunId::nil(), "memory.cited", {{"memory_id", "M1"}})};
  EXPECT_NO_THROW(emit_regret_for_cited_memories(root_, events));
  EXPECT_NO_THROW(emit_regret_for_cited_memories(dir_.path() / "missing" / "dir", events));
}

TEST_F(Citations, TelemetryIsStoredOutsideAnyRunWithoutProjection) {
  log_telemetry_event(root_, "memory.cited", {{"memory_id", "M9"}, {"turn", 0}});
  log_telemetry_event(root_, "context.served", {{"capsule_count", 3}});
  Connection conn = project_db();
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM events WHERE run_id = '00000000000000000000000000'"), 2);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM runs"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM memory_citations"), 0);
  EXPECT_EQ(text_of(conn, "SELECT payload_json FROM events WHERE kind = 'context.served'"), R"({"capsule_count":3})");
}

TEST_F(Citations, SymlinkedStateDirIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::rename(root_ / ".morvane", elsewhere);
  fs::create_directory_symlink(elsewhere, root_ / ".morvane");
  for (auto write : {+[](const fs::path& r) { record_mcp_citation(r, "M1", std::nullopt); },
                     +[](const fs::path& r) { log_telemetry_event(r, "x.y", nlohmann::json::object()); }}) {
    try {
      write(root_);
      ADD_FAILURE() << "expected a refusal";
    } catch (const morvane::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("refusing to use symlinked Morvane state dir", 0), 0u) << e.what();
    }
  }
  Connection conn = Connection::open(elsewhere / "brain.db", OpenMode::ReadOnly);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM events"), 0);
}

TEST_F(Citations, MissingBrainIsCreated) {
  for (const char* name : {"brain.db", "brain.db-wal", "brain.db-shm"}) fs::remove(root_ / ".morvane" / name);
  fs::remove(root_ / ".morvane" / "project.toml");
  record_mcp_citation(root_, "M1", std::nullopt);
  EXPECT_EQ(events_of_kind("memory.cited").size(), 1u);
}

}  // namespace
}  // namespace morvane::brain::testing
