// The two admin-run roads around the repository ingest.
#include <nlohmann/json.hpp>

#include "brain/ingest.h"
#include "brain/project.h"
#include "core/util/fs.h"

namespace morvane::brain {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TASK = "repo ingest";
constexpr std::string_view LOCK_LABEL = "brain ingest-repo";
constexpr std::string_view REMOTE_LOCK_LABEL = "brain ingest-repo (remote)";
constexpr std::string_view EVENT_KIND = "repo.ingested";

core::Event ingested_event(const core::RunId& run_id, const RepoIngestSummary& s) {
  nlohmann::json payload = nlohmann::json::object();
  payload["repo_root"] = util::path_text(s.repo_root);
  payload["indexed_files"] = s.indexed_files;
  payload["skipped_files"] = s.skipped_files;
  payload["manifests"] = s.manifests;
  return core::Event::make(run_id, EVENT_KIND, std::move(payload));
}

RepoIngestSummary ingest_in_run(ProjectHandle& project, std::string_view lock_label,
                                const std::optional<std::string>& stored_root) {
  // The run has to exist before the ingest starts, because ingest::ingest_repo takes no lock
  // itself and relies on its caller holding the writer lock.
  AdminRun run(project, lock_label, TASK);
  RepoIngestSummary summary = ingest::ingest_repo(project.conn, project.paths.root, project.config, stored_root);
  // The event carries the summary's counts, so it can only be built once the ingest has returned;
  // an exception from the ingest leaves this function before anything is applied.
  run.apply({ingested_event(run.run_id(), summary)});
  return summary;
}

}  // namespace

RepoIngestSummary ingest_repo(const std::filesystem::path& start) {
  ProjectHandle project = load_project(start);
  return ingest_in_run(project, LOCK_LABEL, std::nullopt);
}

RepoIngestSummary ingest_repo_at_root(const std::filesystem::path& brain_root,
                                      const std::filesystem::path& checkout_dir) {
  ProjectHandle project = load_project_at_root(brain_root);
  std::error_code ec;
  const fs::path brain_canonical = fs::canonical(brain_root, ec);
  const std::string stored_root = util::path_text(ec ? brain_root : brain_canonical);
  // The same ec serves both lookups: canonical clears it on success, so a failure for the brain
  // root does not decide which checkout path is used.
  const fs::path checkout = fs::canonical(checkout_dir, ec);
  // Only the path is redirected; project.conn still belongs to the brain. This must precede
  // ingest_in_run, which walks project.paths.root.
  project.paths.root = ec ? checkout_dir : checkout;
  return ingest_in_run(project, REMOTE_LOCK_LABEL, stored_root);
}

}  // namespace morvane::brain
