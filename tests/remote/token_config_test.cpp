/*
 * Checks how access tokens from the command line, the environment and a TOML file are merged into
 * one configuration. Most tests pass the environment text to build_auth as an argument; one sets
 * the real variable and uses the shorter call. Tokens are trimmed and blank ones dropped, per-repo
 * keys are put in canonical form, and a result that holds no token at all is an error. The error
 * tests compare the start or the whole of the message.
 */
#include "remote/token_config.h"

#include <gtest/gtest.h>

#include "core/util/toml_scan.h"
#include "remote/remote_test_support.h"

namespace morvane::remote::config {
namespace {

using testing::error_of;
using testing::starts_with;
using testing::TempDir;
using testing::write_file;

// The data path is a placeholder that no test here checks. Without a file argument, tokens_file
// stays unset.
ServeArgs args_with(std::vector<std::string> tokens, std::optional<std::filesystem::path> file = std::nullopt) {
  ServeArgs a;
  a.data = "/unused";
  a.tokens = std::move(tokens);
  a.tokens_file = std::move(file);
  return a;
}

TEST(TokenConfig, SourcesAddUpInOrder) {
  TempDir dir;
  write_file(dir / "tokens.toml", "global = [\" file-1 \", \"file-2\"]\n");
  const auth::AuthConfig c =
      build_auth(args_with({"cli-a", " cli-b\t"}, dir / "tokens.toml"), std::string("env-1, ,env-2,"));
  EXPECT_EQ(c.global, (std::vector<std::string>{"cli-a", "cli-b", "env-1", "env-2", "file-1", "file-2"}));
  EXPECT_TRUE(c.per_repo.empty());
}

TEST(TokenConfig, EnvironmentPiecesAreSplitAtEveryComma) {
  struct Case {
    std::string env;
    std::vector<std::string> expected;
  };
  // Empty pieces at the start, middle and end are dropped. Trimming covers Unicode blanks such as
  // U+3000, not just ASCII ones.
  for (const Case& k : std::vector<Case>{
           {"a,b", {"a", "b"}},
           {",a,,b,", {"a", "b"}},
           {" a b , c", {"a b", "c"}},  // only commas split; inner blanks stay
           {"\u3000x\u3000", {"x"}},
       }) {
    EXPECT_EQ(build_auth(args_with({}), k.env).global, k.expected) << k.env;
  }
}

TEST(TokenConfig, ReadsTheEnvironmentVariable) {
  ::setenv("MORVANE_REMOTE_TOKEN", "from-env,second", 1);
  // With no second argument, build_auth reads the variable itself.
  const auth::AuthConfig c = build_auth(args_with({"cli"}));
  ::unsetenv("MORVANE_REMOTE_TOKEN");
  EXPECT_EQ(c.global, (std::vector<std::string>{"cli", "from-env", "second"}));

  ::setenv("MORVANE_REMOTE_TOKEN", "bad\xff", 1);  // not UTF-8: counts as unset
  EXPECT_EQ(error_of([] { build_auth(args_with({})); }), NO_TOKENS_MESSAGE);
  ::unsetenv("MORVANE_REMOTE_TOKEN");
}

TEST(TokenConfig, PerRepoKeysAreCanonicalised) {
  TempDir dir;
  // The unknown top-level key is ignored. The quoted key is trimmed and lowercased to "my.repo",
  // and the blank token in its list disappears.
  write_file(dir / "t.toml",
             "extra = { anything = 1 }\n"
             "[per_repo]\n"
             "\" My.Repo \" = [\"a\", \"  \", \" b \"]\n"
             "other = []\n");
  const auth::AuthConfig c = build_auth(args_with({}, dir / "t.toml"), std::nullopt);
  EXPECT_TRUE(c.global.empty());
  ASSERT_EQ(c.per_repo.size(), 2u);
  EXPECT_EQ(c.per_repo.at("my.repo"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.per_repo.at("other").empty());  // kept, grants nothing
}

TEST(TokenConfig, Failures) {
  TempDir dir;
  struct Case {
    std::string file_text;  // empty: no file is written
    std::vector<std::string> cli;
    std::optional<std::string> env;
    std::string expected_prefix;
  };
  // A dotted key of 100,000 parts: "a.a.a...".
  std::string deep_key = "a";
  for (int i = 1; i < 100000; ++i) deep_key += ".a";
  // In the first row " " and ",," both shrink to nothing, so no token is left; an empty per-repo
  // list does not count as one either. The later rows pass "x" on the command line, so their
  // errors come from the file and not from a lack of tokens. A bad file fails the whole call even
  // when another source has a token.
  const std::vector<Case> cases = {
      {"", {" "}, ",,", std::string(NO_TOKENS_MESSAGE)},
      {"[per_repo]\nalpha = []\n", {}, std::nullopt, std::string(NO_TOKENS_MESSAGE)},
      {"global = [\"  \"]\n", {}, std::nullopt, std::string(NO_TOKENS_MESSAGE)},
      {"global = \"abc\"\n", {"x"}, std::nullopt, "parse tokens file: invalid type: string, expected an array of strings for key `global` at line 1"},
      {"global = [1]\n", {"x"}, std::nullopt, "parse tokens file: invalid type: integer, expected a string for key `global` at line 1"},
      {"per_repo = 3\n", {"x"}, std::nullopt, "parse tokens file: invalid type: integer, expected a table for key `per_repo`"},
      {"[per_repo]\na = \"t\"\n", {"x"}, std::nullopt, "parse tokens file: invalid type: string, expected an array of strings for key `per_repo.a`"},
      {"global = [\"a\"]\nglobal = [\"b\"]\n", {"x"}, std::nullopt,
       "parse tokens file: Error while parsing key-value pair: cannot redefine existing array 'global' at line 2, "
       "column 1"},
      {"[per_repo]\n" + deep_key + " = [\"t\"]\n", {"x"}, std::nullopt,
       "parse tokens file: " + std::string(util::TOML_TOO_DEEP) + " at line 2, column 511"},
      {"[[" + deep_key + "]]\n", {"x"}, std::nullopt,
       "parse tokens file: " + std::string(util::TOML_TOO_DEEP) + " at line 1, column 515"},
      {"global = [\n", {"x"}, std::nullopt, "parse tokens file: "},
      {"[per_repo]\n\"a/b\" = [\"t\"]\n", {"x"}, std::nullopt,
       "invalid per_repo token key \"a/b\": repo id may contain only letters, digits, '.', '_', '-'"},
      {"[per_repo]\n\"say \\\"hi\\\"\\t\" = [\"t\"]\n", {"x"}, std::nullopt,
       "invalid per_repo token key \"say \\\"hi\\\"\\t\": repo id may contain only letters"},
      {"[per_repo]\n\"..\" = [\"t\"]\n", {"x"}, std::nullopt,
       "invalid per_repo token key \"..\": repo id may not start with '.'"},
  };
  int n = 0;
  for (const Case& k : cases) {
    std::optional<std::filesystem::path> file;
    if (!k.file_text.empty()) {
      // The counter gives each case its own file, so no case reads text left by an earlier one.
      file = dir / ("t" + std::to_string(n++) + ".toml");
      write_file(*file, k.file_text);
    }
    const std::string m = error_of([&] { build_auth(args_with(k.cli, file), k.env); });
    // Only the start is compared, because some rows give just the fixed part of a longer message.
    EXPECT_TRUE(starts_with(m, k.expected_prefix)) << k.file_text << "\n got: " << m;
  }
  // Pins the length of the message, so an edit that changes its size is noticed here.
  EXPECT_EQ(std::string(NO_TOKENS_MESSAGE).size(), 123u);
}

TEST(TokenConfig, DuplicateKeysAfterCanonicalisation) {
  TempDir dir;
  write_file(dir / "t.toml", "[per_repo]\nAlpha = [\"a\"]\nalpha = [\"b\"]\n");
  // The keys are distinct in TOML, so the parser accepts them; they collide only once both are
  // lowercased.
  const std::string m = error_of([&] { build_auth(args_with({}, dir / "t.toml"), std::nullopt); });
  // Entries are taken in no fixed order: either key may be the one named.
  EXPECT_TRUE(m == "duplicate per_repo token key after canonicalization: \"Alpha\" -> \"alpha\"" ||
              m == "duplicate per_repo token key after canonicalization: \"alpha\" -> \"alpha\"")
      << m;
}

TEST(TokenConfig, UnreadableFile) {
  TempDir dir;
  const auto missing = dir / "missing.toml";
  // A token on the command line does not make up for a file that cannot be read. The rest of the
  // message comes from the system, so only the part before it is compared.
  EXPECT_TRUE(starts_with(error_of([&] { build_auth(args_with({"x"}, missing), std::nullopt); }),
                          "read tokens file " + missing.string() + ": "));
  // The byte 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it. The text is
  // therefore refused as a read error, before any TOML parsing.
  write_file(dir / "latin1.toml", "global = [\"caf\xe9\"]\n");
  EXPECT_EQ(error_of([&] { build_auth(args_with({"x"}, dir / "latin1.toml"), std::nullopt); }),
            "read tokens file " + (dir / "latin1.toml").string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace morvane::remote::config
