// The listing of a project's most recent runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane::brain {

struct RunSummary {
  std::string run_id;
  std::string task;
  std::string started_at;                   // stored RFC 3339 text
  std::optional<std::string> terminal_kind;  // none while the run has not ended
};

// The most recent runs (at most 100), latest started_at first. Opens the
// project read-write (load_project) for the call. Throws the open error or
// the strict-read error of a malformed row.
std::vector<RunSummary> list_runs(const std::filesystem::path& start);

}  // namespace morvane::brain
