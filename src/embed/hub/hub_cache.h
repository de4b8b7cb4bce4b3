// The local model cache, laid out as the model hub's own clients lay it out,
// so a cache filled by one of them serves the other:
//
//   <root>/models--<owner>--<name>/blobs/<etag>            file contents
//   <root>/models--<owner>--<name>/snapshots/<commit>/<file>  relative symlink
//                                                           to ../../blobs/<etag>
//   <root>/models--<owner>--<name>/refs/main               the commit text
//   <root>/models--<owner>--<name>/blobs/<etag>.incomplete  a download under
//                                                           way, or cut and
//                                                           kept to resume
//   <root>/models--<owner>--<name>/blobs/<etag>.<pid>-<n>.incomplete
//                                                           a private
//                                                           temporary
//
// Every temporary is locked by its writer while written
// (core/util/locked_file.h), so one left by a killed writer can be told from
// one being written.
//
// Lookups read only the disk (no network). Every name that becomes part of a
// path is validated first (hub_names.h); a `refs/main` that does not hold a
// commit is treated as absent. Directories are created 0700.
// Thread-safe and safe between processes: every change is a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/locked_file.h"

namespace morvane::embed::hub {

class HubCache {
 public:
  explicit HubCache(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // <root>/models--owner--name. Throws morvane::Error for an invalid name.
  std::filesystem::path repo_dir(std::string_view repo) const;

  // The commit recorded in refs/main, when it holds a valid commit.
  std::optional<std::string> main_commit(std::string_view repo) const;

  // The snapshot path of `file` at the commit of refs/main, when that entry
  // exists and leads to an existing file. Never touches the network.
  // Invalid repository or file names give nullopt.
  std::optional<std::filesystem::path> lookup(std::string_view repo, std::string_view file) const;

  // The path of blob `etag` (already validated with etag_blob_name).
  std::filesystem::path blob_path(std::string_view repo, std::string_view etag) const;

  // blobs/<etag>.incomplete: the one place a download of blob `etag` is
  // written and kept between attempts, so a cut download can resume.
  std::filesystem::path partial_blob_path(std::string_view repo, std::string_view etag) const;

  // A fresh private temporary in blobs/ (created, locked, removed when
  // dropped) for content that becomes blob `etag` by rename; its name can
  // never equal a blob name or the shared partial name. Creates blobs/.
  // Throws morvane::Error.
  util::LockedFile create_private_temporary(std::string_view repo, std::string_view etag) const;

  // Removes the private temporaries in blobs/ whose writer is gone. Partial
  // downloads (<etag>.incomplete) stay: the next fetch of that blob resumes
  // them. Never throws.
  void reclaim_stale_temporaries(std::string_view repo) const;

  // Makes snapshots/<commit>/<file> a relative symlink to blobs/<etag>
  // (replacing an existing entry) and returns its path. Throws morvane::Error.
  std::filesystem::path link_snapshot(std::string_view repo, std::string_view commit, std::string_view file,
                                      std::string_view etag) const;

  // Writes refs/main = commit (temporary file and rename). Throws.
  void write_main_ref(std::string_view repo, std::string_view commit) const;

  // Copies a local file into the cache as blob `etag` of `file` at `commit`
  // and points refs/main at the commit: what a download would have left.
  // Used to seed caches (tests, offline installs). Returns the snapshot path.
  std::filesystem::path store_file(std::string_view repo, std::string_view commit, std::string_view file,
                                   std::string_view etag, const std::filesystem::path& source) const;

 private:
  std::filesystem::path root_;
};

}  // namespace morvane::embed::hub
