// What the server reads of git: `git status --short` output, a repository's
// configuration (the excludes file setting, against git's own reading), the
// `.git` file of a linked worktree and the info/exclude it leads to.
// - Status lines parse into at most the limit of entries, each a two-
//   character flag and a trimmed, non-empty path of one line; printing the
//   entries back and parsing again gives the same entries.
// - core.excludesFile is read as `git config` reads it, whenever git takes
//   the file (includes are followed by neither).
// - A walk of a working tree whose `.git` is any file, and whose common
//   directory's info/exclude is any text, yields only entries below its root.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brain/walk/ignore_rules.h"
#include "brain/walk/walker.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "retrieval/ambient.h"

namespace {

namespace fs = std::filesystem;
namespace walk = morvane::brain::walk;
using morvane::fuzz::check;

constexpr std::size_t STATUS_LIMIT = 16;

void check_status(std::string_view output) {
  const auto entries = morvane::retrieval::parse_status(output, STATUS_LIMIT);
  check(entries.size() <= STATUS_LIMIT, "status entries stay within the limit");
  std::string printed;
  for (const auto& e : entries) {
    check(e.flag.size() == 2, "a status flag has two characters", e.flag);
    check(!e.path.empty() && e.path.find('\n') == std::string::npos, "a status path is one non-empty line", e.path);
    check(morvane::util::trim(e.path) == e.path, "a status path is trimmed", e.path);
    printed += e.flag + " " + e.path + "\n";
  }
  const auto again = morvane::retrieval::parse_status(printed, STATUS_LIMIT);
  check(again.size() == entries.size(), "printed status entries parse back", printed);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    check(again[i].flag == entries[i].flag && again[i].path == entries[i].path, "printed status entries parse back",
          printed);
  }
}

// git's reading of core.excludesFile in `config`: nullopt when git refuses
// the file (the comparison is then skipped), else the value or "" for none.
std::optional<std::optional<std::string>> git_excludes_setting(const fs::path& config) {
  morvane::util::ProcessOptions o;
  o.argv = {"git", "config", "--file", config.string(), "--get", "core.excludesFile"};
  o.env_set = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "LC_ALL=C"};
  o.timeout = std::chrono::seconds(30);
  morvane::util::ProcessResult r = morvane::util::run_process(o);
  if (r.signaled || r.timed_out) return std::nullopt;
  if (r.exit_code == 1) return std::optional<std::string>();
  if (r.exit_code != 0) return std::nullopt;
  std::string value = std::move(r.out);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  value.resize(std::min(value.size(), value.find('\0')));
  return std::optional<std::string>(std::move(value));
}

void check_excludes_setting(std::string_view config_text) {
  if (config_text.empty()) return;  // git finds nothing in an empty file, and neither do we
  const fs::path config = morvane::fuzz::scratch_dir() / "config";
  morvane::fuzz::write_file(config, config_text);
  const auto by_git = git_excludes_setting(config);
  if (!by_git) return;
  std::optional<std::string> ours = walk::excludes_file_setting(config_text);
  // The setting names a path, and git prints and opens it as a C string:
  // both end at a NUL byte.
  if (ours) ours->resize(std::min(ours->size(), ours->find('\0')));
  if (!*by_git) {
    check(!ours, "no excludes file where git finds none", ours.value_or(""));
  } else if (by_git->value().empty()) {
    // A key without a value: git itself refuses to use it.
    check(!ours || ours->empty(), "an empty excludes setting stays empty", ours.value_or(""));
  } else {
    check(ours && *ours == **by_git, "the excludes file setting is git's", **by_git + " vs " + ours.value_or("<none>"));
  }
}

void check_walk(std::string_view dot_git, std::string_view exclude) {
  const fs::path base = morvane::fuzz::scratch_dir() / "tree";
  std::error_code ec;
  fs::remove_all(base, ec);
  const fs::path root = base / "work";
  const fs::path common = base / "main.git";
  fs::create_directories(root / "src");
  fs::create_directories(common / "info");
  fs::create_directories(base / "outside");
  morvane::fuzz::write_file(root / "src" / "a.cpp", "a");
  morvane::fuzz::write_file(root / "b.txt", "b");
  morvane::fuzz::write_file(base / "outside" / "c.txt", "c");
  morvane::fuzz::write_file(root / ".git", dot_git);
  morvane::fuzz::write_file(common / "info" / "exclude", exclude);

  walk::WalkOptions options;
  options.parents = false;
  const std::string prefix = root.string();
  std::size_t seen = 0;
  walk::walk(root, options, [&](const walk::WalkEntry& e) {
    check(e.path.substr(0, prefix.size()) == prefix, "a walk stays below its root", std::string(e.path));
    ++seen;
    return walk::Visit::Continue;
  });
  check(seen >= 1, "a walk yields its root");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The user's own git configuration and excludes stay out of the walk.
  const auto home = morvane::fuzz::scratch_dir() / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields: status output, a configuration, the `.git` file, info/exclude.
  auto fields = morvane::fuzz::split_fields(data, size, 4);
  check_status(fields[0]);
  check_excludes_setting(fields[1]);
  check_walk(fields[2], fields[3]);
  return 0;
}
