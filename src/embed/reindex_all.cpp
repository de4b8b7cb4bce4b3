// Re-embedding a whole workspace: the project brain, then the per-user brain,
// sharing one remaining limit.
#include <optional>

#include "brain/project.h"
#include "brain/user_brain.h"
#include "embed/providers.h"
#include "embed/reindex.h"

namespace morvane::embed {

ReindexReport reindex_all(const std::filesystem::path& workspace, const ReindexOptions& options) {
  // The default embedder is never null, as a failed load yields the no-op one, so it can be
  // dereferenced directly.
  return reindex_all_with_embedder(workspace, options, *open_default_embedder());
}

ReindexReport reindex_all_with_embedder(const std::filesystem::path& workspace, const ReindexOptions& options,
                                        const Embedder& embedder) {
  ReindexReport report;
  report.model = embedder.model_id();
  report.embedder_noop = embedder.is_noop();
  // A copy, because each run lowers it. With a limit of 100 and 70 project updates, the user brain
  // gets 30; at zero it is still opened and its total counted.
  std::optional<std::size_t> remaining = options.limit;

  if (options.scope != ReindexScope::User) {
    brain::ProjectHandle project = brain::load_project(workspace);
    report.project = reindex_one_conn(project.conn, "project", embedder, options.dry_run, options.force, remaining);
  }
  if (options.scope != ReindexScope::Repo) {
    std::optional<brain::Connection> user = brain::open_user_brain();
    // Without a user brain its report keeps ran false, which sets it apart from a brain with no
    // memories.
    if (user) {
      report.user = reindex_one_conn(*user, "user", embedder, options.dry_run, options.force, remaining);
    }
  }
  return report;
}

}  // namespace morvane::embed
