// The patterns of one ignore file (.gitignore, .ignore, info/exclude, the
// excludes file) with git's reading and matching rules, and the lookup of
// the excludes file that git's configuration names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::brain::walk {

enum class IgnoreMatch {
  None,       // no pattern of the file matched
  Ignore,     // the last matching pattern excludes the path
  Whitelist,  // the last matching pattern is a negation ("!pattern")
};

// One pattern line after git's parsing.
struct IgnorePattern {
  std::string glob;       // what wildmatch sees (leading '/', '!' and trailing '/' removed)
  bool negated = false;   // "!pattern"
  bool dir_only = false;  // "pattern/": matches directories only
  bool basename = false;  // no '/' in it: matched against the last component at any depth
  bool literal = false;   // no glob character: compared byte for byte
};

// The patterns of one file, matched against paths relative to the directory
// the file applies to. Immutable after parsing; safe to share between
// threads.
class IgnoreRules {
 public:
  // Parses file content as git does: lines split at '\n' with a '\r' before
  // it dropped, a leading UTF-8 BOM skipped, blank lines and lines starting
  // with '#' skipped, unescaped trailing spaces removed, "\#" and "\!" for
  // literal leading characters.
  static IgnoreRules parse(std::string_view content);

  // The verdict for `rel_path` ("a/b/c", relative to the file's directory,
  // no leading '/'): the last matching pattern wins.
  IgnoreMatch match(std::string_view rel_path, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }
  const std::vector<IgnorePattern>& patterns() const { return patterns_; }

 private:
  std::vector<IgnorePattern> patterns_;
};

// Reads the regular file `name` below the open directory `dir_fd` (at most
// a few MiB) without following a symbolic link at the last component.
// nullopt when it is missing, not a regular file, too large or unreadable.
std::optional<std::string> read_small_file_at(int dir_fd, const char* name);

// Reads and parses `name` below the open directory `dir_fd` without
// following a symbolic link at the last component (as git reads in-tree
// ignore files). nullopt when it is missing, not a regular file or
// unreadable.
std::optional<IgnoreRules> read_ignore_file_at(int dir_fd, const char* name);

// Reads and parses the file at `path`, following symbolic links (the
// operator's own configuration files). nullopt when it cannot be read.
std::optional<IgnoreRules> read_ignore_file(const std::filesystem::path& path);

// The excludes file git reads for a repository: core.excludesFile from the
// system configuration (unless GIT_CONFIG_NOSYSTEM; GIT_CONFIG_SYSTEM
// overrides its path), then the user's (GIT_CONFIG_GLOBAL when set, else
// $XDG_CONFIG_HOME/git/config and ~/.gitconfig), then the repository's own
// configuration texts `repo_configs` (its config, then its worktree's
// config.worktree), the last setting winning; "~/" expanded and a relative
// path taken from `top`, the working tree's top (where git runs). Without a
// setting $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
// Configuration includes are not followed. Reads the environment and the
// user's files; no git process is started. nullopt when no candidate exists.
std::optional<std::filesystem::path> excludes_file_path(const std::vector<std::string>& repo_configs,
                                                        const std::filesystem::path& top);

// Whether a repository's configuration text turns on per-worktree
// configuration (extensions.worktreeConfig), so that git also reads the
// worktree's config.worktree.
bool worktree_config_enabled(std::string_view config_text);

// The setting of core.excludesFile in one git configuration text, if any
// (last occurrence wins; sections and keys case-insensitive, quoted values
// and escapes understood).
std::optional<std::string> excludes_file_setting(std::string_view config_text);

}  // namespace morvane::brain::walk
