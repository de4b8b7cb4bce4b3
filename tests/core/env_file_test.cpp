/*
 * Checks how a key's value is found in the text of an env file, and how that text is combined with
 * the process environment. A table covers the line rules on plain strings. The fixture cases then
 * write a .env file into a temporary directory, set or unset the real variable, and ask
 * resolve_env_value which source wins.
 */
#include "core/env_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace morvane::core {
namespace {

using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

TEST(EnvFile, LineRulesTable) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // The first line that gives a non-empty value wins: "KEY=" followed by "KEY=later" gives
  // "later", while "KEY=first" followed by "KEY=second" gives "first". Spaces around key and value
  // go before one matching pair of quotes is removed. The no-break space, C2 A0 in UTF-8, is
  // trimmed as well.
  const Case cases[] = {
      {"KEY=value\n", "value"},
      {"  KEY  =  spaced value  \n", "spaced value"},
      {"KEY=\nKEY=later\n", "later"},           // an empty value does not count
      {"KEY=\"\"\nKEY=after\n", "after"},       // nor does an empty quoted one
      {"KEY=first\nKEY=second\n", "first"},
      {"export KEY=value\n", std::nullopt},     // the key is "export KEY"
      {"key=value\n", std::nullopt},            // case-sensitive
      {"# KEY=value\n", std::nullopt},
      {"   # KEY=value\n", std::nullopt},
      {"KEY value\n", std::nullopt},            // no "="
      {"KEY=\"quoted value\"\n", "quoted value"},
      {"KEY='single'\n", "single"},
      {"KEY=\"mismatched'\n", "\"mismatched'"},
      {"KEY=\"\n", "\""},                       // one lone quote stays
      {"KEY=\" inner \"\n", " inner "},         // inner text not trimmed again
      {"KEY=\"a\\nb\"\n", "a\\nb"},             // nothing is unescaped
      {"KEY=a=b\n", "a=b"},                     // split at the first "="
      {"KEY=crlf\r\nOTHER=1\r\n", "crlf"},
      {"OTHER=1\nKEY=last line without newline", "last line without newline"},
      {"KEY=\xC2\xA0" "nbsp-trimmed\xC2\xA0\n", "nbsp-trimmed"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_env_file_value(c.text, "KEY"), c.expected) << c.text;
  }
}

class ResolveEnv : public ::testing::Test {
 protected:
  // Each call replaces the earlier file, and the temporary stream closes it before the next
  // statement runs.
  void write_env(const std::string& text) { std::ofstream(tmp / ".env", std::ios::binary) << text; }
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(ResolveEnv, EnvironmentWinsAndIsReturnedUntrimmed) {
  write_env("MORVANE_TEST_KEY=from-file\n");
  env.set("MORVANE_TEST_KEY", "  from-env ");
  // The surrounding spaces must survive here, although values from the file are trimmed.
  EXPECT_EQ(resolve_env_value(tmp.path(), "MORVANE_TEST_KEY"), "  from-env ");
}

TEST_F(ResolveEnv, BlankOrUnsetEnvironmentFallsBackToTheFile) {
  write_env("MORVANE_TEST_KEY=from-file\n");
  env.set("MORVANE_TEST_KEY", " \t ");
  EXPECT_EQ(resolve_env_value(tmp.path(), "MORVANE_TEST_KEY"), "from-file");
  env.set("MORVANE_TEST_KEY", std::nullopt);
  EXPECT_EQ(resolve_env_value(tmp.path(), "MORVANE_TEST_KEY"), "from-file");
  env.set("MORVANE_TEST_KEY", "\xFF");  // not UTF-8 counts as unset
  EXPECT_EQ(resolve_env_value(tmp.path(), "MORVANE_TEST_KEY"), "from-file");
}

TEST_F(ResolveEnv, MissingOrNonUtf8FileGivesNone) {
  // Unset first, so that only the file could supply a value.
  env.set("MORVANE_TEST_KEY", std::nullopt);
  EXPECT_EQ(resolve_env_value(tmp.path(), "MORVANE_TEST_KEY"), std::nullopt);
  // The key's own line is valid; one bad byte on another line discards the whole file.
  write_env("MORVANE_TEST_KEY=ok\nJUNK=\xFF\n");
  EXPECT_EQ(resolve_env_value(tmp.path(), "MORVANE_TEST_KEY"), std::nullopt);
  EXPECT_EQ(resolve_env_value(tmp / "missing-dir", "MORVANE_TEST_KEY"), std::nullopt);
}

}  // namespace
}  // namespace morvane::core
