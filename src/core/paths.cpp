/*
 * Turns a start path into the fixed set of project paths, and derives the per-user paths and
 * switches from the environment. Discovery asks git for the top level of the work tree, falls back
 * to the canonical start path, and hands the root to at_root, which only joins names. The one
 * piece of shared state is an atomic flag that, once set, makes discovery skip both git and
 * canonicalisation. Building the paths checks nothing on disk, so validate_state_dir is a separate
 * call that belongs before the first open of anything in the state directory.
 */
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/env_file.h"
#include "core/util/error.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace fs = std::filesystem;

namespace morvane::core {
namespace {

// Set once, never cleared; read lock-free from any thread.
std::atomic<bool> DISCOVER_AT_ROOT_ONLY{false};

// A hung git must not hang discovery forever.
constexpr std::chrono::seconds GIT_TIMEOUT{30};

// The text of an I/O error the way the system prints one.
std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

[[noreturn]] void throw_io(const std::error_code& ec) { throw Error(io_error_text(ec)); }

fs::path canonical_or_throw(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) throw_io(ec);
  return c;
}

// Gives nullopt instead of an error for a failed run, unusable output or a path that cannot be
// canonicalised, so that discover_repo_root can fall back to the start path.
std::optional<fs::path> git_toplevel(const fs::path& start) {
  try {
    util::ProcessOptions opts;
    opts.argv = {"git", "rev-parse", "--show-toplevel"};
    opts.cwd = start;
    opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(GIT_TIMEOUT);
    util::ProcessResult r = util::run_process(opts);
    if (!r.success() || !util::is_valid_utf8(r.out)) return std::nullopt;
    // git ends its output with a newline, which would otherwise become part of the path.
    std::string_view top = util::trim(r.out);
    if (top.empty()) return std::nullopt;
    std::error_code ec;
    fs::path c = fs::canonical(fs::path(std::string(top)), ec);
    if (ec) return std::nullopt;
    return c;
  } catch (const std::exception&) {
    return std::nullopt;  // git missing or not startable here
  }
}

// Component-wise prefix test, as paths are compared, not as strings
// ("/a/bc" does not lie under "/a/b").
bool lies_under(const fs::path& p, const fs::path& base) {
  // Components are compared as text and ".." is not resolved, so both paths must already be
  // canonical. With base "/a/b", "/a/b/.morvane" matches on "/", "a" and "b", while "/a/bc" fails
  // at "bc".
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // trailing separator
    // A path shorter than base runs out first and does not lie under it; the end test must come
    // before the dereference.
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

}  // namespace

ProjectPaths ProjectPaths::at_root(fs::path root) {
  ProjectPaths p;
  // The root is stored first because the other paths are derived from p.root; the argument is
  // moved from and must not be read after this.
  p.root = std::move(root);
  p.state_dir = p.root / STATE_DIR_NAME;
  p.config_path = p.state_dir / CONFIG_FILE_NAME;
  p.brain_db_path = p.state_dir / BRAIN_DB_FILE_NAME;
  p.log_path = p.state_dir / LOG_FILE_NAME;
  p.runs_dir = p.state_dir / RUNS_DIR_NAME;
  p.lock_path = p.state_dir / LOCK_FILE_NAME;
  return p;
}

ProjectPaths ProjectPaths::discover(const fs::path& start) {
  if (discover_pins_to_root()) return at_root(start);
  return at_root(discover_repo_root(start));
}

// The release store pairs with the acquire load below: a thread that sees the flag set also sees
// what the pinning thread wrote before setting it.
void pin_discover_to_root() { DISCOVER_AT_ROOT_ONLY.store(true, std::memory_order_release); }

bool discover_pins_to_root() { return DISCOVER_AT_ROOT_ONLY.load(std::memory_order_acquire); }

fs::path discover_repo_root(const fs::path& start) {
  if (auto top = git_toplevel(start)) return *top;
  fs::path c = canonical_or_throw(start);
  std::error_code ec;
  if (fs::is_regular_file(c, ec)) {
    // The second test catches a path that is its own parent, as a bare root is. Normally
    // "/a/b/main.c" gives "/a/b".
    if (!c.has_parent_path() || c.parent_path() == c) throw Error("file path has no parent");
    return c.parent_path();
  }
  return c;
}

void ProjectPaths::validate_state_dir() const {
  struct stat st;
  fs::path resolved_root = root;
  // The state directory is made canonical below, so an existing root must be too: with a root
  // "/link" that points to "/data/p", the state directory resolves to "/data/p/.morvane" and would
  // not lie under "/link".
  if (::stat(root.c_str(), &st) == 0) resolved_root = canonical_or_throw(root);

  // lstat looks at the entry itself; stat would follow a link and report its target, and the link
  // test could not succeed.
  if (::lstat(state_dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      throw Error("refusing to use symlinked Morvane state dir: " + display_path(state_dir));
    }
    if (!S_ISDIR(st.st_mode)) {
      throw Error("Morvane state path exists but is not a directory: " + display_path(state_dir));
    }
    fs::path canonical_state = canonical_or_throw(state_dir);
    if (!lies_under(canonical_state, resolved_root)) {
      throw Error("Morvane state dir escaped the project root: " + display_path(state_dir));
    }
  }

  // A real state directory can still hold entries that are links leading elsewhere, so each
  // derived path is tested by itself.
  for (const fs::path* p : {&config_path, &brain_db_path, &log_path, &runs_dir, &lock_path}) {
    if (::lstat(p->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw Error("refusing to use symlinked Morvane state path: " + display_path(*p));
    }
  }
}

std::string display_path(const fs::path& path) {
  std::string text = util::to_utf8_lossy(path.native());
  constexpr std::string_view UNC_PREFIX = "\\\\?\\UNC\\";
  constexpr std::string_view VERBATIM_PREFIX = "\\\\?\\";
  // The longer prefix is tested first because it also begins with the shorter one: \\?\UNC\srv\x
  // must become \\srv\x, not UNC\srv\x.
  if (text.starts_with(UNC_PREFIX)) return "\\\\" + text.substr(UNC_PREFIX.size());
  if (text.starts_with(VERBATIM_PREFIX)) return text.substr(VERBATIM_PREFIX.size());
  return text;
}

std::optional<fs::path> user_morvane_dir() {
  if (auto dir = env_var("MORVANE_USER_BRAIN_DIR"); dir && !util::is_blank(*dir)) {
    return fs::path(std::string(util::trim(*dir)));
  }
  if (auto home = env_var("HOME"); home && !util::is_blank(*home)) {
    return fs::path(*home) / STATE_DIR_NAME;
  }
  return std::nullopt;
}

std::optional<fs::path> user_brain_db_path() {
  auto dir = user_morvane_dir();
  if (!dir) return std::nullopt;
  return *dir / BRAIN_DB_FILE_NAME;
}

bool user_brain_enabled_with(bool default_value) {
  auto v = env_var("MORVANE_USER_BRAIN");
  if (!v) return default_value;
  std::string_view t = util::trim(*v);
  // A variable that is set but blank means on, even when default_value is false.
  if (t.empty()) return true;
  std::string lower = util::ascii_lower(t);
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

bool user_brain_enabled() { return user_brain_enabled_with(true); }

std::string default_project_id(const fs::path& root) {
  // The last component as a path's file name is read: "." components are
  // ignored, a trailing separator does not count, ".." or a bare root give
  // no name.
  std::optional<std::string> last;
  for (const fs::path& part : root) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == "/" || !util::is_valid_utf8(*last)) {
    return FALLBACK_PROJECT_ID;
  }

  // First pass, one output character for each input character: "My_App (v2)" becomes
  // "my-app--v2-".
  std::string mapped;
  std::size_t pos = 0;
  while (auto cp = util::next_scalar(*last, pos)) {
    char32_t c = *cp;
    if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(static_cast<char>(c));
    } else {
      mapped.push_back('-');
    }
  }

  // Second pass: the pieces between dashes are joined with single dashes and empty pieces are
  // skipped, so "my-app--v2-" becomes "my-app-v2".
  std::string id;
  std::size_t i = 0;
  while (i < mapped.size()) {
    std::size_t dash = mapped.find('-', i);
    std::size_t end = dash == std::string::npos ? mapped.size() : dash;
    if (end > i) {
      if (!id.empty()) id.push_back('-');
      id.append(mapped, i, end - i);
    }
    // Steps over the dash; after the last piece without one, i ends up past the size and the loop
    // stops.
    i = end + 1;
  }
  // A name such as "___" maps to dashes only and leaves nothing to join.
  return id.empty() ? std::string(FALLBACK_PROJECT_ID) : id;
}

}  // namespace morvane::core
