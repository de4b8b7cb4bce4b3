// The glob matcher and the ignore-file reader against git's own rules.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "brain/walk/ignore_rules.h"
#include "brain/walk/wildmatch.h"
#include "core/util/process.h"
#include "support/git_env.h"
#include "support/temp_dir.h"

namespace morvane::brain::walk {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  // With pathname true a slash in the text is matched by a slash in the pattern or by a `**` that
  // fills a whole path component; with false it is an ordinary byte. The same pair can therefore
  // appear twice with opposite verdicts, as `foo*bar` against `foo/baz/bar` does.
  bool pathname;
  bool expected;
};

// Cases in the spirit of git's t3070-wildmatch.
TEST(WalkWildmatch, MatchesLikeGit) {
  // Bracket rows worth knowing: a `]` right after the opening is a member, so `a[]-]b` takes `a]b`
  // and `a-b` but not `aab`, and the same holds after a negation, so `[!]-]` refuses `]`.
  // Malformed patterns match nothing instead of falling back to literal text: an unclosed `[a-c`,
  // the unknown class in `[[:nope:]]`, a lone backslash at the end of `abc\`.
  const GlobCase cases[] = {
      {"foo", "foo", true, true},
      {"foo", "bar", true, false},
      {"", "", true, true},
      {"???", "foo", true, true},
      {"??", "foo", true, false},
      {"*", "foo", true, true},
      {"f*", "foo", true, true},
      {"*f", "foo", true, false},
      {"*foo*", "foo", true, true},
      {"*ob*a*r*", "foobar", true, true},
      {"*ab", "aaaaaaabababab", true, true},
      {"foo\\*", "foo*", true, true},
      {"foo\\*bar", "foobar", true, false},
      {"f\\\\oo", "f\\oo", true, true},
      {"*[al]?", "ball", true, true},
      {"[ten]", "ten", true, false},
      {"**[!te]", "ten", true, true},
      {"**[!ten]", "ten", true, false},
      {"t[a-g]n", "ten", true, true},
      {"t[!a-g]n", "ten", true, false},
      {"t[!a-g]n", "ton", true, true},
      {"t[^a-g]n", "ton", true, true},
      {"a[]]b", "a]b", true, true},
      {"a[]-]b", "a-b", true, true},
      {"a[]-]b", "a]b", true, true},
      {"a[]-]b", "aab", true, false},
      {"a[]a-]b", "aab", true, true},
      {"]", "]", true, true},
      {"foo*bar", "foo/baz/bar", true, false},
      {"foo*bar", "foo/baz/bar", false, true},
      {"foo**bar", "foo/baz/bar", true, false},
      {"foo?bar", "foo/bar", true, false},
      {"foo?bar", "foo/bar", false, true},
      {"foo[/]bar", "foo/bar", true, false},
      {"foo[/]bar", "foo/bar", false, true},
      {"f[^eiu][^eiu][^eiu][^eiu][^eiu]r", "foo-bar", true, true},
      {"foo/*/bar", "foo/baz/bar", true, true},
      {"foo/*/bar", "foo/a/b/bar", true, false},
      {"foo/**/bar", "foo/bar", true, true},
      {"foo/**/bar", "foo/baz/bar", true, true},
      {"foo/**/bar", "foo/b/a/z/bar", true, true},
      {"foo/**/**/bar", "foo/bar", true, true},
      {"**/foo", "foo", true, true},
      {"**/foo", "XXX/foo", true, true},
      {"**/foo", "bar/baz/foo", true, true},
      {"*/foo", "bar/baz/foo", true, false},
      {"**/bar*", "foo/bar/baz", true, false},
      {"**/bar/*", "deep/foo/bar/baz", true, true},
      {"**/bar/*", "deep/foo/bar/baz/", true, false},
      {"**/bar/**", "deep/foo/bar/baz/", true, true},
      {"**/bar/*", "deep/foo/bar", true, false},
      {"**/bar/**", "deep/foo/bar/", true, true},
      {"foo/**", "foo/a/b", true, true},
      {"foo/**", "foo", true, false},
      {"**", "a/b/c", true, true},
      {"*/*/*", "foo/bb/aa/rr", true, false},
      {"**/**/**", "foo/bb/aa/rr", true, true},
      {"*X*i", "abcXdefXghi", true, true},
      {"*/*X*/*/*i", "ab/cXd/efXg/hi", true, true},
      {"**/*X*/**/*i", "ab/cXd/efXg/hi", true, true},
      {"[[:alpha:]][[:digit:]][[:upper:]]", "a1B", true, true},
      {"[[:digit:][:upper:][:space:]]", "a", true, false},
      {"[[:digit:][:upper:][:space:]]", "A", true, true},
      {"[[:digit:][:upper:][:space:]]", " ", true, true},
      {"[[:digit:][:punct:][:space:]]", ".", true, true},
      {"[[:xdigit:]]", "f", true, true},
      {"[[:xdigit:]]", "g", true, false},
      {"[[:nope:]]", "n", true, false},
      {"[a-c", "b", true, false},
      {"[\\-_]", "-", true, true},
      {"[\\]]", "]", true, true},
      {"[!]-]", "]", true, false},
      {"abc\\", "abc", true, false},
      {"a*", "A", true, false},  // case-sensitive
      // Without path names "**" is "*": a slash in the pattern stays a byte
      // to match.
      {"**/foo", "foo", false, false},
      {"**/foo", "a/b/foo", false, true},
      {"a/**/b", "a/b", false, false},
      {"a/**/b", "a/x/y/b", false, true},
      {"**/", "a", false, false},
  };
  for (const GlobCase& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.expected)
        << "pattern '" << c.pattern << "' text '" << c.text << "' pathname " << c.pathname;
  }
}

// No time limit is asserted, so a matcher that lost its guard against repeated work would show up
// as a run that does not finish. The 40 folders can be shared out among the 24 stars in more than
// 10^16 ways.
TEST(WalkWildmatch, ManyDoubleStarsAgainstADeepPathEnd) {
  // Every "**/" may match any number of folders: plain back-tracking tries
  // each split of the path again for every later star, exponentially many.
  std::string pattern;
  for (int i = 0; i < 24; ++i) pattern += "**/";
  pattern += "needle";
  std::string path;
  for (int i = 0; i < 40; ++i) path += "d" + std::to_string(i) + "/";
  // The failing match is the costly one, because false is right only once no split of the path is
  // left. The next check uses the same folders with a fitting last name, which shows that the
  // quick answer is not simply false for long patterns.
  EXPECT_FALSE(wildmatch(pattern, path + "hay", true));
  EXPECT_TRUE(wildmatch(pattern, path + "needle", true));
  // The same danger for single stars: the 200 letters can be dealt out among the stars in a vast
  // number of ways, and none helps, since the text holds no `b`.
  EXPECT_FALSE(wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false));
}

// Git's own matcher on the same patterns: `git ls-files` matches a plain
// pathspec that begins with a wildcard with wildmatch and no flags (so a
// slash is an ordinary byte), and a ":(glob)" pathspec with the path-name
// flag.
TEST(WalkWildmatch, AgreesWithGitLsFilesPathspecs) {
  morvane::testing::IsolatedGit env;
  morvane::testing::TempDir repo;
  const std::vector<std::string> paths = {"foo",     "afoo",      "fooz/bar", "a/foo",     "a/b/foo", "a/b/c/foo",
                                          "x/foo/y", "a/bfoo",    "ab",      "a/c",       "a.txt",   "b/a.txt",
                                          "c/d/e.txt", "abc/def", "foo.x/z", "a/b/c/d/e", "b/x/b/y", "q"};
  for (const std::string& p : paths) morvane::testing::write_file(repo.path() / p, "x\n");
  morvane::testing::git(repo.path(), {"init", "-q"});
  // `git ls-files` lists the index, so the files have to be staged. No commit is needed, and so no
  // author identity either.
  morvane::testing::git(repo.path(), {"add", "-A"});
  // Keep a wildcard at the start of any pattern added here, since the comparison with git rests on
  // that.
  const std::vector<std::string> patterns = {
      "**/foo", "**foo",   "*/foo",  "**/a/**", "*o",     "**",      "*/*",      "?/foo",     "[ab]/foo",
      "**/*.txt", "*foo*", "**/b/**/foo", "*/**/foo", "**/", "*/b/*", "**/b", "?", "*.txt",  "[!a]*",
      "**/**/foo", "*a*/**", "**/b/**", "*/x/*/y", "***/foo", "**.txt", "[[:alpha:]]/*", "*/*/*/*",
  };
  // Counts matches over all patterns and both modes, because two empty sets would also compare
  // equal.
  std::size_t matched = 0;
  for (bool pathname : {false, true}) {
    for (const std::string& pattern : patterns) {
      util::ProcessOptions o;
      // The `--` keeps a pattern from being read as an option or a revision, and `-z` ends names
      // with a NUL and leaves them unquoted, so they compare byte for byte with `paths`.
      o.argv = {"git", "-C", repo.path().string(), "ls-files", "-z", "--", (pathname ? ":(glob)" : "") + pattern};
      o.timeout = std::chrono::seconds(30);
      const util::ProcessResult r = util::run_process(o);
      ASSERT_TRUE(r.success()) << r.err;
      std::set<std::string> by_git;
      // `end` is set in the body before the step uses it. For `foo`, NUL, `a/foo`, NUL, ten bytes
      // in all, the names are cut at 0 to 3 and 4 to 9, and start 10 ends the loop.
      for (std::size_t start = 0, end; start < r.out.size(); start = end + 1) {
        end = r.out.find('\0', start);
        by_git.insert(r.out.substr(start, end - start));
      }
      std::set<std::string> ours;
      for (const std::string& p : paths) {
        if (wildmatch(pattern, p, pathname)) ours.insert(p);
      }
      EXPECT_EQ(ours, by_git) << "pattern '" << pattern << "' pathname " << pathname;
      matched += ours.size();
    }
  }
  // `**` alone matches all 18 paths in both modes, which gives 36, so a total of 18 or less means
  // that the comparison was empty or nearly so.
  EXPECT_GT(matched, paths.size());
}

struct RuleCase {
  const char* content;
  // Nothing of this name exists on disk; the matcher learns from `is_dir` whether it is a folder,
  // which decides rows such as `build/`.
  const char* path;
  bool is_dir;
  // None and Whitelist are different answers: None says that no line matched, while Whitelist says
  // that the last matching line was a `!` line.
  IgnoreMatch expected;
};

TEST(WalkIgnoreRules, ReadsLinesAndMatchesLikeGit) {
  const RuleCase cases[] = {
      {"*.log\n", "a.log", false, IgnoreMatch::Ignore},
      {"*.log\n", "deep/dir/a.log", false, IgnoreMatch::Ignore},    // no slash: any depth
      {"/a.log\n", "deep/a.log", false, IgnoreMatch::None},         // leading slash anchors
      {"/a.log\n", "a.log", false, IgnoreMatch::Ignore},
      {"d/a.log\n", "x/d/a.log", false, IgnoreMatch::None},         // a middle slash anchors
      {"build/\n", "build", false, IgnoreMatch::None},              // directories only
      {"build/\n", "src/build", true, IgnoreMatch::Ignore},
      {"*.log\n!keep.log\n", "keep.log", false, IgnoreMatch::Whitelist},
      {"!keep.log\n*.log\n", "keep.log", false, IgnoreMatch::Ignore},  // last match wins
      {"# comment\n", "# comment", false, IgnoreMatch::None},
      {"\\#hash\n", "#hash", false, IgnoreMatch::Ignore},
      {"\\!bang\n", "!bang", false, IgnoreMatch::Ignore},
      {"trail   \n", "trail", false, IgnoreMatch::Ignore},            // trailing spaces dropped
      {"trail\\ \n", "trail ", false, IgnoreMatch::Ignore},           // escaped space kept
      {"trail\\ \n", "trail", false, IgnoreMatch::None},
      {"crlf\r\n", "crlf", false, IgnoreMatch::Ignore},
      {"\xEF\xBB\xBF" "bom\n", "bom", false, IgnoreMatch::Ignore},
      {"nonl", "nonl", false, IgnoreMatch::Ignore},                   // last line without newline
      {"  \n\n!\n/\n", "x", false, IgnoreMatch::None},                // empty patterns match nothing
      {"a/**/z\n", "a/z", false, IgnoreMatch::Ignore},
      {"a/**/z\n", "a/b/c/z", false, IgnoreMatch::Ignore},
      {"**/m\n", "x/y/m", true, IgnoreMatch::Ignore},
      {"Case\n", "case", false, IgnoreMatch::None},
  };
  for (const RuleCase& c : cases) {
    // Rules are parsed afresh for each row, so no line of an earlier row can decide a later one.
    IgnoreRules rules = IgnoreRules::parse(c.content);
    EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected) << "content '" << c.content << "' path " << c.path;
  }
}

// The function takes the config text and returns the value as written there: `~/` comes back
// unexpanded. Section and key ignore case, a subsection such as `[core "sub"]` does not count, and
// the last setting wins.
TEST(WalkIgnoreRules, ExcludesFileSettingOfAGitConfig) {
  struct Case {
    const char* text;
    // No value means that the setting is absent, which includes a bare key without an equals sign.
    std::optional<std::string> expected;
  };
  // Two tabs inside `/a\t\tb` become two spaces, while the blank and carriage return at its end
  // are dropped. In the continued value one blank before the backslash and one after the line
  // break both survive, giving `/a  b`. Blanks after an empty pair of quotes still count as
  // leading and go, but a form feed is not a blank and stays.
  const Case cases[] = {
      {"[core]\n\texcludesFile = ~/.gitignore_global\n", "~/.gitignore_global"},
      {"[Core]\nEXCLUDESFILE=/x/y\n", "/x/y"},
      {"[core]\nexcludesfile = /a\nexcludesfile = /b ; comment\n", "/b"},
      {"[core]\nexcludesfile = \"/with space/f\" # c\n", "/with space/f"},
      {"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
      {"[user]\nexcludesfile = /no\n", std::nullopt},
      {"[core] excludesfile = /same-line\n", "/same-line"},
      {"[core]\nexcludesfile\n", std::nullopt},
      {"[core]\nexcludesfile = /a\\\"b\n", "/a\"b"},
      // As git reads values: blanks inside become spaces, \b is a backspace
      // character, blanks around and before a continuation are handled alike.
      {"[core]\nexcludesfile = /a\t\tb \r\n", "/a  b"},
      {"[core]\nexcludesfile = /a\\bc\n", "/a\bc"},
      {"[core]\nexcludesfile = \"\" \t/x\n", "/x"},
      {"[core]\nexcludesfile = /a \\\n b\n", "/a  b"},
      {"[core]\nexcludesfile = \f/x\n", "\f/x"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(excludes_file_setting(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace morvane::brain::walk
