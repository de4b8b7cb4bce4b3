/*
 * Builds the report by reading the run's terminal event, then its citations, then the memories
 * injected into its context. blame_run ties these together: the citation pass collects the cited
 * ids, and the injection pass leaves out any id in that set, so the citation pass has to run
 * first. Both passes resolve ids through the project connection and, when it is open, the per-user
 * one. The to_json_value methods turn the finished report into JSON without touching a database.
 */
#include "brain/blame.h"

#include <set>
#include <utility>

#include "brain/memory_rows.h"
#include "brain/project.h"
#include "brain/user_brain.h"
#include "core/util/error.h"
#include "core/util/json.h"

namespace morvane::brain {
namespace {

using nlohmann::json;

// An absent value becomes an explicit null, so the key is still present in the output.
json optional_text_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

struct Outcome {
  // Stays "unknown" when the run has no terminal event, for example while it is still going.
  std::string outcome = "unknown";
  std::optional<std::string> failure_category;
};

// Only the latest terminal event counts: a run.failed followed by a run.finished with a later ts
// reports "success" and no failure category. The ordering compares ts as stored.
Outcome read_outcome(Connection& conn, const std::string& run_id) {
  Statement s = conn.prepare(
      "SELECT kind, payload_json FROM events WHERE run_id = ?1 AND kind IN ('run.finished', 'run.failed', "
      "'run.aborted') ORDER BY ts DESC LIMIT 1");
  s.bind(1, run_id);
  Outcome out;
  if (!s.step()) return out;
  const std::string kind = s.text(0);
  if (kind == "run.finished") {
    out.outcome = "success";
  } else if (kind == "run.aborted") {
    out.outcome = "aborted";
  } else {
    // The query admits just three kinds, so this branch is reached only for run.failed.
    out.outcome = "failed";
    // The category is informative only: a payload that does not read loses
    // it rather than failing the report.
    std::optional<util::Json> payload = util::parse_json(s.text(1));
    if (payload && payload->is_object()) {
      auto category = payload->find("category");
      if (category != payload->end() && category->is_string()) out.failure_category = category->get<std::string>();
    }
  }
  return out;
}

struct CitationRow {
  std::string memory_id;
  std::int64_t turn;
  std::optional<std::string> rationale;
  std::string cited_at;
};

// Returns one entry per row without merging; the column indexes below follow the order of the
// SELECT list.
std::vector<CitationRow> read_citations(Connection& conn, const std::string& run_id) {
  Statement s = conn.prepare(
      "SELECT memory_id, turn, rationale, cited_at FROM memory_citations WHERE run_id = ?1 "
      "ORDER BY turn ASC, cited_at ASC");
  s.bind(1, run_id);
  std::vector<CitationRow> rows;
  while (s.step()) rows.push_back(CitationRow{s.text(0), s.int64(1), s.optional_text(2), s.text(3)});
  return rows;
}

}  // namespace

json CitedMemory::to_json_value() const {
  return json{{"cited_at", cited_at},
              {"kind", kind},
              {"memory_id", memory_id},
              {"rationale", optional_text_json(rationale)},
              {"scope", scope},
              {"text_preview", text_preview},
              {"turn", turn}};
}

json SilentMemory::to_json_value() const {
  return json{{"kind", kind}, {"memory_id", memory_id}, {"scope", scope}, {"text_preview", text_preview}};
}

json BlameReport::to_json_value() const {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  json cited_json = json::array();
  for (const CitedMemory& c : cited) cited_json.push_back(c.to_json_value());
  json silent_json = json::array();
  for (const SilentMemory& m : silent_passengers) silent_json.push_back(m.to_json_value());
  return json{{"cited", std::move(cited_json)},
              {"failure_category", optional_text_json(failure_category)},
              {"outcome", outcome},
              {"run_id", run_id},
              {"silent_passengers", std::move(silent_json)}};
}

// The set both removes duplicates and sorts, so the query needs no ORDER BY: payloads listing
// ["m2", "m1"] and ["m2", ""] give m1, m2.
std::vector<std::string> collect_injected_memory_ids_for_blame(Connection& conn, const std::string& run_id) {
  Statement s = conn.prepare("SELECT payload_json FROM events WHERE run_id = ?1 AND kind = 'context.injected'");
  s.bind(1, run_id);
  std::set<std::string> ids;
  while (s.step()) {
    std::optional<util::Json> payload = util::parse_json(s.text(0));
    // Stricter than read_outcome: skipping this payload would quietly shorten the list of silent
    // passengers, so the whole report fails instead.
    if (!payload) throw Error("invalid context.injected payload of run " + run_id + ": not valid JSON");
    // Valid JSON of another shape, or without a memory_ids array, simply contributes no ids.
    if (!payload->is_object()) continue;
    auto memory_ids = payload->find("memory_ids");
    if (memory_ids == payload->end() || !memory_ids->is_array()) continue;
    for (const util::Json& id : *memory_ids) {
      if (id.is_string() && !id.get_ref<const std::string&>().empty()) ids.insert(id.get<std::string>());
    }
  }
  return {ids.begin(), ids.end()};
}

BlameReport blame_run(const std::filesystem::path& start, const std::string& run_id) {
  ProjectHandle project = load_project(start);
  std::optional<Connection> user = open_user_brain_readonly_for_config(project.config.morvane.use_user_brain);
  // Points into `user`, which must stay alive and unmoved while the pointer is in use; null means
  // there is no per-user brain to consult.
  Connection* user_conn = user ? &*user : nullptr;

  BlameReport report;
  report.run_id = run_id;
  Outcome outcome = read_outcome(project.conn, run_id);
  report.outcome = std::move(outcome.outcome);
  report.failure_category = std::move(outcome.failure_category);

  std::set<std::string> cited_ids;
  for (CitationRow& row : read_citations(project.conn, run_id)) {
    // Copied into the set before the id is moved into the report below.
    cited_ids.insert(row.memory_id);
    ResolvedMemory m = resolve_memory(project.conn, user_conn, row.memory_id);
    report.cited.push_back(CitedMemory{std::move(row.memory_id), row.turn, std::move(row.rationale),
                                       std::move(row.cited_at), text_preview(m.text), std::move(m.scope),
                                       std::move(m.kind)});
  }

  for (std::string& id : collect_injected_memory_ids_for_blame(project.conn, run_id)) {
    // With a, b and c injected and only b cited, a and c are silent. A memory cited but never
    // injected still appears in the cited list, since that pass does not look at injections.
    if (cited_ids.count(id) > 0) continue;
    ResolvedMemory m = resolve_memory(project.conn, user_conn, id);
    report.silent_passengers.push_back(
        SilentMemory{std::move(id), text_preview(m.text), std::move(m.scope), std::move(m.kind)});
  }
  return report;
}

}  // namespace morvane::brain
