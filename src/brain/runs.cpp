#include "brain/runs.h"

#include "brain/project.h"

namespace morvane::brain {

std::vector<RunSummary> list_runs(const std::filesystem::path& start) {
  ProjectHandle project = load_project(start);
  Statement stmt = project.conn.prepare(
      "SELECT run_id, task, started_at, terminal_kind FROM runs ORDER BY started_at DESC LIMIT 100");
  std::vector<RunSummary> runs;
  while (stmt.step()) {
    runs.push_back(RunSummary{stmt.text(0), stmt.text(1), stmt.text(2), stmt.optional_text(3)});
  }
  return runs;
}

}  // namespace morvane::brain
