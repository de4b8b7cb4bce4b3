/*
 * Feeds batches of events to apply_events and reads back the tables it fills: events, runs,
 * memories, their full-text rows, citations and proposals. Most tests build a fresh in-memory
 * brain, accept some memories, send the events under test and compare single values fetched by the
 * small query helpers. A batch is one transaction, so the failure tests check that nothing of it
 * remains, neither in the tables nor as removals from the loaded vector index. The redaction tests
 * call the redaction functions directly, without a database.
 */
#include "brain/projector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "brain/listing.h"
#include "brain/schema.h"
#include "embed/ann.h"
#include "embed/blob.h"
#include "core/util/error.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::brain::projector_test {
namespace {

using core::Event;
using core::RunId;
using Json = nlohmann::json;

// Opens an in-memory brain with the schema in place. Each call gives a separate database, so cases
// in a loop do not see each other's rows.
Connection fresh_brain() {
  Connection c = Connection::open_memory();
  initialize(c);
  return c;
}

std::int64_t count(Connection& c, const std::string& sql) {
  Statement s = c.prepare(sql);
  EXPECT_TRUE(s.step());
  return s.int64(0);
}

// Returns the first column of the first row, with SQL NULL shown as the word NULL. A stored text
// of that word would look the same, so queries that join columns use coalesce instead.
std::string text_of(Connection& c, const std::string& sql) {
  Statement s = c.prepare(sql);
  EXPECT_TRUE(s.step()) << sql;
  return s.is_null(0) ? "NULL" : s.text(0);
}

double real_of(Connection& c, const std::string& sql) {
  Statement s = c.prepare(sql);
  EXPECT_TRUE(s.step()) << sql;
  return s.real(0);
}

// Builds an acceptance with the main fields filled in, so that tests of other behaviour do not
// lean on the projector's defaults.
Event accepted(const RunId& run, const std::string& id, const std::string& text) {
  return Event::make(run, "memory.accepted",
                     {{"memory_id", id}, {"scope", "project"}, {"kind", "fact"}, {"text", text},
                      {"normalized_text", text}, {"confidence", 0.75}});
}

// Builds a UTC time from calendar parts. The nanoseconds are added last, and the cast fits the sum
// to the clock's own resolution.
util::SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  using namespace std::chrono;
  sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  return util::SystemTime(duration_cast<util::SystemTime::duration>(day.time_since_epoch() + hours{h} +
                                                                     minutes{mi} + seconds{s} + nanoseconds{ns}));
}

// The fraction is dropped when it is zero and otherwise loses its trailing zeros: 500000000 ns
// gives .5, and 1000 ns gives .000001, where the leading zeros must stay.
TEST(ProjectorTimeText, WithAndWithoutNanoseconds) {
  struct Case {
    util::SystemTime t;
    const char* text;
  };
  const std::vector<Case> cases = {
      {at(2024, 1, 2, 3, 4, 5, 0), "2024-01-02T03:04:05Z"},
      {at(2024, 1, 2, 3, 4, 5, 500000000), "2024-01-02T03:04:05.5Z"},
      {at(2024, 1, 2, 3, 4, 5, 123456789), "2024-01-02T03:04:05.123456789Z"},
      {at(1999, 12, 31, 23, 59, 59, 1000), "1999-12-31T23:59:59.000001Z"},
      {at(1970, 1, 1, 0, 0, 0, 10), "1970-01-01T00:00:00.00000001Z"},
  };
  Connection c = fresh_brain();
  for (const Case& k : cases) {
    Event e = Event::make(RunId::generate(), "repo.ingested", Json::object());
    // Event::make sets its own time, so it is overwritten with the case's fixed one.
    e.ts = k.t;
    EXPECT_EQ(ts_text(e), k.text);
    // The same text lands in the time columns.
    Event started = Event::make(RunId::generate(), "run.started", Json::object());
    started.ts = k.t;
    apply_events(c, {started});
    EXPECT_EQ(text_of(c, "SELECT started_at FROM runs WHERE run_id = '" + started.run_id.to_string() + "'"), k.text);
  }
}

// Usefulness credit when a run ends: every injected memory is used once;
// cited ones get the cited delta, others the uncited one.
TEST(ProjectorUsefulness, Matrix) {
  struct Case {
    const char* label;
    const char* kind;
    // Payload of the terminal event; for run.failed it carries the category that decides the
    // credit.
    Json extra;
    double cited_delta;    // for "cited" (injected and cited)
    double uncited_delta;  // for "plain" (injected only)
    bool counted;          // use_count and last_used_at change at all
    bool useful_set;       // last_useful_at of "cited"
  };
  // The category is compared with regard to case: "Gate" leaves the memories untouched, while
  // "gate" counts like any other failure and takes credit away.
  const std::vector<Case> cases = {
      {"finished", "run.finished", Json::object(), 1.0, 0.1, true, true},
      {"failed", "run.failed", {{"category", "Tool"}}, -1.0, -0.1, true, false},
      {"failed lower-case gate", "run.failed", {{"category", "gate"}}, -1.0, -0.1, true, false},
      {"failed Gate", "run.failed", {{"category", "Gate"}}, 0.0, 0.0, false, false},
      {"aborted", "run.aborted", Json::object(), 0.0, 0.0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Connection c = fresh_brain();
    RunId setup = RunId::generate();
    // Accepted under a different run, so the run that ends below is linked to these memories only
    // through its injections and citations.
    apply_events(c, {accepted(setup, "cited", "a"), accepted(setup, "plain", "b"), accepted(setup, "only_cited", "c"),
                     accepted(setup, "other", "d")});
    RunId run = RunId::generate();
    Event end = Event::make(run, k.kind, k.extra);
    std::vector<Event> batch = {
        Event::make(run, "run.started", {{"project_id", "p"}, {"task", "t"}}),
        // Injected twice (two events, and twice in one list), plus junk.
        Event::make(run, "context.injected", {{"memory_ids", {"plain", "cited", "", 7, "plain"}}}),
        Event::make(run, "context.injected", {{"memory_ids", {"cited"}}}),
        Event::make(run, "memory.cited", {{"memory_id", "cited"}, {"turn", 1}}),
        Event::make(run, "memory.cited", {{"memory_id", "only_cited"}, {"turn", 1}}),
        end,
    };
    // The whole run arrives in one batch, so the end of the run must already see the injections
    // and citations stored just before it.
    apply_events(c, batch);
    // The times written to the memories come from the terminal event, not from the clock at the
    // moment of projection.
    const std::string ts = ts_text(end);
    auto row = [&](const char* id) { return std::string(" FROM memories WHERE memory_id = '") + id + "'"; };
    EXPECT_EQ(count(c, "SELECT use_count" + row("cited")), k.counted ? 1 : 0);
    EXPECT_EQ(count(c, "SELECT use_count" + row("plain")), k.counted ? 1 : 0);
    // Two injections and one citation of this memory still give one delta, for example 1.0 and not
    // 2.0 for a finished run.
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT usefulness_score" + row("cited")), k.cited_delta);
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT usefulness_score" + row("plain")), k.uncited_delta);
    EXPECT_EQ(text_of(c, "SELECT last_used_at" + row("cited")), k.counted ? ts : "NULL");
    EXPECT_EQ(text_of(c, "SELECT last_useful_at" + row("cited")), k.useful_set ? ts : "NULL");
    // An uncited memory gains 0.1 from a finished run but is not marked as useful.
    EXPECT_EQ(text_of(c, "SELECT last_useful_at" + row("plain")), "NULL");
    // Cited but never injected, and untouched memories, stay as they were.
    EXPECT_EQ(count(c, "SELECT use_count" + row("only_cited")), 0);
    EXPECT_EQ(count(c, "SELECT use_count" + row("other")), 0);
    EXPECT_EQ(text_of(c, "SELECT terminal_kind FROM runs WHERE run_id = '" + run.to_string() + "'"), k.kind);
    EXPECT_EQ(text_of(c, "SELECT ended_at FROM runs WHERE run_id = '" + run.to_string() + "'"), ts);
  }
}

TEST(ProjectorUsefulness, SameBatchTwiceStoresOnceProjectsTwice) {
  Connection c = fresh_brain();
  apply_events(c, {accepted(RunId::generate(), "m", "x")});
  RunId run = RunId::generate();
  std::vector<Event> batch = {
      Event::make(run, "run.started", Json::object()),
      Event::make(run, "context.injected", {{"memory_ids", {"m"}}}),
      Event::make(run, "run.finished", {{"total_cost_usd", 1.25}}),
  };
  apply_events(c, batch);
  // Event ids are unique in the events table, so the second pass stores nothing new. The
  // projection is not idempotent, though: the memory is credited again, so use_count goes from 1
  // to 2 and the score from 0.1 to 0.2.
  apply_events(c, batch);
  EXPECT_EQ(count(c, "SELECT count(*) FROM events WHERE run_id = '" + run.to_string() + "'"), 3);
  EXPECT_EQ(count(c, "SELECT use_count FROM memories WHERE memory_id = 'm'"), 2);
  EXPECT_DOUBLE_EQ(real_of(c, "SELECT usefulness_score FROM memories WHERE memory_id = 'm'"), 0.2);
  // The cost is set and not added up, so it stays 1.25. The runs table has one row, because the
  // accepting run never sent run.started.
  EXPECT_DOUBLE_EQ(real_of(c, "SELECT total_cost_usd FROM runs"), 1.25);
}

TEST(ProjectorRuns, StartedOnceAndCostDefaults) {
  Connection c = fresh_brain();
  RunId run = RunId::generate();
  apply_events(c, {Event::make(run, "run.started", {{"project_id", "first"}, {"task", "t1"}, {"model", "m"}})});
  // A second start for the same run id changes nothing, so the first project, task and model stay.
  apply_events(c, {Event::make(run, "run.started", {{"project_id", "second"}, {"task", 5}})});
  EXPECT_EQ(text_of(c, "SELECT project_id || '|' || task || '|' || model FROM runs"), "first|t1|m");
  RunId bare = RunId::generate();
  // Values of the wrong type are treated as missing: the number as project_id becomes "unknown",
  // the absent task becomes empty, and the cost given as a string becomes 0.0.
  apply_events(c, {Event::make(bare, "run.started", {{"project_id", 1}, {"model", nullptr}}),
                   Event::make(bare, "run.finished", {{"total_cost_usd", "3"}})});
  std::string where = " FROM runs WHERE run_id = '" + bare.to_string() + "'";
  EXPECT_EQ(text_of(c, "SELECT project_id || '|' || task || '|' || coalesce(model, 'NULL')" + where), "unknown||NULL");
  EXPECT_DOUBLE_EQ(real_of(c, "SELECT total_cost_usd" + where), 0.0);
}

TEST(ProjectorMemories, AcceptedDefaultsReplaceAndRedaction) {
  Connection c = fresh_brain();
  RunId run = RunId::generate();
  // Carries nothing but the id, so the checks that follow show the default of each column.
  Event bare = Event::make(run, "memory.accepted", {{"memory_id", "m1"}});
  apply_events(c, {bare});
  // Without a provenance snapshot in the payload, one is made that points back to the event
  // itself.
  EXPECT_EQ(text_of(c, "SELECT provenance_snapshot_json FROM memories"),
            "{\"event_id\":\"" + bare.event_id.to_string() + "\",\"source\":\"event\"}");
  EXPECT_EQ(text_of(c, "SELECT scope || '|' || kind || '|' || text || '|' || normalized_text FROM memories"),
            "global_user|fact||");
  EXPECT_DOUBLE_EQ(real_of(c, "SELECT confidence FROM memories"), 1.0);
  EXPECT_EQ(text_of(c, "SELECT source_event_id FROM memories"), bare.event_id.to_string());

  // Replacing resets what the event does not carry.
  c.exec("UPDATE memories SET use_count = 4, usefulness_score = 2.5, embedding = x'00', invalidated_at = 't', "
         "superseded_by = 'z'");
  const std::string secret = "AKIA" + std::string("ABCDEFGHJK012345");
  // Accepting an existing id replaces the row. This payload has no normalized_text, so that column
  // must fall back to the text.
  apply_events(c, {Event::make(run, "memory.accepted",
                               {{"memory_id", "m1"}, {"scope", "repo"}, {"kind", "command"},
                                {"text", "use key " + secret}, {"provenance_snapshot", {1, "two"}}})});
  EXPECT_EQ(text_of(c,
                    "SELECT use_count || '|' || usefulness_score || '|' || coalesce(embedding, 'none') || '|' || "
                    "coalesce(invalidated_at, 'none') || '|' || coalesce(superseded_by, 'none') FROM memories"),
            "0|0.0|none|none|none");
  EXPECT_EQ(text_of(c, "SELECT text FROM memories"), "use key [REDACTED:aws_access_key]");
  // The fallback takes the text after redaction; otherwise the key would survive in this column.
  EXPECT_EQ(text_of(c, "SELECT normalized_text FROM memories"), "use key [REDACTED:aws_access_key]");
  EXPECT_EQ(text_of(c, "SELECT provenance_snapshot_json FROM memories"), "[1,\"two\"]");
  // The full-text row of the first acceptance is replaced, not joined by a second one.
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts"), 1);
  EXPECT_EQ(text_of(c, "SELECT text || '|' || kind || '|' || scope FROM memories_fts WHERE memory_id = 'm1'"),
            "use key [REDACTED:aws_access_key]|command|repo");
  // Redaction has to happen before the event itself is stored, not just before the memory row is
  // written.
  EXPECT_EQ(count(c, "SELECT count(*) FROM events WHERE payload_json LIKE '%AKIA%'"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM events WHERE payload_json LIKE '%[REDACTED:aws_access_key]%'"), 1);
}

// Full-text rows another program left behind without their memory rows
// (it deleted the memories): accepting such an id keeps one full-text row,
// so a search lists the memory once. With or without the index on the
// full-text content table.
TEST(ProjectorMemories, AcceptedLeavesOneFullTextRowPerMemory) {
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "without the index");
    Connection c = fresh_brain();
    // Without the index the result must be the same, since the index affects speed and not
    // correctness.
    if (!indexed) c.exec(std::string("DROP INDEX ") + MEMORIES_FTS_ID_INDEX);
    RunId run = RunId::generate();
    apply_events(c, {accepted(run, "keep", "other words"), accepted(run, "m1", "stale walrus text")});
    // Deletes the memory row alone, which leaves its full-text row behind. The insert that follows
    // makes it two stale rows for one id.
    c.exec("DELETE FROM memories WHERE memory_id = 'm1'");
    c.exec("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES ('m1', 'second stale walrus', 'fact', "
           "'project')");
    apply_events(c, {accepted(run, "m1", "fresh walrus text")});
    EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts WHERE memory_id = 'm1'"), 1);
    EXPECT_EQ(text_of(c, "SELECT text FROM memories_fts WHERE memory_id = 'm1'"), "fresh walrus text");
    EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts WHERE memory_id = 'keep'"), 1);
    // Stale rows also contain the word, so any that were left would show up here as extra hits.
    auto hits = search_memories_in_conn(c, "walrus*", 0, 0, std::nullopt, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].memory_id, "m1");

    // Superseding removes every full-text row of the superseded memory.
    c.exec("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES ('m1', 'duplicate', 'fact', 'project')");
    // The survivor keeps its own full-text row; only those of the superseded id go.
    apply_events(c, {Event::make(run, "memory.superseded", {{"memory_id", "m1"}, {"survivor_id", "keep"}})});
    EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts WHERE memory_id = 'm1'"), 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts WHERE memory_id = 'keep'"), 1);
  }
}

// The rows of one memory are found through the index, not by reading the
// whole full-text table: what keeps bulk accepts linear.
TEST(ProjectorMemories, FullTextRowsOfAMemoryAreFoundByIndex) {
  Connection c = fresh_brain();
  // FTS5 keeps the indexed columns in a content table under the names c0, c1 and so on, and c0 is
  // the memory id here.
  Statement plan = c.prepare("EXPLAIN QUERY PLAN SELECT id FROM memories_fts_content WHERE c0 = ?1");
  plan.bind(1, "m1");
  std::string details;
  while (plan.step()) details += plan.text(3) + "\n";
  // The fourth column of the plan holds its description. A covering index answers the query
  // without touching the table itself.
  EXPECT_NE(details.find(std::string("USING COVERING INDEX ") + MEMORIES_FTS_ID_INDEX), std::string::npos) << details;
}

TEST(ProjectorMemories, PayloadIsCompactSortedJson) {
  Connection c = fresh_brain();
  RunId run = RunId::generate();
  apply_events(c, {Event::make(run, "repo.ingested", {{"z", 1}, {"a", {{"y", 0.5}, {"b", nullptr}}}, {"m", 1.0}})});
  // Keys are sorted at each depth, and numbers keep their kind: 1.0 is not shortened to 1.
  EXPECT_EQ(text_of(c, "SELECT payload_json FROM events"), "{\"a\":{\"b\":null,\"y\":0.5},\"m\":1.0,\"z\":1}");
  // An event stores its run id without creating a runs row; that takes run.started.
  EXPECT_EQ(count(c, "SELECT count(*) FROM runs"), 0);
  EXPECT_EQ(count(c, "SELECT schema_version FROM events"), 1);
  // Kinds outside the redacted three are stored as they are.
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
  apply_events(c, {Event::make(run, "retrieval.unknown", {{"t", jwt}})});
  EXPECT_EQ(count(c, "SELECT count(*) FROM events WHERE payload_json LIKE '%" + jwt + "%'"), 1);
}

TEST(ProjectorMemories, CitedProposedRejectedInvalidated) {
  Connection c = fresh_brain();
  RunId run = RunId::generate();
  apply_events(c, {accepted(run, "m", "x"),
                   Event::make(run, "memory.cited", {{"memory_id", "m"}, {"turn", 2}, {"rationale", "first"}})});
  Event later = Event::make(run, "memory.cited", {{"memory_id", "m"}, {"turn", 2}, {"rationale", "second"}});
  // A turn that is not an integer is stored as 0, and a citation without a memory id adds no row.
  // Together with the replaced citation for turn 2 this leaves two rows.
  apply_events(c, {later, Event::make(run, "memory.cited", {{"memory_id", "m"}, {"turn", 2.5}}),
                   Event::make(run, "memory.cited", {{"turn", 9}})});
  EXPECT_EQ(count(c, "SELECT count(*) FROM memory_citations"), 2);
  // Same memory, run and turn, so the later citation overwrites both the rationale and the time of
  // the earlier one.
  EXPECT_EQ(text_of(c, "SELECT rationale || '|' || cited_at FROM memory_citations WHERE turn = 2"),
            "second|" + ts_text(later));
  EXPECT_EQ(text_of(c, "SELECT coalesce(rationale, 'NULL') FROM memory_citations WHERE turn = 0"), "NULL");

  // Scope, kind, rationale, confidence and source events are left out so that their defaults show.
  apply_events(c, {Event::make(run, "memory.proposed", {{"proposal_id", "p"}, {"text", "t"}})});
  EXPECT_EQ(text_of(c,
                    "SELECT scope || '|' || kind || '|' || rationale || '|' || proposed_confidence || '|' || "
                    "source_event_ids_json || '|' || status FROM memory_proposals"),
            "run|fact||0.5|[]|pending");
  // The payload names nobody as the decider, so decided_by falls back to "cli".
  Event reject = Event::make(run, "memory.rejected", {{"proposal_id", "p"}, {"reason", "dup"}});
  apply_events(c, {reject});
  EXPECT_EQ(text_of(c, "SELECT status || '|' || decided_by || '|' || decided_reason || '|' || decided_at "
                       "FROM memory_proposals"),
            "rejected|cli|dup|" + ts_text(reject));
  // Proposing again makes it pending with no decision.
  apply_events(c, {Event::make(run, "memory.proposed", {{"proposal_id", "p"}, {"source_event_ids", {"e1"}}})});
  EXPECT_EQ(text_of(c, "SELECT status || '|' || coalesce(decided_at, 'NULL') || '|' || source_event_ids_json "
                       "FROM memory_proposals"),
            "pending|NULL|[\"e1\"]");

  Event inval = Event::make(run, "memory.invalidated", {{"memory_id", "m"}});
  apply_events(c, {inval});
  EXPECT_EQ(text_of(c, "SELECT invalidated_at || '|' || coalesce(invalidated_reason, 'NULL') FROM memories"),
            ts_text(inval) + "|NULL");
  // Invalidation keeps the full-text row, unlike superseding, which deletes it.
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts WHERE memory_id = 'm'"), 1);
}

TEST(ProjectorMemories, SupersededMovesCitationsAndDeltas) {
  Connection c = fresh_brain();
  RunId r1 = RunId::generate(), r2 = RunId::generate();
  // The old memory has citations for r1 turn 1 and r2 turn 3, and the new one has its own for r1
  // turn 1, so moving them causes one clash.
  apply_events(c, {accepted(r1, "old", "o"), accepted(r1, "new", "n"),
                   Event::make(r1, "memory.cited", {{"memory_id", "old"}, {"turn", 1}, {"rationale", "from old"}}),
                   Event::make(r2, "memory.cited", {{"memory_id", "old"}, {"turn", 3}}),
                   Event::make(r1, "memory.cited", {{"memory_id", "new"}, {"turn", 1}, {"rationale", "own"}})});
  apply_events(c, {Event::make(r1, "memory.superseded", {{"memory_id", "old"}, {"survivor_id", "new"}})});
  EXPECT_EQ(text_of(c, "SELECT superseded_by FROM memories WHERE memory_id = 'old'"), "new");
  // The event carries no deltas, so the survivor's counters do not move.
  EXPECT_EQ(count(c, "SELECT use_count FROM memories WHERE memory_id = 'new'"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memory_citations WHERE memory_id = 'old'"), 0);
  // The r2 citation moves over. The r1 citation clashes with the survivor's own, which wins, so
  // there are two and not three.
  EXPECT_EQ(count(c, "SELECT count(*) FROM memory_citations WHERE memory_id = 'new'"), 2);
  EXPECT_EQ(text_of(c, "SELECT rationale FROM memory_citations WHERE memory_id = 'new' AND run_id = '" +
                           r1.to_string() + "'"),
            "own");
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts WHERE memory_id = 'old'"), 0);

  // The first event adds its deltas to the survivor, 0 + 3 uses and 0 + 0.5 score. The second
  // names no survivor and must not disturb those values.
  apply_events(c, {Event::make(r1, "memory.superseded",
                               {{"memory_id", "old"}, {"survivor_id", "new"}, {"use_count_delta", 3},
                                {"score_delta", 0.5}}),
                   Event::make(r1, "memory.superseded", {{"memory_id", "old"}})});
  EXPECT_EQ(count(c, "SELECT use_count FROM memories WHERE memory_id = 'new'"), 3);
  EXPECT_DOUBLE_EQ(real_of(c, "SELECT usefulness_score FROM memories WHERE memory_id = 'new'"), 0.5);
}

TEST(ProjectorBatch, BadStoredInjectionRollsBackTheWholeBatch) {
  Connection c = fresh_brain();
  RunId run = RunId::generate();
  // Stored before the batch under the same run id, so that the run's end reads it back and fails
  // to parse it.
  c.exec("INSERT INTO events VALUES ('E1', '" + run.to_string() +
         "', 't', 'context.injected', 1, 'not json')");
  std::vector<Event> batch = {
      Event::make(run, "run.started", Json::object()),
      accepted(run, "m", "x"),
      Event::make(run, "run.finished", Json::object()),
      accepted(run, "after", "y"),
  };
  // The failure comes at the third event, after the run and one memory have been projected, so
  // there is real work to undo.
  EXPECT_THROW(apply_events(c, batch), Error);
  // A transaction left open would make the next batch on this connection fail at its BEGIN.
  EXPECT_FALSE(c.in_transaction());
  // The one event left is the bad row, which was there before the batch.
  EXPECT_EQ(count(c, "SELECT count(*) FROM events"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM runs"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts"), 0);
}

TEST(ProjectorBatch, FailingCallbackRollsBackAndEmptyBatchCommits) {
  Connection c = fresh_brain();
  RunId run = RunId::generate();
  // The callback runs after the projection and before the commit, so its exception takes the
  // projected memory and the stored event with it.
  EXPECT_THROW(apply_events(c, {accepted(run, "m", "x")}, [](Connection&) { throw Error("check failed"); }), Error);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM events"), 0);

  apply_events(c, {accepted(run, "m", "x")}, [](Connection& conn) {
    conn.exec("UPDATE memories SET use_count = 9");  // sees the projected row
  });
  // The callback's own write is committed together with the batch.
  EXPECT_EQ(count(c, "SELECT use_count FROM memories"), 9);

  apply_events(c, {});
  EXPECT_FALSE(c.in_transaction());
  // Inside a caller's transaction the BEGIN fails.
  Transaction tx(c);
  // SQLite does not nest BEGIN, and a transaction is opened even for an empty batch. A caller that
  // needs more work in the same transaction passes it as the callback.
  EXPECT_THROW(apply_events(c, {}), SqliteError);
}

TEST(ProjectorRedaction, JsonStringsAtAnyDepth) {
  const std::string secret = "ghp_" + std::string(36, 'x');
  // Puts the secret in a plain value, in a list and in a key. In nlohmann's notation the innermost
  // braces form an object, because they hold a pair that starts with a string.
  Json in = {{"a", secret}, {"n", 1}, {"list", {secret, 2, {{"k", "plain"}}}}, {secret, "key stays"}};
  auto [out, changed] = redact_json_strings(in);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out["a"], "[REDACTED:github_pat]");
  EXPECT_EQ(out["list"][0], "[REDACTED:github_pat]");
  EXPECT_EQ(out["list"][2]["k"], "plain");
  // Values are redacted but keys are not, so the entry is still found under its original key.
  EXPECT_EQ(out[secret], "key stays");
  auto [same, unchanged] = redact_json_strings(Json{{"x", "fine"}});
  EXPECT_FALSE(unchanged);
  EXPECT_EQ(same, (Json{{"x", "fine"}}));

  Event cited = Event::make(RunId::generate(), "memory.cited", {{"rationale", secret}});
  auto copy = redact_memory_event(cited);
  ASSERT_TRUE(copy.has_value());
  // The redacted copy keeps the event's identity, so it can stand in for the original.
  EXPECT_EQ(copy->event_id, cited.event_id);
  EXPECT_EQ(copy->payload["rationale"], "[REDACTED:github_pat]");
  // Reasons of rejections and invalidations are free text too.
  auto reason = redact_memory_event(Event::make(RunId::generate(), "memory.invalidated", {{"reason", secret}}));
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->payload["reason"], "[REDACTED:github_pat]");
  // An empty result means that the original can be used as it is: here because the kind is not
  // covered, although the task holds a secret, and in the next check because nothing matched.
  EXPECT_FALSE(redact_memory_event(Event::make(RunId::generate(), "run.started", {{"task", secret}})));
  EXPECT_FALSE(redact_memory_event(Event::make(RunId::generate(), "memory.cited", {{"rationale", "ok"}})));
}

// Vectors of invalidated or superseded memories leave the loaded vector
// index only once their batch has committed.
TEST(ProjectorVectorIndex, RemovalsFollowTheCommit) {
  morvane::testing::TempDir dir;
  // Uses a database file, unlike fresh_brain, and so has to call initialize itself.
  Connection c = Connection::open(dir / "brain.db", OpenMode::ReadWriteCreate);
  initialize(c);
  RunId run = RunId::generate();
  apply_events(c, {accepted(run, "a", "alpha"), accepted(run, "b", "beta"), accepted(run, "c", "gamma")});
  const std::vector<float> vec = {1.0f, 0.0f, 0.5f, 0.25f};
  auto blob = embed::encode_embedding(vec);
  // There is no WHERE clause, so the three memories share one vector. The index tells them apart
  // by rowid, not by content.
  Statement emb = c.prepare("UPDATE memories SET embedding = ?1, embedding_model = 'test-model'");
  emb.bind_blob(1, blob.data(), blob.size());
  emb.run();
  auto rowid = [&](const char* id) {
    Statement s = c.prepare("SELECT rowid FROM memories WHERE memory_id = ?1");
    s.bind(1, id);
    EXPECT_TRUE(s.step());
    return s.int64(0);
  };
  // Loads the index while the three memories are still valid. Without a loaded index there would
  // be nothing for the later batches to remove from.
  embed::AnnHandle handle = embed::handle_for_query(c, vec.size(), "test-model");
  // The cache must return this same handle, or the checks below would look at a different index
  // from the one apply_events changes.
  ASSERT_EQ(embed::cached_handle(c), handle);
  // Reads the index under its shared lock. The rowid lookup still works after removal, because
  // invalidated and superseded memories keep their table rows.
  auto contains = [&](const char* id) {
    std::shared_lock lock(handle->lock);
    return handle->index.contains(rowid(id));
  };
  ASSERT_TRUE(contains("a") && contains("b") && contains("c"));

  // The callback throws once both events have been projected. Had the vectors been dropped during
  // projection, the rollback could not have brought them back, and searches would miss memories
  // that are still valid.
  EXPECT_THROW(apply_events(c, {Event::make(run, "memory.invalidated", {{"memory_id", "a"}}),
                                Event::make(run, "memory.superseded", {{"memory_id", "b"}, {"survivor_id", "c"}})},
                            [](Connection&) { throw Error("later check failed"); }),
               Error);
  EXPECT_TRUE(contains("a"));
  EXPECT_TRUE(contains("b"));

  // The same two changes, now committed, take both vectors out of the handle that was loaded
  // earlier, without reloading it.
  apply_events(c, {Event::make(run, "memory.invalidated", {{"memory_id", "a"}}),
                   Event::make(run, "memory.superseded", {{"memory_id", "b"}, {"survivor_id", "c"}})});
  EXPECT_FALSE(contains("a"));
  EXPECT_FALSE(contains("b"));
  EXPECT_TRUE(contains("c"));
  embed::invalidate_sidecar(c);
}

}  // namespace
}  // namespace morvane::brain::projector_test
