/*
 * Lays out a download cache on disk: contents sit in `blobs` under their etag,
 * `snapshots/<commit>` holds symbolic links to them, and `refs/main` names the commit that lookups
 * use. New content is written under a temporary name, renamed to its blob, linked into the
 * snapshot and only then published through the ref; store_file runs that whole sequence. Lookups
 * answer a bad name or an absent file with nullopt, while the methods that build paths or write
 * throw on bad names.
 */
#include "embed/hub/hub_cache.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/random_hex.h"
#include "core/util/text.h"
#include "embed/hub/hub_names.h"

namespace morvane::embed::hub {
namespace fs = std::filesystem;
namespace {

constexpr const char* MAIN_REF = "main";
constexpr const char* PARTIAL_SUFFIX = ".incomplete";
constexpr mode_t BLOB_MODE = 0644;

void check_commit(std::string_view commit) {
  if (!is_valid_commit(commit)) throw Error("hub: refusing commit " + util::debug_quote(commit));
}

void check_file(std::string_view file) {
  if (!is_valid_repo_file(file)) throw Error("hub: refusing file name " + util::debug_quote(file));
}

// Accepts only an etag already in blob-name form: etag_blob_name must return it unchanged, so
// callers convert a raw header value first.
void check_etag(std::string_view etag) {
  auto name = etag_blob_name(etag);
  if (!name || *name != etag) throw Error("hub: refusing etag " + util::debug_quote(etag));
}

}  // namespace

fs::path HubCache::repo_dir(std::string_view repo) const {
  if (!is_valid_repo_name(repo)) throw Error("hub: invalid repository name " + util::debug_quote(repo));
  return root_ / repo_folder_name(repo);
}

std::optional<std::string> HubCache::main_commit(std::string_view repo) const {
  if (!is_valid_repo_name(repo)) return std::nullopt;
  fs::path ref = repo_dir(repo) / "refs" / MAIN_REF;
  std::string text;
  try {
    text = util::read_file(ref);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Trimming tolerates a line break at the end of the ref; the check matters because lookup uses
  // the commit as a folder name.
  std::string commit(util::trim(text));
  if (!is_valid_commit(commit)) return std::nullopt;
  return commit;
}

std::optional<fs::path> HubCache::lookup(std::string_view repo, std::string_view file) const {
  if (!is_valid_repo_name(repo) || !is_valid_repo_file(file)) return std::nullopt;
  auto commit = main_commit(repo);
  if (!commit) return std::nullopt;
  fs::path path = repo_dir(repo) / "snapshots" / *commit / std::string(file);
  // With an error_code, filesystem errors do not throw, so a link whose blob is gone is simply a
  // miss.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;  // follows the link to its blob
  return path;
}

fs::path HubCache::blob_path(std::string_view repo, std::string_view etag) const {
  check_etag(etag);
  return repo_dir(repo) / "blobs" / std::string(etag);
}

// The name depends on the etag alone, so a later call finds the same partial file, unlike the
// unique names of create_private_temporary.
fs::path HubCache::partial_blob_path(std::string_view repo, std::string_view etag) const {
  check_etag(etag);
  return repo_dir(repo) / "blobs" / (std::string(etag) + PARTIAL_SUFFIX);
}

util::LockedFile HubCache::create_private_temporary(std::string_view repo, std::string_view etag) const {
  check_etag(etag);
  // The temporary lives beside the final blob, which keeps the later rename within one folder.
  fs::path blobs = repo_dir(repo) / "blobs";
  util::create_dirs(blobs, 0700);
  return util::LockedFile::create_unique(blobs, std::string(etag) + ".", PARTIAL_SUFFIX, BLOB_MODE);
}

void HubCache::reclaim_stale_temporaries(std::string_view repo) const {
  if (!is_valid_repo_name(repo)) return;
  util::reclaim_stale_files(repo_dir(repo) / "blobs", [](std::string_view name) {
    if (!name.ends_with(PARTIAL_SUFFIX)) return false;
    // <etag>.incomplete is a partial download kept for resuming; any other
    // name before the suffix (a "." in it) is some writer's private file.
    std::string_view stem = name.substr(0, name.size() - std::string_view(PARTIAL_SUFFIX).size());
    // "abc.incomplete" has the stem "abc" and is kept; "abc.1f.incomplete" has the stem "abc.1f"
    // and is offered for reclaiming.
    auto as_etag = etag_blob_name(stem);
    return !as_etag || *as_etag != stem;
  });
}

// Does not check that the blob exists, so it has to be in place before the link is made.
fs::path HubCache::link_snapshot(std::string_view repo, std::string_view commit, std::string_view file,
                                 std::string_view etag) const {
  check_commit(commit);
  check_file(file);
  check_etag(etag);
  fs::path dir = repo_dir(repo) / "snapshots" / std::string(commit);
  fs::path link = dir / std::string(file);
  util::create_dirs(link.parent_path(), 0700);
  // snapshots/<commit>/<a/b/file> -> ../../../blobs/<etag>: one ".." per
  // folder between the link and the repository folder.
  std::string target = "../../";
  // "config.json" gives "../../blobs/<etag>"; "onnx/model.onnx" has one slash and gives
  // "../../../blobs/<etag>".
  for (char c : file) {
    if (c == '/') target += "../";
  }
  target += "blobs/";
  target += etag;
  // symlink fails on an existing name, so the link is made under a random one and renamed over the
  // old link; readers find either the old or the new.
  fs::path temp = link.parent_path() / ("." + util::random_hex(16) + ".link");
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    throw Error("link " + util::path_text(link) + ": " + std::strerror(errno));
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    throw Error("link " + util::path_text(link) + ": " + std::strerror(err));
  }
  return link;
}

// Moves lookups to this commit; files linked only under the previous one become misses until they
// are linked here too.
void HubCache::write_main_ref(std::string_view repo, std::string_view commit) const {
  check_commit(commit);
  fs::path refs = repo_dir(repo) / "refs";
  util::create_dirs(refs, 0700);
  util::write_file_atomic(refs / MAIN_REF, commit, 0644);
}

fs::path HubCache::store_file(std::string_view repo, std::string_view commit, std::string_view file,
                              std::string_view etag, const fs::path& source) const {
  check_commit(commit);
  check_file(file);
  fs::path blob = blob_path(repo, etag);
  util::LockedFile temp = create_private_temporary(repo, etag);
  std::error_code ec;
  // Overwriting is required because the temporary already exists, created empty by the call above.
  fs::copy_file(source, temp.path(), fs::copy_options::overwrite_existing, ec);
  if (ec) throw Error("copy " + util::path_text(source) + ": " + ec.message());
  try {
    temp.rename_to(blob);
  } catch (const std::exception& e) {
    throw Error("store " + util::path_text(blob) + ": " + e.what());
  }
  fs::path link = link_snapshot(repo, commit, file, etag);
  // Written last, so a failure in any earlier step leaves lookups on the previous commit.
  write_main_ref(repo, commit);
  return link;
}

}  // namespace morvane::embed::hub
