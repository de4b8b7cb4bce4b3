// Server-side ingest configuration: the repositories file and the state that
// guards the managed checkouts.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane::remote::ingest {

// A registered repository.
struct RepoSpec {
  std::string url;                    // passed to git as given
  std::optional<std::string> branch;  // absent: the remote's HEAD

  bool operator==(const RepoSpec&) const = default;
};

using RepoMap = std::unordered_map<std::string, RepoSpec>;

// Parses the repositories file (TOML): a `[repos]` table whose keys are
// repository ids and whose values are either a URL string or a table with a
// string `url` and an optional string `branch` (other keys ignored). Keys are
// canonicalised with repo::sanitize_repo_id. A missing `[repos]` table gives
// an empty map. Throws morvane::Error:
//   "parse repos file: <cause>"  (bad TOML; an entry of neither form gives a
//                                 cause holding "data did not match any
//                                 variant of untagged enum RepoSpecRaw")
//   "invalid repo key \"k\": <why>"
//   "duplicate repo key after canonicalization: \"K\" -> \"k\""
// Reading the file is the caller's job ("read repos file <path>: <cause>").
RepoMap load_repos_file(std::string_view text);

// Built once at start-up, then shared read-only; only `lock` changes.
//
// `lock` admits one ingest (git work plus indexing) at a time for the whole
// server. It is a plain std::mutex taken on the blocking pool thread that
// runs the ingest, never on an I/O thread: the work it guards is blocking
// anyway, every git command under it has a time limit, and so a waiter costs
// one pool thread at most for a bounded time while the event loop stays free.
struct IngestState {
  IngestState(std::filesystem::path checkout_dir, RepoMap repos);

  IngestState(const IngestState&) = delete;
  IngestState& operator=(const IngestState&) = delete;

  // Blocks until this caller holds the ingest lock; released with the guard.
  std::unique_lock<std::mutex> acquire() const { return std::unique_lock<std::mutex>(lock); }

  // Canonical checkout directory (start-up created and resolved it).
  const std::filesystem::path checkout_dir;
  // Canonical repository id -> registration.
  const RepoMap repos;
  mutable std::mutex lock;
};

}  // namespace morvane::remote::ingest
