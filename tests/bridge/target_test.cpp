/*
 * Feeds differently spelt words to the parsers for bridge targets, plugin modes and install
 * scopes, and compares the enum value, the error text or the canonical name that comes back.
 * Failures go through error_of, which runs a lambda and yields the text of its error.
 */
#include "bridge/target.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/error.h"
#include "bridge/bridge_test_support.h"
#include "support/error_text.h"

namespace morvane::bridge {
namespace {

using morvane::testing::error_of;

TEST(BridgeWords, ParsesEveryWordAfterTrimmingAndLowercasing) {
  struct Case {
    const char* text;
    BridgeTarget target;
  };
  const Case targets[] = {
      {"cc", BridgeTarget::ClaudeCode},    {" Claude-Code ", BridgeTarget::ClaudeCode},
      {"CLAUDE", BridgeTarget::ClaudeCode}, {"codex", BridgeTarget::Codex},
      {"Morvane", BridgeTarget::Morvane},   {"cursor\t", BridgeTarget::Cursor},
      {"GEMINI-CLI", BridgeTarget::Gemini}, {"gemini", BridgeTarget::Gemini},
  };
  for (const Case& c : targets) EXPECT_EQ(parse_bridge_target(c.text), c.target) << c.text;

  // Empty text selects the default for modes and scopes, whereas a blank target is an error, as
  // the next test shows.
  EXPECT_EQ(parse_plugin_mode(""), PluginMode::Optional);
  EXPECT_EQ(parse_plugin_mode("Default"), PluginMode::Optional);
  EXPECT_EQ(parse_plugin_mode(" Strict "), PluginMode::Required);
  EXPECT_EQ(parse_plugin_mode("forced"), PluginMode::Required);
  EXPECT_EQ(parse_install_scope(""), InstallScope::Workspace);
  EXPECT_EQ(parse_install_scope("Project"), InstallScope::Workspace);
  EXPECT_EQ(parse_install_scope("HOME"), InstallScope::Global);
  EXPECT_EQ(parse_install_scope("g"), InstallScope::Global);
}

TEST(BridgeWords, UnknownWordsNameTheNormalisedText) {
  EXPECT_EQ(error_of([] { parse_bridge_target("   "); }), "unknown bridge target ``");
  EXPECT_EQ(error_of([] { parse_bridge_target(" Vim "); }), "unknown bridge target `vim`");
  EXPECT_EQ(error_of([] { parse_install_scope("EVERYWHERE"); }), "unknown install scope `everywhere`");
  EXPECT_EQ(error_of([] { parse_plugin_mode("Maybe"); }), "unknown plugin mode `maybe`");
  // Searching with rfind from position 0 can match at index 0 alone, so this tests a prefix and
  // leaves the text after it unchecked.
  EXPECT_EQ(error_of([] { parse_bridge_target("PI"); })
                .rfind("this build was compiled without the Pi integration; reinstall with ", 0),
            0u);
  // The unary plus turns both captureless lambdas into plain function pointers; without it their
  // types differ and the braced list has no common element type.
  for (auto f : {+[] { parse_bridge_target("OpenClaw"); }, +[] { parse_bridge_target("claw"); }}) {
    EXPECT_EQ(error_of(f).rfind("this build was compiled without the OpenClaw integration; reinstall with ", 0), 0u);
  }
}

TEST(BridgeWords, CanonicalNames) {
  EXPECT_EQ(target_name(BridgeTarget::ClaudeCode), "claude-code");
  EXPECT_EQ(target_name(BridgeTarget::Gemini), "gemini-cli");
  // Name, parse, name again: the printed form must itself be a word the parser accepts.
  EXPECT_EQ(target_name(parse_bridge_target(target_name(BridgeTarget::Cursor))), "cursor");
  EXPECT_EQ(scope_name(InstallScope::Global), "global");
  EXPECT_EQ(mode_name(PluginMode::Required), "required");
}

}  // namespace
}  // namespace morvane::bridge
