/*
 * Goes through the direct children of the data directory and warms the vector index of those that
 * hold a brain database, one after another. The embedder is fetched once, and its dimension and
 * model id serve for the whole pass. A brain that fails is logged and passed over, so it does not
 * stop the ones after it.
 */
#include "remote/warmup.h"

#include <system_error>
#include <thread>

#include "brain/project.h"
#include "core/paths.h"
#include "core/util/log.h"
#include "embed/ann.h"
#include "embed/embedder.h"
#include "embed/providers.h"

namespace morvane::remote {

namespace {
constexpr std::string_view LOG_TARGET = "morvane_remote";
}

WarmupOps default_warmup_ops() {
  WarmupOps ops;
  ops.default_embedder = [] { return embed::open_default_embedder(); };
  ops.warm_brain = [](const std::filesystem::path& root, std::size_t dim, const std::string& model_id) {
    // The optional lets the handle be made inside the try and outlive it. That way a failed open
    // becomes WarmupOpenError, while an exception from embed::warm below passes through unchanged.
    std::optional<brain::ProjectHandle> project;
    try {
      project.emplace(brain::load_project_readonly_at_root(root));
    } catch (const std::exception& e) {
      throw WarmupOpenError(e.what());
    }
    embed::warm(project->conn, dim, model_id);
  };
  return ops;
}

std::uint64_t run_prewarm(const std::filesystem::path& data_dir, const WarmupOps& ops) {
  std::shared_ptr<embed::Embedder> embedder = ops.default_embedder();
  if (!embedder || embedder->is_noop()) return 0;
  const std::size_t dim = embedder->dim();
  const std::string model_id = embedder->model_id();

  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec);
  if (ec) {
    util::log_warn(LOG_TARGET, "ann prewarm: cannot read data dir; skipping", {{"error", ec.message()}});
    return 0;
  }
  std::uint64_t warmed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path root = it->path();
    // Kept apart from ec, which belongs to the directory listing: an entry that cannot be examined
    // is skipped like one without a brain.
    std::error_code sec;
    if (!std::filesystem::is_directory(root, sec)) continue;
    if (!std::filesystem::exists(root / ".morvane" / "brain.db", sec)) continue;
    const std::string repo = core::display_path(root);
    try {
      ops.warm_brain(root, dim, model_id);
    } catch (const WarmupOpenError& e) {
      util::log_warn(LOG_TARGET, "ann prewarm: open failed", {{"repo", repo}, {"error", e.what()}});
      continue;
    } catch (const std::exception& e) {
      util::log_warn(LOG_TARGET, "ann prewarm: warm failed", {{"repo", repo}, {"error", e.what()}});
      continue;
    }
    ++warmed;
    util::log_info(LOG_TARGET, "ann prewarm: warmed", {{"repo", repo}});
  }
  util::log_info(LOG_TARGET, "ann prewarm: complete", {{"warmed", warmed}});
  return warmed;
}

void spawn_prewarm(std::filesystem::path data_dir, WarmupOps ops) {
  // The closure owns the path and the operations, because the detached thread may outlive the
  // caller's variables.
  std::thread([dir = std::move(data_dir), ops = std::move(ops)] {
    try {
      run_prewarm(dir, ops);
    } catch (...) {
      // Nothing of the warm-up may reach the rest of the server.
    }
  }).detach();
}

}  // namespace morvane::remote
