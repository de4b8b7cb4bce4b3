/*
 * Turns loosely written words for harness, scope and mode into enum values, and enum values back
 * into one fixed spelling. The three parsers share normalised_word, so both the matching and the
 * error texts work on the trimmed, lowercased word. Each name the name functions return is
 * accepted by the matching parser, so a value survives being written out and parsed again.
 */
#include "bridge/target.h"

#include "core/util/error.h"
#include "core/util/text.h"

namespace morvane::bridge {
namespace {

std::string normalised_word(std::string_view text) { return util::ascii_lower(util::trim(text)); }

}  // namespace

// Empty text has no default here, unlike scope and mode: it reaches the last throw as an unknown
// target.
BridgeTarget parse_bridge_target(std::string_view text) {
  const std::string word = normalised_word(text);
  if (word == "cc" || word == "claude" || word == "claude-code") return BridgeTarget::ClaudeCode;
  if (word == "codex") return BridgeTarget::Codex;
  if (word == "morvane") return BridgeTarget::Morvane;
  if (word == "cursor") return BridgeTarget::Cursor;
  if (word == "gemini" || word == "gemini-cli") return BridgeTarget::Gemini;
  // Two harnesses have integrations that are not part of this server; say so
  // rather than calling the word unknown.
  if (word == "pi") {
    throw morvane::Error(
        "this build was compiled without the Pi integration; reinstall with the `pi` integration enabled");
  }
  if (word == "claw" || word == "openclaw") {
    throw morvane::Error(
        "this build was compiled without the OpenClaw integration; reinstall with the `openclaw` integration "
        "enabled");
  }
  throw morvane::Error("unknown bridge target `" + word + "`");
}

InstallScope parse_install_scope(std::string_view text) {
  const std::string word = normalised_word(text);
  // Blank text counts as empty after trimming and picks the workspace; " User " becomes "user" and
  // gives Global.
  if (word.empty() || word == "ws" || word == "local" || word == "project" || word == "workspace") {
    return InstallScope::Workspace;
  }
  if (word == "g" || word == "user" || word == "home" || word == "global") return InstallScope::Global;
  throw morvane::Error("unknown install scope `" + word + "`");
}

PluginMode parse_plugin_mode(std::string_view text) {
  const std::string word = normalised_word(text);
  if (word.empty() || word == "default" || word == "optional") return PluginMode::Optional;
  if (word == "force" || word == "forced" || word == "strict" || word == "required") return PluginMode::Required;
  throw morvane::Error("unknown plugin mode `" + word + "`");
}

std::string_view target_name(BridgeTarget target) {
  switch (target) {
    case BridgeTarget::ClaudeCode:
      return "claude-code";
    case BridgeTarget::Codex:
      return "codex";
    case BridgeTarget::Morvane:
      return "morvane";
    case BridgeTarget::Cursor:
      return "cursor";
    case BridgeTarget::Gemini:
      return "gemini-cli";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "claude-code";
}

// A two-way test: an enumerator added later would read as "workspace" until it gets its own
// branch.
std::string_view scope_name(InstallScope scope) { return scope == InstallScope::Global ? "global" : "workspace"; }

std::string_view mode_name(PluginMode mode) { return mode == PluginMode::Required ? "required" : "optional"; }

}  // namespace morvane::bridge
