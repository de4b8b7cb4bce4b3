/*
 * Gathers hints about the state of a workspace, asking git for the branch and the changed files
 * and walking the tree for recent ones, then turns the snapshot into a query suffix or JSON. The
 * git queries go through run_git_with under settings that neutral_config puts together first from
 * the filter names the repository configures. A source that gives no answer leaves its field
 * empty, and the renderer then leaves out that part.
 */
#include "retrieval/ambient.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>

#include "brain/walk/walker.h"
#include "core/util/error.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/time_text.h"
#include "core/util/utf8.h"

namespace morvane::retrieval {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t RECENT_WALK_MAX_DEPTH = 6;
constexpr std::string_view STATE_DIR_NAME = ".morvane";
constexpr std::string_view DETACHED_HEAD = "HEAD";
constexpr std::string_view OFF_WORDS[] = {"0", "no", "off", "none", "false"};

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

struct RecentFile {
  std::string rel;
  timespec mtime;
};

// Collects the relative path and modification time of the files the walk reaches, sorts them
// newest first and keeps the first `recent_files_limit`. The limit is applied after the sort,
// since walk order says nothing about age.
std::vector<std::string> recent_files(const fs::path& root, const AmbientOptions& options) {
  std::vector<RecentFile> found;
  const auto start = std::chrono::steady_clock::now();
  brain::walk::WalkOptions walk_options;
  walk_options.skip_hidden = true;
  walk_options.max_depth = RECENT_WALK_MAX_DEPTH;
  walk_options.parents = true;
  brain::walk::walk(root, walk_options, [&](const brain::walk::WalkEntry& e) {
    // The budget is checked at each visited entry. Stopping keeps what was found so far, so in a
    // large tree the result is the newest of the files reached in time.
    if (std::chrono::steady_clock::now() - start > options.walk_budget) return brain::walk::Visit::Stop;
    if (!e.error.empty() || e.type != brain::walk::EntryType::File) return brain::walk::Visit::Continue;
    // Tests the first path component, so ".morvane/brain.db" is dropped here. A name without a
    // slash is compared whole.
    const std::string_view first = e.rel.substr(0, e.rel.find('/'));
    if (first == STATE_DIR_NAME) return brain::walk::Visit::Continue;
    struct stat st {};
    const std::string name(e.name);
    // Looks the name up relative to the open parent directory and does not follow a symbolic link.
    // A file that has vanished since it was listed is simply left out.
    if (fstatat(e.parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return brain::walk::Visit::Continue;
    found.push_back(RecentFile{std::string(e.rel), st.st_mtim});
    return brain::walk::Visit::Continue;
  });
  // Seconds decide first and nanoseconds break the tie. Files with equal times keep the order of
  // the walk, because the sort is stable.
  std::stable_sort(found.begin(), found.end(), [](const RecentFile& a, const RecentFile& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < found.size() && i < options.recent_files_limit; ++i) out.push_back(std::move(found[i].rel));
  return out;
}

}  // namespace

bool ambient_enabled_with(bool default_on) {
  const char* raw = std::getenv(AMBIENT_ENV);
  if (raw == nullptr || !util::is_valid_utf8(raw)) return default_on;
  const std::string_view trimmed = util::trim(raw);
  if (trimmed.empty()) return true;
  const std::string lower = util::ascii_lower(trimmed);
  // The whole word has to match: " OFF " switches the hints off, while "offline" leaves them on.
  return std::find(std::begin(OFF_WORDS), std::end(OFF_WORDS), lower) == std::end(OFF_WORDS);
}

namespace {

// The result serves as git's working directory and its parent as GIT_CEILING_DIRECTORIES, which
// takes absolute paths. Links are therefore resolved, and if that fails the path is at least made
// absolute.
fs::path git_dir_of(const fs::path& root) {
  std::error_code ec;
  fs::path dir = fs::canonical(root, ec);
  if (ec) dir = fs::absolute(root, ec);
  return dir;
}

// Runs git with the hardened options and `config` ("key=value" settings
// passed through git's environment, where they beat every file) applied.
std::optional<std::string> run_git_with(const fs::path& dir, std::vector<std::string> args,
                                        std::chrono::milliseconds timeout, const std::vector<std::string>& config) {
  util::ProcessOptions o;
  // Git reads these as its own options only in front of the subcommand, so `args` has to be
  // appended after them.
  o.argv = {"git", "-c", "core.fsmonitor=false", "--no-optional-locks"};
  o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  o.cwd = dir;
  o.timeout = timeout;
  // Inherited variables could point git at another repository or bring in settings of their own.
  // The ceiling is removed here too, and gets a value for this directory below.
  o.env_remove = {"MORVANE_REMOTE_TOKEN", "GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES", "GIT_EXTERNAL_DIFF",
                  "GIT_CONFIG_PARAMETERS"};
  o.env_set = {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0",
               "GIT_CEILING_DIRECTORIES=" + dir.parent_path().string(),
               "GIT_CONFIG_COUNT=" + std::to_string(config.size())};
  for (std::size_t i = 0; i < config.size(); ++i) {
    const std::size_t eq = config[i].find('=');
    o.env_set.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].substr(0, eq));
    o.env_set.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].substr(eq + 1));
  }
  try {
    util::ProcessResult r = util::run_process(o);
    // Output counts only when the run succeeded and printed valid UTF-8; text printed before a
    // failure is thrown away.
    if (!r.success() || !util::is_valid_utf8(r.out)) return std::nullopt;
    return std::move(r.out);
  } catch (const std::exception&) {
    return std::nullopt;  // git missing or not startable: no answer
  }
}

// Settings that keep git from starting any program the workspace's own
// configuration names: a clean, smudge or long-running process filter of
// every filter driver configured (an empty command is no filter; "required"
// off, so a filter that is not run is no error), hooks (a hooks folder that
// cannot exist), the file-system monitor, and submodules, whose status git
// would collect by running itself inside each one under that submodule's
// own configuration. Listing the configuration runs nothing.
std::vector<std::string> neutral_config(const fs::path& dir, std::chrono::milliseconds timeout) {
  std::vector<std::string> config = {"core.fsmonitor=false", "core.hooksPath=/dev/null",
                                     "diff.ignoreSubmodules=all", "status.submoduleSummary=false"};
  // With -z each name ends in a NUL byte, which the loop below splits on. When no filter is
  // configured, git config exits with 1, which arrives here as no value, and the base settings are
  // returned alone.
  const std::optional<std::string> names =
      run_git_with(dir, {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}, timeout, config);
  if (!names) return config;
  std::vector<std::string> drivers;
  std::size_t start = 0;
  while (start < names->size()) {
    std::size_t end = names->find('\0', start);
    if (end == std::string::npos) end = names->size();
    const std::string_view name = std::string_view(*names).substr(start, end - start);
    start = end + 1;
    // filter.<driver>.<key>; the driver may itself hold dots.
    const std::size_t last = name.rfind('.');
    // The prefix "filter." is 7 bytes long, so the last dot must lie beyond index 7 for a driver
    // name to exist. In "filter.tidy.clean" it is at 11 and the driver is the 4 bytes "tidy";
    // "filter.clean" has its last dot at 6 and is skipped.
    if (name.rfind("filter.", 0) != 0 || last == std::string_view::npos || last <= 7) continue;
    const std::string driver(name.substr(7, last - 7));
    // A driver with several keys turns up once per key, but needs its overrides only once.
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(driver);
  }
  for (const std::string& d : drivers) {
    for (const char* key : {"clean", "smudge", "process"}) config.push_back("filter." + d + "." + key + "=");
    config.push_back("filter." + d + ".required=false");
  }
  return config;
}

}  // namespace

std::optional<std::string> run_git(const fs::path& root, std::string_view a1, std::string_view a2,
                                   std::string_view a3, std::chrono::milliseconds timeout) {
  const fs::path dir = git_dir_of(root);
  // The filter drivers are listed anew for each call, so one call may use up two time-outs.
  // collect_with_opts lists them once and shares the result between its two queries.
  return run_git_with(dir, {std::string(a1), std::string(a2), std::string(a3)}, timeout, neutral_config(dir, timeout));
}

std::vector<StatusEntry> parse_status(std::string_view output, std::size_t limit) {
  std::vector<StatusEntry> out;
  std::size_t start = 0;
  // The limit counts entries kept, so skipped lines do not use it up.
  while (start < output.size() && out.size() < limit) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // In " M a.c" the flag is " M", the third byte is the separating blank and the path starts at
    // index 3; four bytes are the least that leaves room for a path.
    if (line.size() < 4 || line[2] != ' ') continue;
    const std::string_view path = util::trim(line.substr(3));
    if (path.empty()) continue;
    out.push_back(StatusEntry{std::string(line.substr(0, 2)), std::string(path)});
  }
  return out;
}

AmbientContext collect(const fs::path& root) { return collect_with_opts(root, AmbientOptions{}); }

AmbientContext collect_with_opts(const fs::path& root, const AmbientOptions& options) {
  AmbientContext ctx;
  ctx.collected_at_unix = util::unix_seconds_now();
  const fs::path dir = git_dir_of(root);
  const std::vector<std::string> config = neutral_config(dir, options.git_timeout);
  if (std::optional<std::string> out =
          run_git_with(dir, {"rev-parse", "--abbrev-ref", "HEAD"}, options.git_timeout, config)) {
    // The output ends in a newline, which must go before the comparison with "HEAD", the word git
    // prints when no branch is checked out.
    const std::string_view b = util::trim(*out);
    if (!b.empty() && b != DETACHED_HEAD) ctx.branch = std::string(b);
  }
  if (std::optional<std::string> out =
          run_git_with(dir, {"status", "--short", "--no-renames"}, options.git_timeout, config)) {
    // Passed on untrimmed, unlike the branch: the first line may begin with a blank that is half
    // of its flag.
    ctx.git_status = parse_status(*out, options.status_limit);
  }
  if (options.recent_files_limit > 0) ctx.recent_files = recent_files(root, options);
  return ctx;
}

std::string render_as_query_suffix(const AmbientContext& c) {
  std::vector<std::string> parts;
  if (c.branch && !c.branch->empty()) parts.push_back("branch=" + *c.branch);
  if (!c.recent_files.empty()) {
    std::string s = "recent: ";
    for (std::size_t i = 0; i < c.recent_files.size(); ++i) {
      if (i > 0) s += ", ";
      // Recent paths are raw bytes, so they are made valid UTF-8 here at the price of replaced
      // characters. ambient_to_json refuses such a path instead.
      s += slashes(util::to_utf8_lossy(c.recent_files[i]));
    }
    parts.push_back(std::move(s));
  }
  if (!c.git_status.empty()) {
    std::string s = "dirty: ";
    for (std::size_t i = 0; i < c.git_status.size(); ++i) {
      if (i > 0) s += ", ";
      // The flag is trimmed for display, so " M" with "src\a.c" becomes "M src/a.c".
      s += std::string(util::trim(c.git_status[i].flag)) + " " + slashes(c.git_status[i].path);
    }
    parts.push_back(std::move(s));
  }
  if (parts.empty()) return {};
  std::string out = "\n[workspace: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " | ";
    out += parts[i];
  }
  out += "]";
  return out;
}

std::string augment_query(std::string_view query, const AmbientContext& context) {
  return std::string(query) + render_as_query_suffix(context);
}

nlohmann::json ambient_to_json(const AmbientContext& c) {
  nlohmann::json status = nlohmann::json::array();
  for (const StatusEntry& e : c.git_status) status.push_back(nlohmann::json{{"flag", e.flag}, {"path", e.path}});
  nlohmann::json recent = nlohmann::json::array();
  for (const std::string& p : c.recent_files) {
    // nlohmann::json takes any bytes into a string and by default throws only when the value is
    // dumped. Checking here raises the error while the cause is still known.
    if (!util::is_valid_utf8(p)) throw Error("path contains invalid UTF-8 characters");
    recent.push_back(p);
  }
  // Both arms are wrapped in json so that the conditional has one type; a missing branch becomes
  // null and the key stays present.
  return nlohmann::json{{"branch", c.branch ? nlohmann::json(*c.branch) : nlohmann::json(nullptr)},
                        {"collected_at_unix", c.collected_at_unix},
                        {"git_status", std::move(status)},
                        {"recent_files", std::move(recent)}};
}

}  // namespace morvane::retrieval
