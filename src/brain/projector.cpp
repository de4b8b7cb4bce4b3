/*
 * Turns a batch of events into log rows and into changes of the tables built from them. For each
 * event, apply_events redacts it, appends it with insert_event and hands the same redacted event
 * to project_redacted, which picks a projection by kind. The order matters: when a run ends, its
 * scoring reads back the context events logged for it and the citations projected so far. Ids
 * whose vectors must go are gathered in a list during the batch and leave the vector index once
 * the commit has succeeded. project_event does the projection step alone.
 */
#include "brain/projector.h"

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <set>

#include "brain/redact.h"
#include "brain/schema.h"
#include "core/util/error.h"
#include "core/util/json.h"
#include "core/util/time_text.h"
#include "embed/ann.h"

namespace morvane::brain {
namespace {

using Json = nlohmann::json;

// Payload readers: a value of the wrong JSON type counts as missing.
const Json* member(const Json& payload, const char* key) {
  // A key that holds JSON null is found and gives a non-null pointer; the typed readers below then
  // reject it. A caller that uses the pointer directly, as project_memory_accepted does for its
  // snapshot, stores such a value as the text "null".
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// An empty string is a value, not a missing one, so the fallbacks that callers give with value_or
// apply only to an absent key or a non-string.
std::optional<std::string> str(const Json& payload, const char* key) {
  const Json* v = member(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Integers are taken as well as floats: a confidence of 1 reads as 1.0.
std::optional<double> number(const Json& payload, const char* key) {
  const Json* v = member(payload, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A JSON integer that fits in a signed 64-bit value; floats and larger
// unsigned values count as missing.
std::optional<std::int64_t> integer(const Json& payload, const char* key) {
  const Json* v = member(payload, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // nlohmann parses a non-negative integer as unsigned, so a parsed count such as 3 takes this
  // branch and -2 the return below. 9223372036854775807 still fits; one more would turn negative
  // in the cast and is reported as missing instead.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// The memory texts, proposals and rationales, and the free-text reasons of
// rejections and invalidations (which carry pasted text just as often).
bool is_redacted_kind(const std::string& kind) {
  return kind == "memory.accepted" || kind == "memory.proposed" || kind == "memory.cited" ||
         kind == "memory.rejected" || kind == "memory.invalidated";
}

// A row that conflicts with a stored one is ignored, so a repeated run.started leaves the first
// task and start time alone. The cost begins at 0 and is set by project_run_ended.
void project_run_started(Connection& conn, const core::Event& e, const std::string& ts) {
  Statement s = conn.prepare(
      "INSERT OR IGNORE INTO runs (run_id, project_id, task, started_at, model, total_cost_usd) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 0)");
  s.bind(1, e.run_id.to_string());
  s.bind(2, str(e.payload, "project_id").value_or("unknown"));
  s.bind(3, str(e.payload, "task").value_or(""));
  s.bind(4, ts);
  s.bind(5, str(e.payload, "model"));
  s.run();
}

// Closes the run row, then scores the memories that were put into the run's context. Each injected
// id gets one use and a change of usefulness: in a finished run 1.0 if the run cited it and 0.1 if
// not, in a failed run the same amounts subtracted. With A and B injected and only A cited,
// run.finished gives A +1.0 and B +0.1, run.failed gives A -1.0 and B -0.1. A memory that was
// cited but not injected is not scored.
void project_run_ended(Connection& conn, const core::Event& e, const std::string& ts) {
  const std::string run_id = e.run_id.to_string();
  {
    Statement s = conn.prepare("UPDATE runs SET ended_at = ?2, terminal_kind = ?3, total_cost_usd = ?4 WHERE run_id = ?1");
    s.bind(1, run_id).bind(2, ts).bind(3, e.kind).bind(4, number(e.payload, "total_cost_usd").value_or(0.0));
    s.run();
  }
  // The run row is already updated at this point; aborted runs and "Gate" failures skip only the
  // scoring. A failure without a category compares unequal to "Gate" and so does count against the
  // memories.
  if (e.kind == "run.aborted") return;
  if (e.kind == "run.failed" && str(e.payload, "category") == std::optional<std::string>("Gate")) return;
  const bool finished = e.kind == "run.finished";
  const double cited_delta = finished ? 1.0 : -1.0;
  const double uncited_delta = finished ? 0.1 : -0.1;

  std::set<std::string> injected;  // byte order, each id once
  {
    // The injected ids come from the logged payloads, so a context.injected event must be in
    // events before the run's end is projected. apply_events sees to this within a batch by
    // inserting each event before it projects the next.
    Statement s = conn.prepare("SELECT payload_json FROM events WHERE run_id = ?1 AND kind = 'context.injected'");
    s.bind(1, run_id);
    while (s.step()) {
      std::string text = s.text(0);
      Json payload;
      try {
        payload = Json::parse(text);
      } catch (const Json::exception& err) {
        // One payload that does not parse stops the projection; inside apply_events the throw
        // rolls back the whole batch, the run's end included.
        throw Error(std::string(error_text(err)));
      }
      const Json* ids = member(payload, "memory_ids");
      if (!ids || !ids->is_array()) continue;
      for (const Json& id : *ids) {
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) injected.insert(id.get<std::string>());
      }
    }
  }
  if (injected.empty()) return;

  std::set<std::string> cited;
  {
    // Only citations projected so far count. Those of a memory superseded in the meantime have
    // moved to its survivor, so the old id then scores as uncited.
    Statement s = conn.prepare("SELECT DISTINCT memory_id FROM memory_citations WHERE run_id = ?1");
    s.bind(1, run_id);
    while (s.step()) cited.insert(s.text(0));
  }
  Statement use = conn.prepare(
      "UPDATE memories SET use_count = use_count + 1, usefulness_score = usefulness_score + ?2, last_used_at = ?3 "
      "WHERE memory_id = ?1");
  Statement useful = conn.prepare("UPDATE memories SET last_useful_at = ?2 WHERE memory_id = ?1");
  for (const std::string& id : injected) {
    const bool was_cited = cited.count(id) > 0;
    // Both statements are prepared once and run per id. SQLite refuses to bind on a statement that
    // was stepped and not yet reset, so the reset must come first.
    use.reset();
    use.bind(1, id).bind(2, was_cited ? cited_delta : uncited_delta).bind(3, ts);
    use.run();
    // last_useful_at moves only for a citation in a finished run, whereas last_used_at above moves
    // for every injected memory, after a failure too.
    if (finished && was_cited) {
      useful.reset();
      useful.bind(1, id).bind(2, ts);
      useful.run();
    }
  }
}

// Without a memory_id nothing is projected; the other memory projections treat a missing id they
// need the same way. REPLACE lets the later of two citations with the same unique key win, with
// its time and rationale. A missing turn is stored as 0.
void project_memory_cited(Connection& conn, const core::Event& e, const std::string& ts) {
  auto memory_id = str(e.payload, "memory_id");
  if (!memory_id) return;
  Statement s = conn.prepare(
      "INSERT OR REPLACE INTO memory_citations (run_id, memory_id, turn, cited_at, rationale) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, e.run_id.to_string()).bind(2, *memory_id).bind(3, integer(e.payload, "turn").value_or(0)).bind(4, ts);
  s.bind(5, str(e.payload, "rationale"));
  s.run();
}

// Marks the memory and keeps its row. The id is queued for removal from the vector index even when
// no row matched; the caller decides when that removal is carried out.
void project_memory_invalidated(Connection& conn, const core::Event& e, const std::string& ts,
                                std::vector<std::string>& removals) {
  auto memory_id = str(e.payload, "memory_id");
  if (!memory_id) return;
  Statement s = conn.prepare("UPDATE memories SET invalidated_at = ?2, invalidated_reason = ?3 WHERE memory_id = ?1");
  s.bind(1, *memory_id).bind(2, ts).bind(3, str(e.payload, "reason"));
  s.run();
  removals.push_back(*memory_id);
}

// Sets the status whatever it was before. That the proposal is still pending is checked by
// reject_proposal, under the writer lock, before it makes the event.
void project_memory_rejected(Connection& conn, const core::Event& e, const std::string& ts) {
  auto proposal_id = str(e.payload, "proposal_id");
  if (!proposal_id) return;
  Statement s = conn.prepare(
      "UPDATE memory_proposals SET status = 'rejected', decided_at = ?2, decided_by = 'cli', decided_reason = ?3 "
      "WHERE proposal_id = ?1");
  s.bind(1, *proposal_id).bind(2, ts).bind(3, str(e.payload, "reason"));
  s.run();
}

// Builds the memory row and its full-text row from the event alone. It leaves memory_proposals
// untouched: accept_proposal changes the proposal's status through the in_transaction callback of
// the same batch.
void project_memory_accepted(Connection& conn, const core::Event& e, const std::string& ts) {
  auto memory_id = str(e.payload, "memory_id");
  if (!memory_id) return;
  const std::string event_id = e.event_id.to_string();
  const std::string scope = str(e.payload, "scope").value_or("global_user");
  const std::string kind = str(e.payload, "kind").value_or("fact");
  const std::string text = str(e.payload, "text").value_or("");
  const std::string normalized = str(e.payload, "normalized_text").value_or(text);
  const double confidence = number(e.payload, "confidence").value_or(1.0);
  const Json* snapshot = member(e.payload, "provenance_snapshot");
  // nlohmann turns a list of pairs whose first items are strings into a JSON object, here one that
  // names the accepting event as the source.
  const std::string snapshot_text =
      snapshot ? util::json_compact(*snapshot) : util::json_compact(Json{{"event_id", event_id}, {"source", "event"}});
  {
    // REPLACE deletes a row that conflicts on a unique key before inserting, so a memory accepted
    // again under its id starts over: use_count is 0, and columns not listed here, such as
    // superseded_by and invalidated_at, fall back to their defaults.
    Statement s = conn.prepare(
        "INSERT OR REPLACE INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
        "source_event_id, provenance_snapshot_json, created_at, use_count) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)");
    s.bind(1, *memory_id).bind(2, scope).bind(3, kind).bind(4, text).bind(5, normalized).bind(6, confidence);
    s.bind(7, event_id).bind(8, snapshot_text).bind(9, ts);
    s.run();
  }
  // Every older full-text row of this id goes, also one left without its
  // memory row (another program may have deleted the memory): one row per
  // memory, or a search would list it twice. Found by index, so bulk
  // accepts stay linear in the brain's size.
  delete_memory_fts_rows(conn, *memory_id);
  Statement s = conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, ?3, ?4)");
  s.bind(1, *memory_id).bind(2, text).bind(3, kind).bind(4, scope);
  s.run();
}

// Stores the proposal as pending whatever an earlier row with the same key said, since REPLACE
// drops that row along with its decision.
void project_memory_proposed(Connection& conn, const core::Event& e) {
  auto proposal_id = str(e.payload, "proposal_id");
  if (!proposal_id) return;
  const Json* sources = member(e.payload, "source_event_ids");
  const std::string sources_text = sources ? util::json_compact(*sources) : std::string("[]");
  Statement s = conn.prepare(
      "INSERT OR REPLACE INTO memory_proposals (proposal_id, run_id, scope, kind, text, rationale, "
      "proposed_confidence, source_event_ids_json, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')");
  s.bind(1, *proposal_id).bind(2, e.run_id.to_string()).bind(3, str(e.payload, "scope").value_or("run"));
  s.bind(4, str(e.payload, "kind").value_or("fact")).bind(5, str(e.payload, "text").value_or(""));
  s.bind(6, str(e.payload, "rationale").value_or("")).bind(7, number(e.payload, "proposed_confidence").value_or(0.5));
  s.bind(8, sources_text);
  s.run();
}

// Folds one memory into another. The old row stays and points to the survivor, the survivor takes
// the deltas and the citations, and the old id leaves full-text search and the vector index. Both
// ids are required, or nothing changes.
void project_memory_superseded(Connection& conn, const core::Event& e, std::vector<std::string>& removals) {
  auto superseded = str(e.payload, "memory_id");
  auto survivor = str(e.payload, "survivor_id");
  if (!superseded || !survivor) return;
  const std::int64_t count_delta = integer(e.payload, "use_count_delta").value_or(0);
  const double score_delta = number(e.payload, "score_delta").value_or(0.0);
  {
    Statement s = conn.prepare("UPDATE memories SET superseded_by = ?2 WHERE memory_id = ?1");
    s.bind(1, *superseded).bind(2, *survivor);
    s.run();
  }
  // The deltas come from the event and are not read from the old row, which keeps its own figures.
  // A survivor at use_count 5 and score 2.0 with deltas 3 and 1.2 ends at 8 and 3.2.
  if (count_delta != 0 || !(score_delta == 0.0)) {
    Statement s = conn.prepare(
        "UPDATE memories SET use_count = use_count + ?2, usefulness_score = usefulness_score + ?3 WHERE memory_id = ?1");
    s.bind(1, *survivor).bind(2, count_delta).bind(3, score_delta);
    s.run();
  }
  struct Citation {
    std::string run_id;
    std::int64_t turn;
    std::string cited_at;
    std::optional<std::string> rationale;
  };
  // All rows are read before the first insert, because the inserts go to the table being read and
  // SQLite does not define whether a running SELECT sees them.
  std::vector<Citation> citations;
  {
    Statement s = conn.prepare("SELECT run_id, turn, cited_at, rationale FROM memory_citations WHERE memory_id = ?1");
    s.bind(1, *superseded);
    while (s.step()) citations.push_back({s.text(0), s.int64(1), s.text(2), s.optional_text(3)});
  }
  {
    // Where the survivor already has a citation with the same unique key, its own row and
    // rationale are kept; the one not copied goes with the delete below.
    Statement s = conn.prepare(
        "INSERT OR IGNORE INTO memory_citations (run_id, memory_id, turn, cited_at, rationale) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const Citation& c : citations) {
      s.reset();
      s.bind(1, c.run_id).bind(2, *survivor).bind(3, c.turn).bind(4, c.cited_at).bind(5, c.rationale);
      s.run();
    }
  }
  {
    Statement s = conn.prepare("DELETE FROM memory_citations WHERE memory_id = ?1");
    s.bind(1, *superseded);
    s.run();
  }
  delete_memory_fts_rows(conn, *superseded);
  removals.push_back(*superseded);
}

void remove_vectors(Connection& conn, const std::vector<std::string>& memory_ids) {
  for (const std::string& id : memory_ids) embed::on_invalidate(conn, id);
}

}  // namespace

// The shortest accepted text, such as 2024-05-01T10:20:30Z, has 20 characters, so the length test
// also guards the indexing. A year of 10000 has a digit at index 4 and fails there. A year written
// as -001 would pass that test, hence the look at the first character.
std::string ts_text(const core::Event& event) {
  std::string text = util::format_rfc3339(event.ts);
  // Four-digit years only: "YYYY-MM-DDTHH:MM:SS" then the fraction and "Z".
  if (text.size() < 20 || text[4] != '-' || text[0] == '-') {
    throw Error("timestamp format: year outside 0000-9999");
  }
  return text;
}

// Recurses and passes the flag up from the depth where a string changed: if only an inner array
// holds a secret, the outer one reports true as well. Containers are rebuilt even when nothing
// changed, so callers must go by the flag.
std::pair<Json, bool> redact_json_strings(const Json& value) {
  if (value.is_string()) {
    RedactionResult r = redact_secrets(value.get_ref<const std::string&>());
    if (r.redactions.empty()) return {value, false};
    return {Json(std::move(r.text)), true};
  }
  if (value.is_array()) {
    Json out = Json::array();
    bool changed = false;
    for (const Json& item : value) {
      auto [v, c] = redact_json_strings(item);
      out.push_back(std::move(v));
      changed = changed || c;
    }
    return {std::move(out), changed};
  }
  if (value.is_object()) {
    Json out = Json::object();
    bool changed = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto [v, c] = redact_json_strings(it.value());
      out[it.key()] = std::move(v);
      changed = changed || c;
    }
    return {std::move(out), changed};
  }
  return {value, false};
}

// Only the payload is replaced. The copy keeps the event id, run id and time, so its rows match
// the original event.
std::optional<core::Event> redact_memory_event(const core::Event& event) {
  if (!is_redacted_kind(event.kind)) return std::nullopt;
  auto [payload, changed] = redact_json_strings(event.payload);
  if (!changed) return std::nullopt;
  core::Event copy = event;
  copy.payload = std::move(payload);
  return copy;
}

// The row count of run() is dropped, so a caller is not told when the id was already stored.
void insert_event(Connection& conn, const core::Event& event) {
  const std::string payload = util::json_compact(event.payload);
  Statement s = conn.prepare(
      "INSERT OR IGNORE INTO events (event_id, run_id, ts, kind, schema_version, payload_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, event.event_id.to_string()).bind(2, event.run_id.to_string()).bind(3, ts_text(event));
  s.bind(4, event.kind).bind(5, static_cast<std::int64_t>(event.schema_version)).bind(6, payload);
  s.run();
}

namespace {

// Projects an event that has already been through redact_memory_event.
void project_redacted(Connection& conn, const core::Event& e, std::vector<std::string>& removals) {
  // Kinds with no branch here change no table. context.injected is one of them, yet it matters
  // later, when project_run_ended reads it back from events. Only the invalidated and superseded
  // branches add to removals.
  const std::string& kind = e.kind;
  if (kind == "run.started") {
    project_run_started(conn, e, ts_text(e));
  } else if (kind == "run.finished" || kind == "run.failed" || kind == "run.aborted") {
    project_run_ended(conn, e, ts_text(e));
  } else if (kind == "memory.cited") {
    project_memory_cited(conn, e, ts_text(e));
  } else if (kind == "memory.invalidated") {
    project_memory_invalidated(conn, e, ts_text(e), removals);
  } else if (kind == "memory.rejected") {
    project_memory_rejected(conn, e, ts_text(e));
  } else if (kind == "memory.accepted") {
    project_memory_accepted(conn, e, ts_text(e));
  } else if (kind == "memory.proposed") {
    project_memory_proposed(conn, e);
  } else if (kind == "memory.superseded") {
    project_memory_superseded(conn, e, removals);
  }
}

}  // namespace

// Does not write to events. For a run-ending event the run's context.injected events must
// therefore be logged already, or no memory is scored.
void project_event(Connection& conn, const core::Event& event, std::vector<std::string>* vector_removals) {
  std::optional<core::Event> redacted = redact_memory_event(event);
  std::vector<std::string> local;
  project_redacted(conn, redacted ? *redacted : event, vector_removals ? *vector_removals : local);
  if (!vector_removals) remove_vectors(conn, local);
}

void apply_events(Connection& conn, const std::vector<core::Event>& events,
                  const std::function<void(Connection&)>& in_transaction) {
  std::vector<std::string> removals;
  // Stands outside the try block: if the connection is already in a transaction, BEGIN fails and
  // the handler below does not roll back the caller's work.
  conn.exec("BEGIN DEFERRED");
  try {
    for (const core::Event& event : events) {
      std::optional<core::Event> redacted = redact_memory_event(event);
      // The same `stored` event goes to both calls; projecting `event` instead would put
      // unredacted text into the tables.
      const core::Event& stored = redacted ? *redacted : event;
      insert_event(conn, stored);
      project_redacted(conn, stored, removals);
    }
    // The batch's rows are already visible on this connection here. The callback may throw to
    // cancel them, as accept_proposal does when its proposal is no longer pending.
    if (in_transaction) in_transaction(conn);
    conn.exec("COMMIT");
  } catch (...) {
    // A failed COMMIT arrives here too, and SQLite can leave the transaction open after one, so it
    // has to be rolled back before the error goes on.
    conn.rollback_quietly();
    throw;
  }
  // After the commit: a rolled-back batch must leave the index as it was.
  remove_vectors(conn, removals);
}

}  // namespace morvane::brain
