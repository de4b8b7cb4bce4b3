// Server-side ingest configuration: the repositories file and the state that
// guards the managed checkouts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "remote/ingest_queue.h"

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
// server. Waiting for it holds no thread: a request that finds it taken is
// queued as a callback and handed to the blocking pool when its turn comes,
// so queued ingests never starve the requests of other brains.
struct IngestState {
  IngestState(std::filesystem::path checkout_dir, RepoMap repos);

  IngestState(const IngestState&) = delete;
  IngestState& operator=(const IngestState&) = delete;

  // Canonical checkout directory (start-up created and resolved it).
  const std::filesystem::path checkout_dir;
  // Canonical repository id -> registration.
  const RepoMap repos;
  mutable IngestQueue lock;
};

}  // namespace morvane::remote::ingest
