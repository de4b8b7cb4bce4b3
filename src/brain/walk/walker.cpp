/*
 * Walks a tree depth-first and hands the entries that pass the name filters and ignore rules to
 * the visitor. walk() builds one Walker, whose run() loads the levels of the root's ancestors,
 * visits the root and lets walk_dir() recurse. make_level() gathers the ignore files of one
 * directory, and levels_ stacks the results outermost first, so that ignored() can search from the
 * deepest up. A level has to be pushed before its directory's entries are tested and popped
 * afterwards, in step with git_levels_. Subdirectories are opened through their parent's
 * descriptor, while a single path buffer grows and shrinks with the recursion.
 */
#include "brain/walk/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brain/walk/ignore_rules.h"
#include "core/util/error.h"
#include "core/util/fd.h"

namespace morvane::brain::walk {
namespace {

using util::Fd;

constexpr std::string_view TOO_DEEP_MESSAGE = "directory nesting too deep";
// O_NOFOLLOW covers only the last component of a path, so these flags are used with single names
// relative to an open directory.
constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The ignore files of one directory on the way from the file-system root to
// the entry being tested.
struct Level {
  std::string dir;  // path text without a trailing '/' ("" for "/")
  std::optional<IgnoreRules> ignore;
  std::optional<IgnoreRules> gitignore;
  std::optional<IgnoreRules> exclude;   // info/exclude of the repository
  std::optional<IgnoreRules> excludes;  // the file core.excludesFile names
  // Set for any .git entry, even one open_git_dirs() rejects; ignored() takes no .gitignore from
  // above such a level.
  bool has_git = false;
};

// Turns a file without patterns into nullopt, so ignored() skips it with a plain test at each
// level.
std::optional<IgnoreRules> non_empty(std::optional<IgnoreRules> rules) {
  if (rules && rules->empty()) return std::nullopt;
  return rules;
}

// Trailing white space (line ends included) removed, as git reads the
// one-line files of a repository (.git files, commondir).
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Opens the directory a one-line file names ("gitdir: <path>" in a linked
// worktree's .git file, <path> in commondir), a relative path being taken
// from `base_fd`; -1 when it cannot. Git follows links there, so this does
// too.
int open_named_dir(int base_fd, std::string_view path) {
  // A NUL inside the text would cut c_str() short, and openat would then open a different, shorter
  // name.
  if (path.empty() || path.find('\0') != std::string_view::npos) return -1;
  const std::string p(path);
  return openat(base_fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

// The repository directories of the working tree whose top is `dir_fd`: its
// own git directory (.git itself, or the one a linked worktree's .git file
// names) and the common directory (the main repository's, named by the git
// directory's commondir file; else the git directory itself), where
// info/exclude and the shared config live.
struct GitDirs {
  GitDirs(int git_fd, int common_fd) : git(git_fd), common(common_fd) {}
  Fd git;
  Fd common;
};

// `st` must come from an lstat of .git: a symbolic link is then neither a directory nor a regular
// file, git_fd stays -1 and the result is null.
std::unique_ptr<GitDirs> open_git_dirs(int dir_fd, const struct stat& st) {
  int git_fd = -1;
  if (S_ISDIR(st.st_mode)) {
    git_fd = openat(dir_fd, ".git", DIR_OPEN_FLAGS);
  } else if (S_ISREG(st.st_mode)) {
    std::optional<std::string> text = read_small_file_at(dir_fd, ".git");
    constexpr std::string_view PREFIX = "gitdir: ";
    if (!text || text->compare(0, PREFIX.size(), PREFIX) != 0) return nullptr;
    // With "gitdir: ../m/.git/worktrees/w" and a line end, the eight-byte prefix and the line end
    // go, and "../m/.git/worktrees/w" is opened relative to the working tree's top.
    git_fd = open_named_dir(dir_fd, trim_end(std::string_view(*text).substr(PREFIX.size())));
  }
  Fd git(git_fd);
  if (!git.ok()) return nullptr;
  int common = -1;
  if (std::optional<std::string> named = read_small_file_at(git.get(), "commondir")) {
    // The base is the git directory, not the working tree: "../.." in /m/.git/worktrees/w leads to
    // /m/.git. A commondir file that names nothing openable makes the whole result null rather
    // than falling back to the git directory.
    common = open_named_dir(git.get(), trim_end(*named));
  } else {
    // Both members of GitDirs own their descriptor, so the shared directory needs a second one;
    // storing the same number twice would close it twice.
    common = fcntl(git.get(), F_DUPFD_CLOEXEC, 0);
  }
  if (common < 0) return nullptr;
  auto dirs = std::make_unique<GitDirs>(git.release(), common);
  return dirs;
}

// info/exclude below the common directory, opened one component at a time
// without following links.
std::optional<IgnoreRules> read_info_exclude(int common_fd) {
  Fd info(openat(common_fd, "info", DIR_OPEN_FLAGS));
  if (!info.ok()) return std::nullopt;
  return read_ignore_file_at(info.get(), "exclude");
}

// The excludes file of the repository whose working-tree top is `dir`: the
// user's setting unless the repository's config (or, with per-worktree
// configuration on, the worktree's config.worktree) sets its own.
std::optional<IgnoreRules> read_excludes_file(const GitDirs& dirs, const std::string& dir) {
  std::vector<std::string> repo_configs;
  if (std::optional<std::string> config = read_small_file_at(dirs.common.get(), "config")) {
    // Has to be asked before the text is moved into repo_configs on the next step.
    const bool per_worktree = worktree_config_enabled(*config);
    repo_configs.push_back(std::move(*config));
    if (per_worktree) {
      if (std::optional<std::string> wt = read_small_file_at(dirs.git.get(), "config.worktree")) {
        repo_configs.push_back(std::move(*wt));
      }
    }
  }
  // Level stores the file-system root as "", which would not serve as a base for relative paths,
  // so it is turned back into "/".
  const std::optional<std::filesystem::path> path = excludes_file_path(repo_configs, dir.empty() ? "/" : dir);
  if (!path) return std::nullopt;
  return non_empty(read_ignore_file(*path));
}

Level make_level(int dir_fd, std::string dir) {
  Level level;
  level.dir = std::move(dir);
  struct stat st {};
  level.has_git = fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0;
  level.ignore = non_empty(read_ignore_file_at(dir_fd, ".ignore"));
  // Loaded even when no .git is here, since an ancestor may hold one; ignored() decides whether it
  // counts.
  level.gitignore = non_empty(read_ignore_file_at(dir_fd, ".gitignore"));
  if (level.has_git) {
    if (std::unique_ptr<GitDirs> dirs = open_git_dirs(dir_fd, st)) {
      level.exclude = non_empty(read_info_exclude(dirs->common.get()));
      level.excludes = read_excludes_file(*dirs, level.dir);
    } else {
      // Not a repository git can use: at least the user's own excludes file.
      if (std::optional<std::filesystem::path> path = excludes_file_path({}, {})) {
        level.excludes = non_empty(read_ignore_file(*path));
      }
    }
  }
  return level;
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// Trusts the type readdir delivered and calls fstatat only for DT_UNKNOWN, which some file systems
// return. If that call fails the entry is None: it is still tested and visited, but not descended
// into.
EntryType type_of(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    case DT_UNKNOWN: break;
    default: return EntryType::Other;
  }
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::None;
  return type_of_mode(st.st_mode);
}

// Keeps references to the options and the visitor, so both must outlive run().
class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<Visit(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  void run(const std::filesystem::path& root_arg) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(root_arg, ec);
    if (ec) root = root_arg;
    root = root.lexically_normal();
    std::string root_text = root.string();
    while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
    // Paths are built as dir + "/" + name, so "/" itself joins as "".
    std::string base = root_text == "/" ? std::string() : root_text;
    // Length to cut for relative paths: root "/a/b/" becomes "/a/b" with length 4, and "/a/b/c"
    // yields "c" from offset 5. For "/" the length is 0 and "/c" yields "c" from offset 1.
    root_len_ = base.size();

    if (options_.parents) add_parent_levels(std::filesystem::path(root_text));

    WalkEntry entry;
    entry.path = root_text;
    entry.name = root_text;
    Fd fd(open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) {
      const int err = errno;
      struct stat st {};
      // The open above follows links but lstat does not, so a root that links to a plain file is
      // reported as a Symlink without an error. `err` was saved first because lstat may change
      // errno.
      if (lstat(root_text.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && err == ENOTDIR) {
        entry.type = type_of_mode(st.st_mode);  // a root that is a plain file: just itself
        visit_(entry);
        return;
      }
      // entry.error is only a view, so the text needs a variable that lives through the visitor
      // call.
      const std::string message = os_error_text(err);
      entry.error = message;
      visit_(entry);
      return;
    }
    entry.type = EntryType::Directory;
    if (visit_(entry) == Visit::Stop) return;
    if (options_.max_depth == 0) return;
    levels_.push_back(make_level(fd.get(), base));
    if (levels_.back().has_git) ++git_levels_;
    std::string path = base;
    walk_dir(fd.get(), path, 1);
  }

 private:
  // Collects ancestors from the nearest up, then pushes them in reverse: for /a/b/c the levels
  // become "/", "/a", "/a/b". An ancestor that cannot be opened is left out and its rules do not
  // count.
  void add_parent_levels(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> chain;
    for (std::filesystem::path p = root.parent_path(); !p.empty(); p = p.parent_path()) {
      chain.push_back(p);
      // The parent of "/" is "/" itself, so without this test the loop would not end.
      if (p == p.parent_path()) break;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Fd fd(open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd.ok()) continue;
      std::string dir = it->string();
      if (dir == "/") dir.clear();
      levels_.push_back(make_level(fd.get(), std::move(dir)));
      if (levels_.back().has_git) ++git_levels_;
    }
  }

  // `path` must lie below `dir`; the extra 1 skips the slash. "/r/src/a.o" gives "src/a.o" for
  // "/r" and "r/src/a.o" for "".
  static std::string_view relative_to(std::string_view path, const std::string& dir) {
    return path.substr(dir.size() + 1);
  }

  // Searches from the deepest level up, so the first verdict of each kind is the one that counts.
  // Say /r holds .git and a .gitignore with "*.o", and /r/src/.gitignore has "!keep.o". For
  // /r/src/keep.o the deeper file answers Whitelist, /r's is not asked, and the entry stays. For
  // /r/src/a.o the deeper file has no match, /r's answers Ignore, and the entry is dropped.
  bool ignored(std::string_view path, bool is_dir) {
    const bool any_git = git_levels_ > 0;
    IgnoreMatch m_ignore = IgnoreMatch::None;
    IgnoreMatch m_git = IgnoreMatch::None;
    IgnoreMatch m_exclude = IgnoreMatch::None;
    const Level* top = nullptr;
    bool saw_git = false;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const Level& level = *it;
      const std::string_view rel = relative_to(path, level.dir);
      if (m_ignore == IgnoreMatch::None && level.ignore) {
        m_ignore = level.ignore->match(rel, is_dir);
        // Returning here, while the git verdicts wait until after the loop, lets a .ignore far up
        // override a .gitignore next to the entry.
        if (m_ignore != IgnoreMatch::None) return m_ignore == IgnoreMatch::Ignore;
      }
      if (any_git && !saw_git) {
        if (m_git == IgnoreMatch::None && level.gitignore) m_git = level.gitignore->match(rel, is_dir);
        if (m_exclude == IgnoreMatch::None && level.exclude) m_exclude = level.exclude->match(rel, is_dir);
      }
      if (level.has_git && top == nullptr) top = &level;
      // Updated after the level's own files were used, so the .gitignore beside .git still applies
      // and those above it do not.
      saw_git = saw_git || level.has_git;
    }
    if (m_git != IgnoreMatch::None) return m_git == IgnoreMatch::Ignore;
    if (m_exclude != IgnoreMatch::None) return m_exclude == IgnoreMatch::Ignore;
    if (top != nullptr && top->excludes) {
      return top->excludes->match(relative_to(path, top->dir), is_dir) == IgnoreMatch::Ignore;
    }
    return false;
  }

  Visit report_error(std::string_view path, std::size_t depth, int err) {
    return report_error(path, depth, os_error_text(err));
  }

  Visit report_error(std::string_view path, std::size_t depth, const std::string& message) {
    WalkEntry e;
    e.path = path;
    e.rel = path.size() > root_len_ ? path.substr(root_len_ + 1) : std::string_view();
    const std::size_t slash = path.rfind('/');
    e.name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    e.depth = depth;
    e.error = message;
    return visit_(e);
  }

  // Reads all names before handling any, so the directory stream is closed before recursion and
  // each level keeps just one descriptor. `path` names this directory on entry and is cut back to
  // that when the result is Continue.
  Visit walk_dir(int dir_fd, std::string& path, std::size_t depth) {
    std::vector<std::pair<std::string, unsigned char>> names;
    int read_error = 0;
    {
      // closedir also closes the descriptor given to fdopendir; the duplicate keeps dir_fd usable
      // for the lookups, opens and visitor calls below.
      int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
      DIR* dir = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
      if (dir == nullptr) {
        read_error = errno;
        if (dup_fd >= 0) close(dup_fd);
      } else {
        for (;;) {
          // readdir returns null both at the end and on failure, and only errno tells them apart.
          errno = 0;
          dirent* de = readdir(dir);
          if (de == nullptr) {
            read_error = errno;
            break;
          }
          const char* n = de->d_name;
          if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
          names.emplace_back(n, de->d_type);
        }
        closedir(dir);
      }
    }
    // Names read before a failure are still walked unless the visitor stops here.
    if (read_error != 0 && report_error(path, depth, read_error) == Visit::Stop) return Visit::Stop;

    const std::size_t path_len = path.size();
    for (const auto& [name, d_type] : names) {
      // Both name filters come before type_of() and ignored(), sparing skipped entries a possible
      // fstatat and the matching.
      if (options_.skip_name && options_.skip_name(name)) continue;
      if (options_.skip_hidden && name[0] == '.') continue;
      const EntryType type = type_of(dir_fd, name.c_str(), d_type);
      path.resize(path_len);
      path += '/';
      path += name;
      if (ignored(path, type == EntryType::Directory)) continue;

      WalkEntry e;
      e.path = path;
      e.rel = std::string_view(path).substr(root_len_ + 1);
      e.name = std::string_view(path).substr(path_len + 1);
      e.depth = depth;
      e.type = type;
      e.parent_fd = dir_fd;
      if (visit_(e) == Visit::Stop) return Visit::Stop;

      // With max_depth 1 the root's children are visited, but their directories are not opened.
      if (type != EntryType::Directory || depth >= options_.max_depth) continue;
      if (depth >= MAX_OPEN_DEPTH) {
        if (report_error(path, depth + 1, std::string(TOO_DEEP_MESSAGE)) == Visit::Stop) return Visit::Stop;
        continue;
      }
      // If the entry was replaced by a symbolic link since it was listed, this open fails and an
      // error item follows.
      Fd child(openat(dir_fd, name.c_str(), DIR_OPEN_FLAGS | O_NONBLOCK));
      if (!child.ok()) {
        if (report_error(path, depth + 1, errno) == Visit::Stop) return Visit::Stop;
        continue;
      }
      levels_.push_back(make_level(child.get(), path));
      const bool has_git = levels_.back().has_git;
      if (has_git) ++git_levels_;
      const Visit v = walk_dir(child.get(), path, depth + 1);
      if (has_git) --git_levels_;
      levels_.pop_back();
      if (v == Visit::Stop) return Visit::Stop;
    }
    path.resize(path_len);
    return Visit::Continue;
  }

  const WalkOptions& options_;
  const std::function<Visit(const WalkEntry&)>& visit_;
  std::vector<Level> levels_;
  // Number of levels in levels_ with has_git set; zero turns .gitignore and info/exclude matching
  // off.
  std::size_t git_levels_ = 0;
  std::size_t root_len_ = 0;
};

}  // namespace

void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<Visit(const WalkEntry&)>& visit) {
  Walker(options, visit).run(root);
}

}  // namespace morvane::brain::walk
