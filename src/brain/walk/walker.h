// A depth-first directory walker that honours ignore files the way git does
// and never follows symbolic links. Used by the repository ingest and by the
// workspace hints.
//
// Ignore rules: `.ignore` files always apply; `.gitignore` files, the
// repository's `info/exclude` and the excludes file apply only inside a git
// repository (a `.git` entry in the directory or an ancestor), and
// `.gitignore` files only from the repository's top downwards. As in git,
// `info/exclude` is the common directory's (a linked worktree's `.git` file
// leads there), and the excludes file is the one core.excludesFile names in
// the system, user, repository or worktree configuration (the last one
// wins), else the user's default one. With `parents`, the files of the
// root's ancestors count too. Within one file the last matching pattern
// wins; a deeper file overrides a shallower one; a `.ignore` verdict beats a
// `.gitignore` one, which beats info/exclude, which beats the excludes file.
// An ignored directory is not read at all, so nothing below it can be
// re-included (as in git).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace morvane::brain::walk {

enum class EntryType {
  None,       // the type could not be determined (lstat failed)
  File,       // regular file
  Directory,
  Symlink,    // never followed
  Other,      // device, pipe, socket
};

// One item of the walk. The views are valid only during the visitor call.
struct WalkEntry {
  std::string_view path;   // the root's text, then "/" and the relative path
  std::string_view rel;    // relative path below the root ("" for the root itself)
  std::string_view name;   // last component (the root's whole text for the root)
  std::size_t depth = 0;   // 0 for the root, 1 for its children, ...
  EntryType type = EntryType::None;
  // The open directory that holds the entry, for openat(parent_fd, name);
  // -1 for the root.
  int parent_fd = -1;
  // Non-empty for an error item (a directory that could not be opened or
  // read): `path` names the entry, `type` is None.
  std::string_view error;
};

enum class Visit { Continue, Stop };

struct WalkOptions {
  bool skip_hidden = false;  // leave out entries whose name begins with "."
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  bool parents = true;       // read ignore files of the root's ancestors
  // Called with the name of every entry below the root (never the root);
  // true leaves the entry and everything below it out, unseen and unread.
  std::function<bool(std::string_view name)> skip_name;
};

// Directories nested deeper than this below the root are not opened (an
// error item is reported instead): each open level holds a descriptor.
inline constexpr std::size_t MAX_OPEN_DEPTH = 256;

// Walks `root` depth-first, entries of a directory in the order the file
// system lists them, each directory's entries right after it. The root is
// yielded first (it is the only entry that may be reached through a
// symbolic link). Problems with single entries become error items and the
// walk goes on; a root that cannot be opened gives one error item. The
// visitor may stop the walk. Runs on the calling thread; thread-safe (reads
// the environment for the user's git configuration).
void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<Visit(const WalkEntry&)>& visit);

}  // namespace morvane::brain::walk
