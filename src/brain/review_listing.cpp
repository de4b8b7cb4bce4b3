#include "brain/review_listing.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "brain/project.h"
#include "brain/user_brain.h"
#include "core/util/text.h"

namespace morvane::brain {

std::vector<ProposalRow> list_proposals(const std::filesystem::path& workspace, ProposalFilter filter) {
  ProjectHandle project = load_project(workspace);
  std::vector<std::string> conditions;
  std::vector<std::variant<std::string, double>> values;
  if (filter.scope) conditions.emplace_back("scope = ?"), values.emplace_back(std::move(*filter.scope));
  if (filter.kind) conditions.emplace_back("kind = ?"), values.emplace_back(std::move(*filter.kind));
  if (filter.run_id) conditions.emplace_back("run_id = ?"), values.emplace_back(std::move(*filter.run_id));
  if (filter.min_confidence) {
    conditions.emplace_back("proposed_confidence >= ?");
    values.emplace_back(static_cast<double>(*filter.min_confidence));
  }
  if (filter.status && !util::ascii_iequals(*filter.status, "any")) {
    conditions.emplace_back("status = ?");
    values.emplace_back(std::move(*filter.status));
  }
  std::string sql =
      std::string("SELECT ") + PROPOSAL_ROW_COLUMNS + ", decided_reason FROM memory_proposals";
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  // Both numbers are unsigned integers: safe to write into the statement.
  sql += " ORDER BY rowid DESC LIMIT " + std::to_string(filter.limit == 0 ? DEFAULT_PROPOSAL_LIST_LIMIT : filter.limit);
  sql += " OFFSET " + std::to_string(filter.offset);
  Statement s = project.conn.prepare(sql);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::visit([&](const auto& v) { s.bind(static_cast<int>(i + 1), v); }, values[i]);
  }
  std::vector<ProposalRow> rows;
  while (s.step()) {
    ProposalRow r = map_proposal_row(s);
    r.decided_reason = s.optional_text(8);
    rows.push_back(std::move(r));
  }
  return rows;
}

util::Json scoped_conflict_json(const ScopedConflict& conflict) {
  util::Json j = embed::conflict_report_json(conflict.report);
  j["source"] = conflict.source;
  return j;
}

std::vector<ScopedConflict> list_conflicts(const std::filesystem::path& workspace, std::uint32_t limit) {
  std::vector<ScopedConflict> out;
  bool use_user_brain = true;
  {
    ProjectHandle project = load_project_readonly(workspace);
    use_user_brain = project.config.morvane.use_user_brain;
    for (embed::ConflictReport& r : embed::list_unresolved_conflicts(project.conn, limit)) {
      out.push_back({CONFLICT_SOURCE_PROJECT, std::move(r)});
    }
  }
  if (std::optional<Connection> user = open_user_brain_readonly_for_config(use_user_brain)) {
    for (embed::ConflictReport& r : embed::list_unresolved_conflicts(*user, limit)) {
      out.push_back({CONFLICT_SOURCE_USER, std::move(r)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ScopedConflict& a, const ScopedConflict& b) {
    return a.report.detected_at > b.report.detected_at;  // byte order, newest first
  });
  return out;
}

}  // namespace morvane::brain
