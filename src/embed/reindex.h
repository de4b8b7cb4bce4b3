// Re-embedding the stored memories of a workspace's brains with one
// embedder: the memories without a vector of its model (or all of them on
// request). Each new vector is written in place by its own UPDATE (no writer
// lock, no transaction), and a brain whose vectors changed has its vector
// index dropped so the next query rebuilds it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/sqlite.h"
#include "embed/embedder.h"

namespace morvane::embed {

inline constexpr std::size_t REINDEX_CHUNK_SIZE = 256;

enum class ReindexScope { Repo, User, All };

// Trimmed, ASCII-lower-cased: "" or "all" -> All; "repo", "project" -> Repo;
// "user", "global" -> User. Throws morvane::Error
// "unknown reindex scope `<trimmed lower-cased text>`".
ReindexScope parse_reindex_scope(std::string_view text);

struct ReindexOptions {
  std::optional<std::size_t> limit;  // most successful re-embeds, both brains together
  bool dry_run = false;
  bool force = false;
  ReindexScope scope = ReindexScope::All;
};

struct BrainReindexReport {
  std::string_view brain;  // "project" or "user"
  std::size_t total = 0;
  std::size_t candidates = 0;
  std::size_t updated = 0;
  std::size_t failed = 0;
  bool ran = false;
};

struct ReindexReport {
  std::string model;
  BrainReindexReport project{"project"};
  BrainReindexReport user{"user"};
  bool embedder_noop = false;
};

// reindex_all_with_embedder with open_default_embedder().
ReindexReport reindex_all(const std::filesystem::path& workspace, const ReindexOptions& options);

// The project brain (unless scope is User), then the per-user brain when it
// is in use (unless scope is Repo). Throws the errors of opening a brain and
// database errors; writes made before a failure stay.
ReindexReport reindex_all_with_embedder(const std::filesystem::path& workspace,
                                        const ReindexOptions& options, const Embedder& embedder);

// One brain. `remaining` is the run's remaining limit, shared across brains
// and changed in place.
BrainReindexReport reindex_one_conn(brain::Connection& conn, std::string_view brain_name,
                                    const Embedder& embedder, bool dry_run, bool force,
                                    std::optional<std::size_t>& remaining);

// Embeds and writes one chunk (emptied). Returns true when the limit stopped
// the run. Throws database errors; embedding problems only count in `failed`.
bool flush_reindex_chunk(brain::Connection& conn, const Embedder& embedder,
                         std::vector<std::pair<std::string, std::string>>& chunk,
                         std::size_t& updated, std::size_t& failed,
                         std::optional<std::size_t>& remaining);

}  // namespace morvane::embed
