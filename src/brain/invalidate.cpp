/*
 * Takes memories out of use in two ways: invalidation is an event applied through an admin run,
 * while settling a conflict writes directly under a project lock taken here. Pruning builds on the
 * first: it lists candidates over a connection of its own, closes that, and then calls
 * invalidate_memory once per candidate. Each of those calls opens the project and starts its run
 * afresh, so a prune is a series of separate invalidations and not one transaction.
 */
#include "brain/invalidate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "brain/project.h"
#include "brain/user_brain.h"
#include "core/event.h"
#include "core/util/user_brain_grant.h"
#include "core/util/error.h"
#include "core/util/text.h"
#include "embed/conflict.h"

namespace morvane::brain {
namespace {

using Json = nlohmann::json;

constexpr std::string_view CONFLICT_RESOLUTIONS[] = {"kept_new", "kept_existing", "kept_both"};

// The same check (and message) as the conflict store makes, made here before
// anything is opened or locked.
void check_resolution(std::string_view resolution) {
  // Trimming serves only this check and its message; resolve_conflict hands the caller's untrimmed
  // text on to the conflict store.
  std::string_view trimmed = util::trim(resolution);
  if (std::find(std::begin(CONFLICT_RESOLUTIONS), std::end(CONFLICT_RESOLUTIONS), trimmed) ==
      std::end(CONFLICT_RESOLUTIONS)) {
    throw Error("invalid conflict resolution " + util::debug_quote(trimmed) +
                "; expected kept_new | kept_existing | kept_both");
  }
}

// The divisor is kept at 1 or more, so a count of 0 yields the score itself and not a division by
// zero.
double usefulness_ratio(const PruneCandidate& c) {
  return static_cast<double>(c.usefulness_score) / static_cast<double>(std::max<std::uint32_t>(c.use_count, 1));
}

}  // namespace

void invalidate_memory(const std::filesystem::path& workspace, std::string_view memory_id,
                       const std::optional<std::string>& reason) {
  ProjectHandle project = load_project(workspace);
  {
    // COUNT(*) yields a row even when nothing matches, so the result of step needs no check. The
    // inner block destroys the statement before the admin run begins.
    Statement s = project.conn.prepare("SELECT COUNT(*) FROM memories WHERE memory_id = ?1");
    s.bind(1, memory_id);
    s.step();
    if (s.int64(0) == 0) throw Error("memory not found: " + std::string(memory_id));
  }
  AdminRun run(project, INVALIDATE_LOCK_LABEL, INVALIDATE_TASK);
  Json payload = Json::object();
  payload["memory_id"] = std::string(memory_id);
  // "  stale " is recorded as "stale", while a reason of blanks alone falls back to the default.
  payload["reason"] = reason && !util::is_blank(*reason) ? std::string(util::trim(*reason))
                                                         : std::string(DEFAULT_INVALIDATE_REASON);
  std::vector<core::Event> events;
  events.push_back(core::Event::make(run.run_id(), "memory.invalidated", std::move(payload)));
  run.apply(std::move(events));
}

bool resolve_conflict(const std::filesystem::path& workspace, std::string_view conflict_id,
                      std::string_view resolution) {
  check_resolution(resolution);
  ProjectHandle project = load_project(workspace);
  // The lock covers the writes to both brains.
  ProjectLock lock = ProjectLock::acquire(project.paths, RESOLVE_CONFLICT_LOCK_LABEL, std::nullopt);
  // A conflict settled here ends the call, so a conflict with the same id in the per-user brain
  // stays untouched.
  if (embed::resolve_conflict(project.conn, conflict_id, resolution)) return true;
  // A caller without the right to change the shared per-user brain (a
  // server request made with a repository token) never reaches it.
  if (!util::user_brain_writes_allowed()) return false;
  const bool use_user_brain = project.config.morvane.use_user_brain;
  { Connection closed = std::move(project.conn); }
  // The project connection was moved into a block of its own and closed there, so the two
  // databases are not open together, yet the lock is still held. No per-user brain means nothing
  // was settled.
  std::optional<Connection> user = open_user_brain_for_config(use_user_brain);
  if (!user) return false;
  return embed::resolve_conflict(*user, conflict_id, resolution);
}

std::string prune_reason(float usefulness_score, std::uint32_t use_count) {
  // For example, a score of -3 over 4 uses gives -0.75 and the text "pruned_by_usefulness
  // ratio=-0.75 use_count=4".
  const float ratio = usefulness_score / static_cast<float>(std::max<std::uint32_t>(use_count, 1));
  std::string number;
  // NaN and the infinities are spelled out by hand because printf's text for them varies between
  // platforms.
  if (std::isnan(ratio)) {
    number = "NaN";
  } else if (std::isinf(ratio)) {
    number = ratio > 0 ? "+inf" : "-inf";
  } else {
    // The largest float has 39 digits before the point; with sign, point and two decimals that
    // makes 43 characters, well within the buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.2f", static_cast<double>(ratio));
    number = buf;
  }
  return "pruned_by_usefulness ratio=" + number + " use_count=" + std::to_string(use_count);
}

PruneSummary prune_low_usefulness(const std::filesystem::path& workspace, const PruneOptions& options) {
  // At least one use is required, which keeps rows with a zero divisor out of the candidates.
  const std::uint32_t min_uses = std::max<std::uint32_t>(options.min_uses, 1);
  PruneSummary summary;
  {
    // This block closes the project and its statement before the apply loop, where
    // invalidate_memory opens the project again.
    ProjectHandle project = load_project(workspace);
    std::string sql =
        "SELECT memory_id, scope, kind, text, use_count, usefulness_score FROM memories "
        "WHERE invalidated_at IS NULL AND superseded_by IS NULL AND use_count >= ?1 "
        "AND (usefulness_score / CAST(use_count AS REAL)) <= ?2";
    // ?3 is in the text only when a scope is given, so the bind below must depend on the same
    // condition.
    if (options.scope) sql += " AND lower(scope) = lower(?3)";
    sql += " ORDER BY (usefulness_score / CAST(use_count AS REAL)) ASC";
    Statement s = project.conn.prepare(sql);
    s.bind(1, min_uses).bind(2, static_cast<double>(options.max_ratio));
    if (options.scope) s.bind(3, *options.scope);
    while (s.step()) {
      summary.candidates.push_back(PruneCandidate{s.text(0), s.text(1), s.text(2), s.text(3), s.uint32(4),
                                                  static_cast<float>(s.real(5))});
    }
  }
  // The query ordered by stored doubles and left ties open. This sort uses the float scores being
  // returned: -1 over 2 uses and -2 over 4 are both -0.5, and the memory with 4 uses comes first.
  std::stable_sort(summary.candidates.begin(), summary.candidates.end(),
                   [](const PruneCandidate& a, const PruneCandidate& b) {
                     const double ra = usefulness_ratio(a);
                     const double rb = usefulness_ratio(b);
                     if (ra < rb) return true;
                     if (rb < ra) return false;
                     return a.use_count > b.use_count;  // equal, or not comparable
                   });
  if (!options.apply) return summary;
  for (const PruneCandidate& c : summary.candidates) {
    // The try sits inside the loop so that one failure, such as a memory that is gone by now, does
    // not stop the rest; invalidations already made stay.
    try {
      invalidate_memory(workspace, c.memory_id, prune_reason(c.usefulness_score, c.use_count));
      ++summary.invalidated;
    } catch (const std::exception&) {
      ++summary.failed;
    }
  }
  return summary;
}

}  // namespace morvane::brain
