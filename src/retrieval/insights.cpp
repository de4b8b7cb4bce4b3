/*
 * Builds a statistics report on one project database by running a series of read queries over a
 * single connection, then turns the report into JSON. The window start is settled first, because
 * it shapes the SQL text and the bindings of the windowed statements that follow; proposals and
 * corpus health ignore it. Ratios share one helper that leaves a value absent when its denominator
 * is zero, and the JSON step writes absent values as null. The figures come from separate
 * statements, so a write landing between two of them can make related numbers disagree slightly.
 */
#include "retrieval/insights.h"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include "brain/memory_rows.h"
#include "brain/project.h"
#include "brain/sqlite.h"
#include "core/util/error.h"
#include "core/util/json.h"

namespace morvane::retrieval {
namespace {

using brain::Connection;
using brain::Statement;
using nlohmann::json;

// The window start, when there is one; statements marked windowed gain a
// condition on it, bound as ?1.
class Window {
 public:
  explicit Window(std::optional<std::string> start) : start_(std::move(start)) {}
  bool active() const { return start_.has_value(); }
  // The extra events condition, placed right after the kind condition.
  std::string_view events_clause() const { return active() ? " AND ts >= ?1" : ""; }
  // Must agree with events_clause(): with no window the clause adds no ?1, and SQLite reports a
  // range error when a parameter the statement lacks is bound. With a window, the SQL handed in
  // must therefore contain ?1.
  void bind(Statement& s) const {
    if (start_) s.bind(1, *start_);
  }

 private:
  std::optional<std::string> start_;
};

// Clamps negatives to zero, since a plain cast would turn -1 into 18446744073709551615.
std::uint64_t to_count(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Runs a COUNT(*) statement (binding the window when `window` is given).
std::uint64_t count(Connection& conn, const std::string& sql, const Window* window = nullptr) {
  Statement s = conn.prepare(sql);
  if (window) window->bind(s);
  // A COUNT(*) without GROUP BY yields one row even on an empty table, so this is only a fallback.
  if (!s.step()) return 0;
  return to_count(s.int64(0));
}

// The caller decides through `defined` whether the division makes sense, normally by testing the
// integer denominator for being above zero. 3 over 4 gives 0.75, while 0 over 0 gives an absent
// value instead of NaN.
std::optional<double> quotient(double num, double den, bool defined) {
  if (!defined) return std::nullopt;
  return num / den;
}

// Expects the name in column 0 and its count in column 1. Rows keep the order of the query, so any
// ranking must come from its ORDER BY.
std::vector<NamedCount> named_counts(Connection& conn, const std::string& sql, const Window* window = nullptr) {
  Statement s = conn.prepare(sql);
  if (window) window->bind(s);
  std::vector<NamedCount> out;
  while (s.step()) out.emplace_back(s.text(0), to_count(s.int64(1)));
  return out;
}

// The SQL must select id, text, score and use count in that order, and take its row limit as ?1.
std::vector<MemoryRef> memory_refs(Connection& conn, const char* sql, std::uint32_t top) {
  Statement s = conn.prepare(sql);
  s.bind(1, static_cast<std::int64_t>(top));
  std::vector<MemoryRef> out;
  while (s.step()) {
    out.push_back(MemoryRef{s.text(0), brain::text_preview(s.text(1)), s.real(2), s.uint32(3)});
  }
  return out;
}

// Malformed JSON aborts the whole report instead of skipping one event. Valid JSON of an
// unexpected shape is returned as is, and callers check for an object themselves.
util::Json parse_injected_payload(const std::string& text) {
  std::optional<util::Json> payload = util::parse_json(text);
  if (!payload) throw Error("parse context.injected payload: invalid JSON");
  // The dereferenced optional is an lvalue, so without the move the whole document would be
  // copied.
  return std::move(*payload);
}

// JSON has no notation for NaN or infinity, so these become null just like an absent value.
json optional_json(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

using util::float_json;

json named_counts_json(const std::vector<NamedCount>& counts) {
  json out = json::array();
  for (const auto& [name, n] : counts) out.push_back(json::array({name, n}));
  return out;
}

json refs_json(const std::vector<MemoryRef>& refs) {
  json out = json::array();
  for (const MemoryRef& r : refs) {
    out.push_back(json{{"memory_id", r.memory_id},
                       {"text_preview", r.text_preview},
                       {"use_count", r.use_count},
                       {"usefulness_score", float_json(r.usefulness_score)}});
  }
  return out;
}

// Ranks by average score per use: 3 points over 4 uses (0.75) beats 5 over 10 (0.5), and equal
// ratios go to the more used memory. Requiring one use keeps the divisor above zero, and the cast
// prevents integer division should a score be stored as an integer.
constexpr const char* TOP_USEFUL_SQL =
    "SELECT memory_id, text, usefulness_score, use_count FROM memories WHERE invalidated_at IS NULL AND "
    "superseded_by IS NULL AND use_count >= 1 ORDER BY (usefulness_score / CAST(use_count AS REAL)) DESC, "
    "use_count DESC LIMIT ?1";
// Worst ratio first. A score of -1 over 4 uses (-0.25) qualifies, -0.5 over 5 uses (-0.1) does
// not. The literals 3 and -0.2 repeat INSIGHTS_PRUNE_MIN_USES and INSIGHTS_PRUNE_MAX_RATIO, so
// change them together.
constexpr const char* PRUNE_CANDIDATES_SQL =
    "SELECT memory_id, text, usefulness_score, use_count FROM memories WHERE invalidated_at IS NULL AND "
    "superseded_by IS NULL AND use_count >= 3 AND (usefulness_score / CAST(use_count AS REAL)) <= -0.2 "
    "ORDER BY (usefulness_score / CAST(use_count AS REAL)) ASC LIMIT ?1";

}  // namespace

json InsightsReport::to_json_value() const {
  // A nested brace list becomes an object only while each of its entries is a pair starting with a
  // string; otherwise the library builds an array.
  return json{
      {"citation",
       {{"citation_rate", optional_json(citation.citation_rate)},
        {"cited_total", citation.cited_total},
        {"retrieved_total", citation.retrieved_total},
        {"runs_considered", citation.runs_considered}}},
      {"corpus",
       {{"active", corpus.active},
        {"by_kind", named_counts_json(corpus.by_kind)},
        {"by_scope", named_counts_json(corpus.by_scope)},
        {"invalidated", corpus.invalidated},
        {"open_conflicts", corpus.open_conflicts},
        {"pending_proposals", corpus.pending_proposals},
        {"prune_candidates", refs_json(corpus.prune_candidates)},
        {"top_useful", refs_json(corpus.top_useful)}}},
      {"harvest",
       {{"by_source", named_counts_json(harvest.by_source)},
        {"created_in_window", harvest.created_in_window},
        {"yield_per_run", optional_json(harvest.yield_per_run)}}},
      {"proposals",
       {{"acceptance_rate", optional_json(proposals.acceptance_rate)},
        {"accepted", proposals.accepted},
        {"pending", proposals.pending},
        {"rejected", proposals.rejected}}},
      {"retrieval",
       {{"avg_top_score", optional_json(retrieval.avg_top_score)},
        {"hit_rate", optional_json(retrieval.hit_rate)},
        {"served", retrieval.served},
        {"with_hit", retrieval.with_hit}}},
      {"token_economy",
       {{"avg_capsules", optional_json(token_economy.avg_capsules)},
        {"avg_injected_tokens", optional_json(token_economy.avg_injected_tokens)},
        {"overhead_ratio", optional_json(token_economy.overhead_ratio)},
        {"skip_rate", optional_json(token_economy.skip_rate)}}},
      {"usefulness",
       {{"avg_ratio", optional_json(usefulness.avg_ratio)},
        {"sum_usefulness", float_json(usefulness.sum_usefulness)},
        {"window_failed_nongate", usefulness.window_failed_nongate},
        {"window_finished", usefulness.window_finished},
        {"window_net", usefulness.window_net}}},
  };
}

InsightsReport compute_insights(const std::filesystem::path& workspace, const InsightsOptions& options) {
  brain::ProjectHandle project = brain::load_project(workspace);
  // A reference into `project`, which must outlive every statement prepared below.
  Connection& conn = project.conn;

  const std::uint32_t top = options.top == 0 ? INSIGHTS_DEFAULT_TOP : options.top;
  std::optional<std::string> start = options.since;
  if (!start) {
    const std::uint32_t n = options.last_n_runs == 0 ? INSIGHTS_DEFAULT_LAST_N_RUNS : options.last_n_runs;
    Statement s = conn.prepare("SELECT started_at FROM runs ORDER BY started_at DESC LIMIT 1 OFFSET ?1");
    // The offset counts from zero: n = 50 skips 49 runs and lands on the 50th newest. The zero
    // case was replaced above, so the offset can't go negative.
    s.bind(1, static_cast<std::int64_t>(n) - 1);
    // With fewer than n runs there is no row, `start` stays absent and the windowed figures cover
    // the whole history.
    if (s.step()) start = s.text(0);
  }
  const Window window(std::move(start));
  const Window* w = &window;
  // Either empty or a condition with a leading space, so it can be appended straight after the
  // kind test and followed by further AND terms.
  const std::string ev(window.events_clause());

  InsightsReport r;

  // Retrieval.
  r.retrieval.served = count(conn, "SELECT COUNT(*) FROM events WHERE kind = 'context.served'" + ev, w);
  // A hit has at least one capsule and was not skipped. The flag is tested twice because
  // json_extract returns a JSON true as the integer 1 but the string "true" as text, and SQLite
  // treats these as unequal. The COALESCE defaults keep events without the flag, since comparing
  // NULL would drop them.
  r.retrieval.with_hit = count(conn,
                               "SELECT COUNT(*) FROM events WHERE kind = 'context.served'" + ev +
                                   " AND CAST(COALESCE(json_extract(payload_json,'$.capsule_count'),0) AS INTEGER) "
                                   ">= 1 AND COALESCE(json_extract(payload_json,'$.skipped'),'false') != 'true' AND "
                                   "COALESCE(json_extract(payload_json,'$.skipped'),0) != 1",
                               w);
  {
    Statement s = conn.prepare(
        "SELECT AVG(CAST(json_extract(payload_json,'$.top_score') AS REAL)) FROM events WHERE kind = "
        "'context.served'" +
        ev + " AND CAST(COALESCE(json_extract(payload_json,'$.capsule_count'),0) AS INTEGER) >= 1");
    window.bind(s);
    // AVG ignores rows without a top_score and returns NULL when none is left, which leaves the
    // average absent.
    if (s.step()) r.retrieval.avg_top_score = s.optional_real(0);
  }
  r.retrieval.hit_rate = quotient(static_cast<double>(r.retrieval.with_hit), static_cast<double>(r.retrieval.served),
                                  r.retrieval.served > 0);

  // Proposals (all time).
  for (const auto& [status, n] : named_counts(conn, "SELECT status, COUNT(*) FROM memory_proposals GROUP BY status")) {
    // A status without rows forms no group, so its field keeps the default zero. Other statuses
    // are ignored.
    if (status == "accepted")
      r.proposals.accepted = n;
    else if (status == "rejected")
      r.proposals.rejected = n;
    else if (status == "pending")
      r.proposals.pending = n;
  }
  // Pending proposals stay out of the denominator: 6 accepted, 2 rejected and 5 pending give 6 / 8
  // = 0.75.
  const std::uint64_t decided = r.proposals.accepted + r.proposals.rejected;
  r.proposals.acceptance_rate =
      quotient(static_cast<double>(r.proposals.accepted), static_cast<double>(decided), decided > 0);

  // Corpus health (all time).
  r.corpus.active = count(conn, "SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL");
  r.corpus.invalidated = count(conn, "SELECT COUNT(*) FROM memories WHERE invalidated_at IS NOT NULL");
  r.corpus.by_scope = named_counts(
      conn, "SELECT scope, COUNT(*) FROM memories WHERE invalidated_at IS NULL GROUP BY scope ORDER BY COUNT(*) DESC");
  r.corpus.by_kind = named_counts(
      conn, "SELECT kind, COUNT(*) FROM memories WHERE invalidated_at IS NULL GROUP BY kind ORDER BY COUNT(*) DESC");
  r.corpus.top_useful = memory_refs(conn, TOP_USEFUL_SQL, top);
  r.corpus.prune_candidates = memory_refs(conn, PRUNE_CANDIDATES_SQL, top);
  r.corpus.open_conflicts = count(conn, "SELECT COUNT(*) FROM memory_conflicts WHERE resolved_at IS NULL");
  r.corpus.pending_proposals = count(conn, "SELECT COUNT(*) FROM memory_proposals WHERE status = 'pending'");

  // Harvest (windowed).
  r.harvest.created_in_window = window.active() ? count(conn, "SELECT COUNT(*) FROM memories WHERE created_at >= ?1", w)
                                                : count(conn, "SELECT COUNT(*) FROM memories");
  // Here `w` can be passed in both cases, because binding does nothing without a window. Memories
  // with no recorded source are listed as 'unknown'.
  r.harvest.by_source = named_counts(
      conn,
      std::string("SELECT COALESCE(json_extract(provenance_snapshot_json,'$.source'),'unknown'), COUNT(*) FROM "
                  "memories") +
          (window.active() ? " WHERE created_at >= ?1" : "") +
          " GROUP BY json_extract(provenance_snapshot_json,'$.source') ORDER BY COUNT(*) DESC",
      w);
  // The comparison is inclusive, so the run whose start defines the window is counted too. 120 new
  // memories over 50 runs yield 2.4.
  const std::uint64_t runs = window.active() ? count(conn, "SELECT COUNT(*) FROM runs WHERE started_at >= ?1", w)
                                             : count(conn, "SELECT COUNT(*) FROM runs");
  r.harvest.yield_per_run =
      quotient(static_cast<double>(r.harvest.created_in_window), static_cast<double>(runs), runs > 0);

  // Usefulness.
  {
    // SUM over no rows is NULL; COALESCE makes it 0.0, as this field is a plain double.
    Statement s =
        conn.prepare("SELECT COALESCE(SUM(usefulness_score), 0.0) FROM memories WHERE invalidated_at IS NULL");
    if (s.step()) r.usefulness.sum_usefulness = s.real(0);
  }
  {
    // Averages the ratio of each memory, not the ratio of the totals: 1 over 1 use and 0 over 9
    // uses give 0.5, not 0.1.
    Statement s = conn.prepare(
        "SELECT AVG(usefulness_score / CAST(use_count AS REAL)) FROM memories WHERE invalidated_at IS NULL AND "
        "use_count > 0");
    if (s.step()) r.usefulness.avg_ratio = s.optional_real(0);
  }
  r.usefulness.window_finished = count(conn, "SELECT COUNT(*) FROM events WHERE kind = 'run.finished'" + ev, w);
  // A failure without a category counts as non-gate. Without COALESCE the comparison would yield
  // NULL and the row would be lost.
  r.usefulness.window_failed_nongate = count(conn,
                                             "SELECT COUNT(*) FROM events WHERE kind = 'run.failed'" + ev +
                                                 " AND COALESCE(json_extract(payload_json,'$.category'),'') != 'Gate'",
                                             w);
  // Both sides become signed before subtracting, so 3 finished and 5 failed give -2 instead of
  // wrapping around.
  r.usefulness.window_net = static_cast<std::int64_t>(r.usefulness.window_finished) -
                            static_cast<std::int64_t>(r.usefulness.window_failed_nongate);

  // Citations: unions over the runs that had context injected in the window.
  {
    std::vector<std::string> considered;
    {
      Statement s = conn.prepare("SELECT DISTINCT run_id FROM events WHERE kind = 'context.injected'" + ev);
      window.bind(s);
      while (s.step()) considered.push_back(s.text(0));
    }
    // Sets, so a memory injected or cited in several runs counts once.
    std::set<std::string> retrieved;
    std::set<std::string> cited;
    // The window only selects the runs. For a selected run, all its injected payloads and
    // citations are read, even those from before the window start.
    Statement payloads =
        conn.prepare("SELECT payload_json FROM events WHERE run_id = ?1 AND kind = 'context.injected'");
    Statement citations = conn.prepare("SELECT DISTINCT memory_id FROM memory_citations WHERE run_id = ?1");
    for (const std::string& run_id : considered) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so reset
      // comes first on each pass.
      payloads.reset();
      payloads.bind(1, run_id);
      while (payloads.step()) {
        const util::Json payload = parse_injected_payload(payloads.text(0));
        if (!payload.is_object()) continue;
        auto ids = payload.find("memory_ids");
        if (ids == payload.end() || !ids->is_array()) continue;
        for (const util::Json& id : *ids) {
          if (id.is_string() && !id.get_ref<const std::string&>().empty()) retrieved.insert(id.get<std::string>());
        }
      }
      citations.reset();
      citations.bind(1, run_id);
      while (citations.step()) cited.insert(citations.text(0));
    }
    // Saturates at the 32-bit maximum instead of wrapping to a small number.
    r.citation.runs_considered = considered.size() > std::numeric_limits<std::uint32_t>::max()
                                     ? std::numeric_limits<std::uint32_t>::max()
                                     : static_cast<std::uint32_t>(considered.size());
    r.citation.retrieved_total = retrieved.size();
    r.citation.cited_total = cited.size();
    r.citation.citation_rate =
        quotient(static_cast<double>(cited.size()), static_cast<double>(retrieved.size()), !retrieved.empty());
  }

  // Token economy (windowed).
  {
    // Each sum has its own counter because a payload may carry one field without the other. Token
    // values 100 and 300 plus a payload lacking the field average 200, not 133.
    double tokens_sum = 0.0;
    std::uint64_t tokens_n = 0;
    double capsules_sum = 0.0;
    std::uint64_t capsules_n = 0;
    Statement s = conn.prepare("SELECT payload_json FROM events WHERE kind = 'context.injected'" + ev);
    window.bind(s);
    while (s.step()) {
      const util::Json payload = parse_injected_payload(s.text(0));
      if (!payload.is_object()) continue;
      if (auto t = payload.find("used_tokens"); t != payload.end() && t->is_number()) {
        tokens_sum += t->get<double>();
        ++tokens_n;
      }
      if (auto c = payload.find("capsule_count"); c != payload.end() && c->is_number()) {
        capsules_sum += c->get<double>();
        ++capsules_n;
      }
    }
    r.token_economy.avg_injected_tokens = quotient(tokens_sum, static_cast<double>(tokens_n), tokens_n > 0);
    r.token_economy.avg_capsules = quotient(capsules_sum, static_cast<double>(capsules_n), capsules_n > 0);
    // The same two forms of the flag as in the hit query. No COALESCE is needed here: a missing
    // flag makes both comparisons NULL, and the row is left out.
    const std::uint64_t skipped =
        count(conn,
              "SELECT COUNT(*) FROM events WHERE kind = 'context.served'" + ev +
                  " AND (json_extract(payload_json,'$.skipped') = 1 OR json_extract(payload_json,'$.skipped') = "
                  "'true')",
              w);
    // Reuses the served count taken at the start, which has the same kind and window conditions,
    // so that step has to run earlier.
    r.token_economy.skip_rate =
        quotient(static_cast<double>(skipped), static_cast<double>(r.retrieval.served), r.retrieval.served > 0);
    r.token_economy.overhead_ratio = std::nullopt;
  }
  return r;
}

}  // namespace morvane::retrieval
