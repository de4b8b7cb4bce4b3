// The glob matcher and the ignore-file reader against git's own rules.
#include <gtest/gtest.h>

#include "brain/walk/ignore_rules.h"
#include "brain/walk/wildmatch.h"

namespace morvane::brain::walk {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool pathname;
  bool expected;
};

// Cases in the spirit of git's t3070-wildmatch.
TEST(WalkWildmatch, MatchesLikeGit) {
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
  };
  for (const GlobCase& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.expected)
        << "pattern '" << c.pattern << "' text '" << c.text << "' pathname " << c.pathname;
  }
}

struct RuleCase {
  const char* content;
  const char* path;
  bool is_dir;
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
    IgnoreRules rules = IgnoreRules::parse(c.content);
    EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected) << "content '" << c.content << "' path " << c.path;
  }
}

TEST(WalkIgnoreRules, ExcludesFileSettingOfAGitConfig) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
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
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(excludes_file_setting(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace morvane::brain::walk
