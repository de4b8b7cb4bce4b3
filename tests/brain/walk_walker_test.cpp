// The ignore-aware walker: git's verdicts on generated trees, the rules of
// .gitignore inside and outside a repository, .ignore files, hidden entries,
// depth, skipped names, symbolic links and error items.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brain/walk/walker.h"
#include "core/util/process.h"
#include "support/git_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace morvane::brain::walk {
namespace {

namespace fs = std::filesystem;
using morvane::testing::give_to_nobody;
using morvane::testing::git;
using morvane::testing::IsolatedGit;
using morvane::testing::run_as_nobody;
using morvane::testing::TempDir;
using morvane::testing::write_file;

// Files (relative paths) the walker yields, with `.git` left out.
std::set<std::string> walked_files(const fs::path& root, WalkOptions options = {}) {
  std::set<std::string> out;
  // Filled in only when the caller set no filter, so a caller with its own `skip_name` must
  // exclude `.git` itself where there is one. `options` is a copy, and the caller's object stays
  // as it was.
  if (!options.skip_name) options.skip_name = [](std::string_view n) { return n == ".git"; };
  walk(root, options, [&](const WalkEntry& e) {
    // Directories, symbolic links and error items are dropped here, so a test that cares about
    // those calls `walk` directly.
    if (e.error.empty() && e.type == EntryType::File) out.insert(std::string(e.rel));
    return Visit::Continue;
  });
  return out;
}

// Lists the tree without regard to ignore rules, as the full set from which git's verdicts are
// subtracted. Paths are relative to `root`, in the same form as the walker's `rel`.
std::set<std::string> all_files(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // In an ordinary repository this keeps the iterator out of git's own files. In a linked
      // worktree `.git` is a regular file, and the `continue` below leaves that out too.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// Paths git check-ignore --no-index calls ignored, from `paths` (fed on stdin
// through a file, since the process runner gives children an empty stdin).
std::set<std::string> git_ignored(const fs::path& repo, const std::set<std::string>& paths) {
  // The list lies beside the repository, as `r3.paths` for `r3`, so it cannot become part of the
  // tree being judged.
  const fs::path list = repo.parent_path() / (repo.filename().string() + ".paths");
  {
    // The inner block closes the stream before git is started; without it the end of the list
    // could still sit in the buffer.
    std::ofstream f(list);
    for (const auto& p : paths) f << p << '\0';
  }
  util::ProcessOptions o;
  // The fourth argument fills `$0`, so the repository is `$1` and the list `$2`, and neither path
  // needs quoting for the shell. `exec` puts git in the shell's place, so the exit code read below
  // is git's own. `--no-index` makes the rules decide whatever the index holds.
  o.argv = {"sh", "-c", "exec git -C \"$1\" check-ignore --no-index --stdin -z < \"$2\"", "sh", repo.string(),
            list.string()};
  o.timeout = std::chrono::seconds(60);
  util::ProcessResult r = util::run_process(o);
  // `git check-ignore` exits with 0 when some path is ignored and with 1 when none is, so both are
  // normal results; other codes mean that it failed.
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\0', start);
    // Names end with a NUL, but a last one without it is still taken, up to the end of the output.
    if (end == std::string::npos) end = r.out.size();
    if (end > start) out.insert(r.out.substr(start, end - start));
    start = end + 1;
  }
  fs::remove(list);
  return out;
}

// Random patterns and trees from a small vocabulary, so that patterns hit.
class TreeGenerator {
 public:
  // The seed fixes the whole sequence of draws, so a failing seed can be run again and builds the
  // same tree. Adding, removing or moving a draw anywhere changes what follows it for that seed.
  explicit TreeGenerator(unsigned seed) : rng_(seed) {}

  // `v` must not be empty, since its size is the divisor.
  std::string pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }
  // Draws 0 to 99 and compares: `coin(20)` holds for 0 to 19. It uses up a draw whatever the
  // answer is.
  bool coin(unsigned percent) { return rng_() % 100 < percent; }

  std::string component() {
    // Plain names from the lists in `tree` are mixed with wildcards, so that patterns often hit.
    // The escaped star matches just the file that is really called `*`, which `tree` can create.
    static const std::vector<std::string> parts = {"a",   "b",     "c",  "foo", "bar", "x.txt", "y.log",
                                                   "*",   "?",     "*.log", "[ab]", "[!a]*", "f*o", "**",
                                                   "b?r", "[a-c]", "*.txt", "\\*", "[[:alpha:]]"};
    return pick(parts);
  }

  std::string pattern() {
    std::string p;
    const unsigned parts = 1 + rng_() % 3;
    for (unsigned i = 0; i < parts; ++i) {
      if (i > 0) p += '/';
      p += component();
    }
    if (coin(20)) p = "/" + p;
    if (coin(20)) p += "/";
    if (coin(25)) p = "!" + p;
    if (coin(5)) p += "   ";
    return p;
  }

  std::string ignore_file() {
    std::string text;
    const unsigned lines = 1 + rng_() % 5;
    for (unsigned i = 0; i < lines; ++i) {
      if (coin(5)) text += "# comment\n";
      text += pattern() + "\n";
    }
    return text;
  }

  void tree(const fs::path& dir, unsigned depth) {
    static const std::vector<std::string> files = {"a", "b", "foo", "x.txt", "y.log", "bar", "Foo.md", "*", "c"};
    static const std::vector<std::string> dirs = {"a", "b", "c", "foo", "bar", "d1"};
    fs::create_directories(dir);
    const unsigned nfiles = 1 + rng_() % 4;
    // A name may be picked twice, so a folder can end up with fewer files than `nfiles`; the
    // content is the same each time.
    for (unsigned i = 0; i < nfiles; ++i) write_file(dir / pick(files), "x\n");
    if (coin(40)) write_file(dir / ".gitignore", ignore_file());
    // The check comes after the files are written, so folders at depth 3 still have content. With
    // at most two subfolders each, a tree started at depth 0 has no more than 1 + 2 + 4 + 8 = 15
    // folders.
    if (depth >= 3) return;
    const unsigned ndirs = rng_() % 3;
    for (unsigned i = 0; i < ndirs; ++i) {
      const fs::path sub = dir / pick(dirs);
      // `a`, `b`, `c`, `foo` and `bar` are in both lists, so the chosen name may already be a
      // file, and creating a directory there would fail.
      if (fs::exists(sub) && !fs::is_directory(sub)) continue;
      tree(sub, depth + 1);
    }
  }

 private:
  std::mt19937 rng_;
};

// For each seed a repository is built with random ignore sources, git is asked which files it
// ignores, and the walker must yield exactly the rest.
TEST(WalkWalker, AgreesWithGitCheckIgnoreOnGeneratedTrees) {
  IsolatedGit env;
  // The empty base commit of the linked trees needs an author.
  morvane::testing::GitIdentity identity;
  TempDir work;
  std::size_t compared = 0;
  std::size_t ignored_total = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    TreeGenerator gen(seed);
    const std::string n = std::to_string(seed);
    const fs::path repo = work.path() / ("r" + n);
    // Every third tree is a linked worktree: its .git is a file, and git
    // reads info/exclude and the shared config in the main repository.
    const bool linked = seed % 3 == 0;
    // For seed 3 the main repository is `m3` and the walked worktree is `r3`; for seed 1 both
    // names mean `r1`.
    const fs::path main = linked ? work.path() / ("m" + n) : repo;
    fs::create_directories(main);
    git(main, {"init", "-q"});
    if (linked) {
      // `git worktree add` checks out a commit, so the main repository needs one, even if it is
      // empty.
      git(main, {"commit", "-q", "--allow-empty", "-m", "base"});
      git(main, {"worktree", "add", "-q", repo.string()});
    }
    // The tree is filled after the worktree is added, because git refuses to add one at a folder
    // that already has content.
    gen.tree(repo, 0);
    if (gen.coin(50)) write_file(main / ".git" / "info" / "exclude", gen.ignore_file());
    if (gen.coin(50)) {
      write_file(env.home.path() / "gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
      write_file(env.home.path() / "global-ignore", gen.ignore_file());
    } else {
      // The home folder is shared by all seeds, so the setting of an earlier seed has to go. The
      // old `global-ignore` may stay, as no setting names it any more.
      fs::remove(env.home.path() / "gitconfig");
    }
    // The repository's own setting beats the user's; a relative one is read
    // from the top of the working tree.
    if (gen.coin(40)) {
      const bool relative = gen.coin(50);
      // The relative file lies inside the tree, so it is also one of the files that both sides
      // judge.
      const fs::path file = relative ? repo / "local-ignore" : work.path() / ("local-ignore" + n);
      write_file(file, gen.ignore_file());
      git(repo, {"config", "core.excludesFile", relative ? std::string("local-ignore") : file.string()});
    }
    // With per-worktree configuration, the worktree's own setting wins.
    if (linked && gen.coin(60)) {
      const fs::path file = work.path() / ("worktree-ignore" + n);
      write_file(file, gen.ignore_file());
      // This has to come first: in a repository with several worktrees git rejects `config
      // --worktree` until the extension is on.
      git(main, {"config", "extensions.worktreeConfig", "true"});
      git(repo, {"config", "--worktree", "core.excludesFile", file.string()});
    }
    // Taken once the ignore files are all in place, since those inside the tree are walked as
    // well.
    const std::set<std::string> files = all_files(repo);
    const std::set<std::string> ignored = git_ignored(repo, files);
    std::set<std::string> expected;
    // Both inputs must be sorted the same way, which two sets of strings are.
    std::set_difference(files.begin(), files.end(), ignored.begin(), ignored.end(),
                        std::inserter(expected, expected.end()));
    EXPECT_EQ(walked_files(repo), expected) << "seed " << seed;
    compared += files.size();
    ignored_total += ignored.size();
  }
  // The generator must actually exercise both verdicts.
  EXPECT_GT(ignored_total, compared / 10);
  // The first bound asks that more than a tenth of the files be ignored, the second that at least
  // one be kept. Without them a vocabulary that never hits, or hits everything, would pass
  // unnoticed.
  EXPECT_LT(ignored_total, compared);
}

TEST(WalkWalker, GitignoreAppliesInsideARepositoryOnlyAndIgnoreFilesAlways) {
  IsolatedGit env;
  TempDir work;
  for (bool in_repo : {false, true}) {
    const fs::path root = work.path() / (in_repo ? "repo" : "plain");
    fs::create_directories(root);
    if (in_repo) git(root, {"init", "-q"});
    write_file(root / ".gitignore", "by-git.txt\n");
    write_file(root / ".ignore", "by-ignore.txt\n");
    write_file(root / "by-git.txt", "");
    write_file(root / "by-ignore.txt", "");
    write_file(root / "kept.txt", "");
    // This is the result inside a repository. The two ignore files are listed themselves, because
    // the walker yields dot files unless told otherwise.
    std::set<std::string> expected = {".gitignore", ".ignore", "kept.txt"};
    if (!in_repo) expected.insert("by-git.txt");
    EXPECT_EQ(walked_files(root), expected) << "in_repo " << in_repo;
  }
}

TEST(WalkWalker, RulesOfAncestorsApplyUpToTheRepositoryTop) {
  IsolatedGit env;
  TempDir work;
  // outer/.gitignore lies above the repository's top: git never reads it.
  write_file(work.path() / "outer" / ".gitignore", "from-outer.txt\n");
  write_file(work.path() / "outer" / ".ignore", "from-outer-ignore.txt\n");
  const fs::path repo = work.path() / "outer" / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  // Anchored at the repository's top, so the walker has to test `sub/from-top.txt` although the
  // walk starts in `sub` and reports the file as `from-top.txt`.
  write_file(repo / ".gitignore", "/sub/from-top.txt\n");
  write_file(repo / ".git" / "info" / "exclude", "from-exclude.txt\n");
  for (const char* name : {"from-outer.txt", "from-outer-ignore.txt", "from-top.txt", "from-exclude.txt", "kept.txt"}) {
    write_file(repo / "sub" / name, "");
  }
  // `.ignore` files do not stop at the repository's top: the one in `outer` still hides its file,
  // while the `.gitignore` next to it has no effect.
  EXPECT_EQ(walked_files(repo / "sub"), (std::set<std::string>{"from-outer.txt", "kept.txt"}));
  WalkOptions no_parents;
  // Without parents, the rules from above the starting folder are gone together, `info/exclude`
  // included, so all five files appear.
  no_parents.parents = false;
  EXPECT_EQ(walked_files(repo / "sub", no_parents),
            (std::set<std::string>{"from-outer.txt", "from-outer-ignore.txt", "from-top.txt", "from-exclude.txt",
                                   "kept.txt"}));
}

TEST(WalkWalker, PrecedenceOfIgnoreOverGitignoreAndDeeperOverShallower) {
  IsolatedGit env;
  TempDir work;
  const fs::path repo = work.path();
  git(repo, {"init", "-q"});
  write_file(repo / ".gitignore", "*.log\n");
  write_file(repo / "d" / ".gitignore", "!keep.log\n");
  // Both files at the top speak about `wanted.log`, and `.ignore` wins. `d/drop.log` is matched by
  // neither `d/.gitignore` nor `.ignore`, so the `*.log` line above still decides it.
  write_file(repo / ".ignore", "!wanted.log\n");
  write_file(repo / "d" / "keep.log", "");
  write_file(repo / "d" / "drop.log", "");
  write_file(repo / "wanted.log", "");
  write_file(repo / "other.log", "");
  EXPECT_EQ(walked_files(repo), (std::set<std::string>{".gitignore", ".ignore", "d/.gitignore", "d/keep.log",
                                                       "wanted.log"}));
}

TEST(WalkWalker, HiddenDepthSkipNamesAndSymlinks) {
  IsolatedGit env;
  TempDir work;
  const fs::path root = work.path();
  write_file(root / ".hidden" / "a.txt", "");
  write_file(root / ".dotfile", "");
  write_file(root / "node_modules" / "m.js", "");
  write_file(root / "l1" / "l2" / "l3" / "deep.txt", "");
  write_file(root / "top.txt", "");
  fs::create_directory_symlink(root / "l1", root / "link-dir");
  fs::create_symlink(root / "top.txt", root / "link-file");

  std::vector<std::pair<std::string, EntryType>> seen;
  WalkOptions o;
  o.skip_name = [](std::string_view n) { return n == "node_modules"; };
  walk(root, o, [&](const WalkEntry& e) {
    seen.emplace_back(std::string(e.rel), e.type);
    return Visit::Continue;
  });
  auto has = [&](const std::string& rel, EntryType t) {
    return std::find(seen.begin(), seen.end(), std::make_pair(rel, t)) != seen.end();
  };
  EXPECT_EQ(seen.front(), std::make_pair(std::string(), EntryType::Directory));  // the root first
  EXPECT_TRUE(has(".hidden/a.txt", EntryType::File));
  EXPECT_TRUE(has("link-dir", EntryType::Symlink));
  EXPECT_TRUE(has("link-file", EntryType::Symlink));
  for (const auto& [rel, type] : seen) {
    // `rfind` with position 0 tests for a prefix, so the entry `link-dir` itself is allowed and
    // just paths below it fail.
    EXPECT_EQ(rel.rfind("link-dir/", 0), std::string::npos) << "followed a link: " << rel;
    EXPECT_EQ(rel.find("node_modules"), std::string::npos);
  }

  o.skip_hidden = true;
  // Depth counts names below the root: `l1` is 1 and `deep.txt` is 4, so 2 cuts it off and the 4
  // further down is just enough. `skip_name` is still set from above, and the links drop out in
  // `walked_files`.
  o.max_depth = 2;
  EXPECT_EQ(walked_files(root, o), (std::set<std::string>{"top.txt"}));
  o.max_depth = 4;
  EXPECT_EQ(walked_files(root, o), (std::set<std::string>{"top.txt", "l1/l2/l3/deep.txt"}));
}

TEST(WalkWalker, ParentDirectoryOrderAndStop) {
  TempDir work;
  write_file(work.path() / "d" / "f1", "");
  write_file(work.path() / "d" / "f2", "");
  write_file(work.path() / "e", "");
  std::vector<std::string> order;
  walk(work.path(), {}, [&](const WalkEntry& e) {
    order.emplace_back(e.rel);
    // `d` and `e` may come in either order, as may `f1` and `f2`, so whichever file of `d` comes
    // first ends the walk. The checks start from the position of `d` for the same reason.
    return e.rel == "d/f1" || e.rel == "d/f2" ? Visit::Stop : Visit::Continue;
  });
  // Depth first: a directory's entries come right after it; the walk ends
  // at the first Stop.
  const auto d = std::find(order.begin(), order.end(), "d");
  ASSERT_NE(d, order.end());
  ASSERT_NE(d + 1, order.end());
  EXPECT_TRUE(*(d + 1) == "d/f1" || *(d + 1) == "d/f2");
  EXPECT_EQ(d + 2, order.end());
}

TEST(WalkWalker, UnreadableDirectoryIsAnErrorItemAndTheWalkGoesOn) {
  TempDir work;
  write_file(work.path() / "closed" / "secret.txt", "");
  write_file(work.path() / "open.txt", "");
  give_to_nobody(work.path());
  // Mode 0 denies listing and entering the folder. The superuser is not held back by it, and run
  // that way the walk would meet no error.
  ASSERT_EQ(chmod((work.path() / "closed").c_str(), 0), 0);
  // The walk runs as an account the permissions bind, and reports the
  // error items, then the files, that it met.
  const std::string seen = run_as_nobody([&] {
    // A vector, so that a folder reported twice would show up in the text; the files go into a
    // set, because their order is not fixed.
    std::vector<std::string> errors;
    std::set<std::string> files;
    walk(work.path(), {}, [&](const WalkEntry& e) {
      if (!e.error.empty()) errors.emplace_back(e.rel);
      if (e.type == EntryType::File) files.emplace(e.rel);
      return Visit::Continue;
    });
    std::string out = "errors:";
    for (const std::string& rel : errors) out += " " + rel;
    out += "; files:";
    for (const std::string& rel : files) out += " " + rel;
    return out;
  });
  // Access is given back before the temporary folder is cleaned up, as a folder that cannot be
  // listed cannot be emptied.
  chmod((work.path() / "closed").c_str(), 0700);
  EXPECT_EQ(seen, "errors: closed; files: open.txt");
}

TEST(WalkWalker, MissingRootIsOneErrorItem) {
  TempDir work;
  std::vector<std::string> errors;
  walk(work.path() / "missing", {}, [&](const WalkEntry& e) {
    errors.emplace_back(e.error);
    return Visit::Continue;
  });
  // Checked with ASSERT because the next line reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0].empty());
}

}  // namespace
}  // namespace morvane::brain::walk
