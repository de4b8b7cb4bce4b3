/*
 * Exercises merging product settings into files that a user may already have filled: marked
 * instruction blocks, JSON server lists, hook tables and a TOML configuration. The file-based
 * calls take a base folder first, then a path below it, and the tests give each its own temporary
 * folder as that base or as its parent. The usual path is to seed a file, run the merge, then
 * compare the text or the parsed tree. Refusals are caught with error_of, which yields the
 * message, and the seeded file is read again to show it was not touched. Several merges run twice,
 * because a repeated run must change nothing.
 */
#include "bridge/harness_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/installer_texts.h"
#include "core/util/error.h"
#include "core/util/toml_scan.h"
#include "core/util/utf8.h"
#include "bridge/bridge_test_support.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::read_file;
using testing::write_file;
using morvane::testing::error_of;

namespace fs = std::filesystem;
using util::Json;

// The end marker follows the body directly, so the body has to bring its own final line feed. With
// "# body\n" the result is the begin marker, the body and the end marker on three lines, closed by
// one line feed.
std::string block(std::string_view body) {
  return std::string(INSTRUCTIONS_BEGIN_MARKER) + "\n" + std::string(body) + std::string(INSTRUCTIONS_END_MARKER) +
         "\n";
}

// The four strings become a JSON array, while the outer pairs, each starting with a string, become
// an object. Comparisons with this value therefore check content and ignore the order of keys in
// the file.
Json entry() { return Json{{"args", {"mcp", "serve", "--workspace", "."}}, {"command", "morvane"}}; }

// ---------------------------------------------------------------------------
// Instruction block

TEST(InstructionBlock, MergesIntoEveryShapeOfFileAndIsStableOnASecondRun) {
  // The markers are spelled out here although block() takes them from the constants. If a constant
  // changed, blocks in the seeded texts would no longer be recognised and the cases would fail,
  // which guards files already written with these markers.
  const std::string B = "<!-- morvane:begin -->";
  const std::string E = "<!-- morvane:end -->";
  const std::string body = "# body\n";
  const std::string blk = block(body);
  struct Case {
    const char* name;
    std::string existing;
    std::string expected;
  };
  // One blank line separates kept text from an appended block: "notes" gains two line feeds,
  // "notes\n" gains one, and an empty file gains none. Where an unterminated block is dropped, the
  // three line feeds after "intro" shrink to two, and text made only of line feeds vanishes. A
  // complete block is replaced where it stands, with no separator added, as the "a" and "b" case
  // shows.
  const Case cases[] = {
      {"empty file", "", blk},
      {"no final line feed", "notes", "notes\n\n" + blk},
      {"final line feed", "notes\n", "notes\n\n" + blk},
      {"final CRLF counts as a line feed", "notes\r\n", "notes\r\n\n" + blk},
      {"complete block replaced, one line feed after it consumed", "a\n" + B + "\nold\n" + E + "\nafter\n",
       "a\n" + blk + "after\n"},
      {"complete block at end without line feed", "a\n" + B + "\nold\n" + E, "a\n" + blk},
      {"only the first of two blocks", B + "\none\n" + E + "\nmid\n" + B + "\ntwo\n" + E + "\n",
       blk + "mid\n" + B + "\ntwo\n" + E + "\n"},
      {"unterminated block dropped to the end", "intro\n\n\n" + B + "\nold\nmore", "intro\n\n" + blk},
      {"unterminated block alone", "\n\n" + B + "\nold", blk},
      // An end marker before the begin marker does not close it: the block is
      // unterminated and the earlier text (stray marker included) stays.
      {"end marker only before begin", "x\n" + E + "\nkeep\n" + B + "\nold\n", "x\n" + E + "\nkeep\n\n" + blk},
      {"stray end before, real end after", E + "\nkeep\n" + B + "\nold\n" + E + "\ntail", E + "\nkeep\n" + blk + "tail"},
      {"begin and end in one line", "a" + B + E + "b", "a" + blk + "b"},
  };
  for (const Case& c : cases) {
    const std::string once = merge_instruction_block(c.existing, body);
    EXPECT_EQ(once, c.expected) << c.name;
    // Feeding the result back in must find the block just written and replace it with itself. A
    // rule that added a separator on replacement, or failed to consume the line feed after the end
    // marker, would make the file grow with each run.
    EXPECT_EQ(merge_instruction_block(once, body), once) << c.name;
  }
}

// The mark is removed before merging, so it cannot survive at the start of the rewritten file.
// Byte E9 opens a three-byte UTF-8 sequence, and the line feed after it is no continuation byte,
// so the second file has to be rejected before anything is written.
TEST(InstructionBlock, FileMergeDropsByteOrderMarkAndRefusesNonUtf8) {
  morvane::testing::TempDir dir;
  const fs::path md = dir.path() / "GEMINI.md";
  write_file(md, "\xEF\xBB\xBFuser text\n");
  merge_instruction_file(dir.path(), md, GEMINI_INSTRUCTIONS_BODY);
  EXPECT_EQ(read_file(md), "user text\n\n" + block(GEMINI_INSTRUCTIONS_BODY));

  const fs::path bad = dir.path() / "bad.md";
  write_file(bad, "caf\xE9\n");
  const std::string msg = error_of([&] { merge_instruction_file(dir.path(), bad, GEMINI_INSTRUCTIONS_BODY); });
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with". The rest of the message is left open because its wording is not what this test
  // fixes.
  EXPECT_EQ(msg.rfind("read " + bad.string() + ": ", 0), 0u) << msg;
  EXPECT_EQ(read_file(bad), "caf\xE9\n");

  // Absent file with absent folders: the block alone.
  const fs::path fresh = dir.path() / "a" / "b" / "CLAUDE.md";
  // Neither "a" nor "b" exists yet, so the merge has to create the folders as well as treat the
  // absent file as empty text.
  merge_claude_md(dir.path(), fresh);
  EXPECT_EQ(read_file(fresh), block(CLAUDE_INSTRUCTIONS_BODY));
}

// ---------------------------------------------------------------------------
// MCP configuration files

constexpr const char* ENTRY_TEXT =
    "{\n"
    "    \"morvane\": {\n"
    "      \"args\": [\n"
    "        \"mcp\",\n"
    "        \"serve\",\n"
    "        \"--workspace\",\n"
    "        \".\"\n"
    "      ],\n"
    "      \"command\": \"morvane\"\n"
    "    }\n"
    "  }";

// The boolean selects the layout. With false, a new file receives the entry under both
// "mcpServers" and "servers"; with true, it receives "mcpServers" alone. The exact text also fixes
// two-space indentation, ascending keys and the lack of a final line feed.
TEST(McpConfig, MissingFileGetsBothContainersInAWorkspaceAndOneUserWide) {
  morvane::testing::TempDir dir;
  const fs::path ws = dir.path() / "ws" / ".mcp.json";
  write_mcp_config_server(dir.path(), ws, false, entry());
  EXPECT_EQ(read_file(ws), std::string("{\n  \"mcpServers\": ") + ENTRY_TEXT + ",\n  \"servers\": " + ENTRY_TEXT + "\n}");

  const fs::path user = dir.path() / ".claude.json";
  write_mcp_config_server(dir.path(), user, true, entry());
  EXPECT_EQ(read_file(user), std::string("{\n  \"mcpServers\": ") + ENTRY_TEXT + "\n}");
}

// The seed puts its keys out of order and mixes number forms on purpose. 18446744073709551615 is
// the largest unsigned 64-bit value, which neither a signed 64-bit integer nor a double can hold
// exactly, so it reveals a lossy conversion.
TEST(McpConfig, MergeKeepsOtherServersReplacesOursWholeSortsKeysAndKeepsNumbers) {
  morvane::testing::TempDir dir;
  const fs::path file = dir.path() / ".mcp.json";
  write_file(file,
       "\xEF\xBB\xBF{\"zeta\": {\"b\": 1, \"a\": [0.1, 1e300, 18446744073709551615, -5, 2.50]},\n"
       " \"mcpServers\": {\"other\": {\"command\": \"x\"}, \"morvane\": {\"command\": \"old\", \"env\": {\"K\": 1}}},\n"
       " \"alpha\": null}\n");
  write_mcp_config_server(dir.path(), file, true, entry());
  const std::string text = read_file(file);
  // Fourteen characters cover the brace, the line feed, two spaces, the quoted key, the colon, a
  // space and the first letter of null. A byte-order mark in front would shift them and break the
  // match.
  EXPECT_EQ(text.substr(0, 14), "{\n  \"alpha\": n") << "sorted, no byte-order mark";
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"b\": 1"), std::string::npos);
  EXPECT_LT(text.find("\"a\": ["), text.find("\"b\": 1")) << "nested keys sorted too";
  // The comma and line feed belong to the search text so that the number must end there;
  // 0.10000000000000001 would not match. The last element, 2.50, is written in its shorter form
  // 2.5 and has no comma after it.
  EXPECT_NE(text.find("0.1,\n"), std::string::npos);
  EXPECT_NE(text.find("1e300,\n"), std::string::npos);
  EXPECT_NE(text.find("18446744073709551615,\n"), std::string::npos);
  EXPECT_NE(text.find("2.5\n"), std::string::npos);
  EXPECT_EQ(text.find("\"env\""), std::string::npos) << "previous entry replaced whole";
  const Json root = Json::parse(text);
  EXPECT_EQ(root["mcpServers"]["other"], (Json{{"command", "x"}}));
  EXPECT_EQ(root["mcpServers"]["morvane"], entry());
  EXPECT_FALSE(root.contains("servers"));
}

// Strict JSON is required: comments and trailing commas are refused, since rewriting from a parsed
// tree would lose what the tree cannot hold. One byte-order mark is accepted elsewhere, but a
// second one is content and fails to parse. 1e999 exceeds the range of a double, so it is refused
// instead of being stored as something else.
TEST(McpConfig, UnusableFilesAreRefusedAndLeftUnchanged) {
  morvane::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    bool user_wide;
    std::string message_start;  // after "<path>"
  };
  const Case cases[] = {
      {"empty file", "", true, "parse "},
      {"array root", "[1, 2]", true, " must be a JSON object"},
      {"comments", "{\n  // mine\n  \"a\": 1\n}", true, "parse "},
      {"trailing comma", "{\"a\": 1,}", true, "parse "},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", true, "parse "},
      {"reader stops inside a character", "{\"a\": \xC3\xA9}", true, "parse "},
      {"number too large", "{\"a\": 1e999}", true, "parse "},
      {"mcpServers array", "{\"mcpServers\": []}", true, " `mcpServers` must be a JSON object"},
      {"servers reported first", "{\"mcpServers\": [], \"servers\": 3}", false, " `servers` must be a JSON object"},
  };
  for (const Case& c : cases) {
    // Naming the file after the case gives each one a fresh file, so an earlier case cannot
    // influence a later one.
    const fs::path file = dir.path() / (std::string(c.name) + ".json");
    write_file(file, c.text);
    const std::string msg = error_of([&] { write_mcp_config_server(dir.path(), file, c.user_wide, entry()); });
    // The value "parse " marks cases where the path stands inside the message and parser wording
    // follows, so only the start is compared. In the others the path comes first and the whole
    // message is fixed.
    if (c.message_start == "parse ") {
      EXPECT_EQ(msg.rfind("parse " + file.string() + ": ", 0), 0u) << c.name << ": " << msg;
      // In the case with bytes C3 A9 the parser gives up after C3. Quoting what it had read so far
      // would put half a character into the message, which must remain valid UTF-8.
      EXPECT_TRUE(util::is_valid_utf8(msg)) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, file.string() + c.message_start) << c.name;
    }
    EXPECT_EQ(read_file(file), c.text) << c.name;
  }

  // The Cursor/Gemini merge has its own message for a bad container.
  const fs::path cursor = dir.path() / "mcp.json";
  write_file(cursor, "{\"mcpServers\": \"x\"}");
  EXPECT_EQ(error_of([&] { merge_mcp_servers_file(dir.path(), cursor, entry()); }),
            cursor.string() + " `mcpServers` must be a JSON object");
}

// Here the tree is already in memory and the last argument only labels the message. A container of
// the wrong type must be detected before any change, so the caller's tree is still intact after
// the error; a missing container is created.
TEST(McpConfig, InsertIntoMemoryLeavesANonObjectContainerAsItWas) {
  Json root = {{"servers", {1, 2}}};
  EXPECT_EQ(error_of([&] { insert_mcp_server(root, "servers", entry(), "f.json"); }),
            "f.json `servers` must be a JSON object");
  EXPECT_EQ(root, (Json{{"servers", {1, 2}}}));
  insert_mcp_server(root, "fresh", entry(), "f.json");
  EXPECT_EQ(root["fresh"], (Json{{"morvane", entry()}}));
}

// ---------------------------------------------------------------------------
// Hooks

Json user_group(const char* command) {
  // Json::array keeps the single hook in a list, the shape that the hook tables use. The group
  // matches as the product's own or as a user's purely by the command text passed in.
  return Json{{"matcher", ""}, {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
}

// A group counts as the product's when a command in it contains the mark, wherever in the text it
// stands. In the second case the match is at index 1, so "my-lint" stays at 0 and "tail" at 2.
// Elements of an unexpected shape are passed over and kept, but an event value that is not an
// array is discarded and replaced by a new one.
TEST(Hooks, UpsertReplacesTheFirstProductGroupInPlaceOrAppends) {
  const Json ours = user_group("morvane brain stop-hook");
  struct Case {
    const char* name;
    Json before;
    Json after;
  };
  const Case cases[] = {
      {"absent event", Json::object(), Json{{"Stop", Json::array({ours})}}},
      {"user group kept, ours replaced in place",
       Json{{"Stop", {user_group("my-lint"), user_group("morvane brain old"), user_group("tail")}}},
       Json{{"Stop", {user_group("my-lint"), ours, user_group("tail")}}}},
      {"a wrapper mentioning the mark counts as ours",
       Json{{"Stop", {user_group("/usr/local/bin/wrap morvane brain stop-hook --x")}}}, Json{{"Stop", {ours}}}},
      {"only the first of two product groups",
       Json{{"Stop", {user_group("morvane brain a"), user_group("morvane brain b")}}},
       Json{{"Stop", {ours, user_group("morvane brain b")}}}},
      {"no product group: appended", Json{{"Stop", {user_group("mine")}}},
       Json{{"Stop", {user_group("mine"), ours}}}},
      {"malformed elements are skipped",
       Json{{"Stop", {1, Json{{"hooks", "x"}}, Json{{"hooks", {Json{{"command", 5}}}}}}}},
       Json{{"Stop", {1, Json{{"hooks", "x"}}, Json{{"hooks", {Json{{"command", 5}}}}}, ours}}}},
      {"object value becomes an array", Json{{"Stop", {{"a", 1}}}}, Json{{"Stop", {ours}}}},
      {"text value becomes an array", Json{{"Stop", "x"}}, Json{{"Stop", {ours}}}},
  };
  for (const Case& c : cases) {
    Json hooks = c.before;
    upsert_morvane_hook(hooks, "Stop", ours);
    EXPECT_EQ(hooks, c.after) << c.name;
    // The group added by the first run must itself be recognised as the product's. Otherwise the
    // append cases would gain a duplicate here.
    upsert_morvane_hook(hooks, "Stop", ours);
    EXPECT_EQ(hooks, c.after) << c.name << " (second run)";
  }
}

TEST(Hooks, CodexHooksFileHoldsTheTableAndIsStable) {
  morvane::testing::TempDir dir;
  const fs::path codex = dir.path() / ".codex";
  HarnessFileList files;
  // The list is an output: the writer appends the path it wrote, in resolved form, which is why
  // the check below compares it with fs::canonical.
  write_codex_hooks(dir.path(), codex, true, files);
  const std::string first = read_file(codex / "hooks.json");
  const Json root = Json::parse(first);
  EXPECT_EQ(root["hooks"]["UserPromptSubmit"],
            Json::parse(R"([{"hooks":[{"command":"morvane brain context-hook --workspace .",
              "statusMessage":"Loading Morvane brain context","timeout":30,"type":"command"}],"matcher":""}])"));
  EXPECT_EQ(root["hooks"]["Stop"][0]["hooks"][0]["command"], "morvane brain stop-hook --workspace . --distill-on-stop");
  EXPECT_EQ(root["hooks"]["Stop"][0]["hooks"][0]["timeout"], 180);
  EXPECT_EQ(root["hooks"]["PreToolUse"][0]["matcher"], "Bash");
  EXPECT_EQ(root["hooks"]["PostToolUse"][0]["hooks"][0]["command"], "morvane brain posttool-hook --workspace .");
  EXPECT_EQ(root["hooks"]["PostToolUse"][0]["hooks"][0]["timeout"], 15);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], fs::canonical(codex / "hooks.json"));

  write_codex_hooks(dir.path(), codex, true, files);
  EXPECT_EQ(read_file(codex / "hooks.json"), first);
}

// Passing false means the tool events are not managed at all: an old product group under
// PreToolUse is neither updated nor removed, and PostToolUse is not added. The session and prompt
// events are still written, and the unrelated "model" setting survives.
TEST(Hooks, WithoutProactiveExistingToolHooksAreLeftAlone) {
  morvane::testing::TempDir dir;
  const fs::path claude = dir.path() / ".claude";
  const Json pre = Json::array({user_group("morvane brain pretool-hook --old")});
  write_file(claude / "settings.json", Json{{"hooks", {{"PreToolUse", pre}}}, {"model", "x"}}.dump());
  HarnessFileList files;
  write_claude_settings(dir.path(), claude, false, files);
  const Json root = Json::parse(read_file(claude / "settings.json"));
  EXPECT_EQ(root["hooks"]["PreToolUse"], pre);
  EXPECT_FALSE(root["hooks"].contains("PostToolUse"));
  EXPECT_EQ(root["model"], "x");
  EXPECT_EQ(root["hooks"]["SessionStart"], Json::array({user_group("morvane brain warm")}));
  EXPECT_EQ(root["hooks"]["SessionEnd"], Json::array({user_group("morvane brain session-end-hook")}));
  // Comparing the whole object also shows that no timeout or status message is present, unlike the
  // Codex variant, and that the command carries no workspace argument.
  EXPECT_EQ(root["hooks"]["UserPromptSubmit"][0]["hooks"][0], (Json{{"type", "command"}, {"command", "morvane brain context-hook"}}));
  EXPECT_EQ(files, (HarnessFileList{fs::canonical(claude / "CLAUDE.md"), fs::canonical(claude / "settings.json")}));
}

// The two files are not written as one unit. CLAUDE.md is merged first and stays merged when the
// settings are refused, and the list then names just that file, so a caller can still tell what
// was changed.
TEST(Hooks, HooksArrayIsRefusedAfterClaudeMdIsMerged) {
  morvane::testing::TempDir dir;
  const fs::path claude = dir.path() / ".claude";
  write_file(claude / "settings.json", "{\"hooks\": []}");
  HarnessFileList files;
  const std::string msg = error_of([&] { write_claude_settings(dir.path(), claude, true, files); });
  EXPECT_EQ(msg, (claude / "settings.json").string() + " `hooks` must be a JSON object");
  EXPECT_EQ(read_file(claude / "settings.json"), "{\"hooks\": []}");
  EXPECT_EQ(read_file(claude / "CLAUDE.md"), block(CLAUDE_INSTRUCTIONS_BODY));
  EXPECT_EQ(files, HarnessFileList{fs::canonical(claude / "CLAUDE.md")});

  const fs::path codex = dir.path() / ".codex";
  write_file(codex / "hooks.json", "{\"hooks\": \"x\"}");
  EXPECT_EQ(error_of([&] { write_codex_hooks(dir.path(), codex, true, files); }),
            (codex / "hooks.json").string() + " `hooks` must be a JSON object");
}

// ---------------------------------------------------------------------------
// Codex configuration (TOML)

toml::table toml_entry() {
  // TOML counterpart of entry(), holding the same command and arguments.
  toml::table t;
  t.insert("args", toml::array{"mcp", "serve", "--workspace", "."});
  t.insert("command", "morvane");
  return t;
}

// An empty file is a valid TOML document, whereas the JSON merge refuses one. Later checks compare
// values and not spelling: 0xff only has to read back as 255. The last merge must reproduce the
// text byte for byte.
TEST(CodexConfig, EmptyFileIsAnEmptyTableAndOtherSettingsSurvive) {
  morvane::testing::TempDir dir;
  const fs::path config = dir.path() / ".codex" / "config.toml";
  write_file(config, "");
  merge_codex_config(dir.path(), config, toml_entry());
  toml::table written = toml::parse(read_file(config));
  EXPECT_EQ(written, (toml::table{{"mcp_servers", toml::table{{"morvane", toml_entry()}}}}));

  write_file(config,
       "# my settings\nmodel = \"o3\"\nratio = 0.7\nbig = 1e300\nmask = 0xff\n"
       "[mcp_servers.other]\ncommand = \"x\"\n[mcp_servers.morvane]\ncommand = \"old\"\nenv = { A = \"1\" }\n"
       "[when]\nat = 1979-05-27T07:32:00Z\n");
  merge_codex_config(dir.path(), config, toml_entry());
  const std::string text = read_file(config);
  written = toml::parse(text);
  EXPECT_EQ(written["model"].value<std::string>(), "o3");
  EXPECT_EQ(written["ratio"].value<double>(), 0.7);
  EXPECT_EQ(written["big"].value<double>(), 1e300);
  EXPECT_EQ(written["mask"].value<int64_t>(), 255);
  EXPECT_EQ(written["when"]["at"].value<toml::date_time>()->date.year, 1979);
  EXPECT_EQ(*written["mcp_servers"]["other"].as_table(), (toml::table{{"command", "x"}}));
  EXPECT_EQ(*written["mcp_servers"]["morvane"].as_table(), toml_entry()) << "previous entry replaced whole";
  EXPECT_LT(text.find("big"), text.find("model")) << "keys ascending";

  merge_codex_config(dir.path(), config, toml_entry());
  EXPECT_EQ(read_file(config), text);
}

TEST(CodexConfig, UnusableFilesAreRefusedAndLeftUnchanged) {
  morvane::testing::TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  write_file(config, "mcp_servers = 3\n");
  EXPECT_EQ(error_of([&] { merge_codex_config(dir.path(), config, toml_entry()); }),
            config.string() + " `mcp_servers` must be a TOML table");
  EXPECT_EQ(read_file(config), "mcp_servers = 3\n");

  // A dotted key of 100,000 parts: "a.a.a...".
  std::string deep_key = "a";
  // Counting starts at 1 because the first part is already there: 99,999 additions give 100,000
  // parts and 199,999 characters.
  for (int i = 1; i < 100000; ++i) deep_key += ".a";
  // The columns follow from the key's layout. Under [mcp_servers], part n starts at column 2n - 1,
  // so column 511 holds part 256, one level below the header. After "[[" it starts at 2n + 1, so
  // column 515 holds part 257. Both stop at the same depth, 257. An empty cause accepts any parser
  // wording.
  const struct {
    std::string text;
    std::string cause;  // how the text after "parse <file>: " starts
  } unreadable[] = {
      {"a = [\n", ""},
      {"model = \"o3\"\nmodel = \"o4\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'model' at line 2, column 1"},
      {"[mcp_servers]\n" + deep_key + " = 1\n", std::string(morvane::util::TOML_TOO_DEEP) + " at line 2, column 511"},
      {"[[" + deep_key + "]]\n", std::string(morvane::util::TOML_TOO_DEEP) + " at line 1, column 515"},
  };
  for (const auto& c : unreadable) {
    write_file(config, c.text);
    const std::string msg = error_of([&] { merge_codex_config(dir.path(), config, toml_entry()); });
    // The message is cut to 300 characters on failure, since it could otherwise repeat a very long
    // line.
    EXPECT_EQ(msg.rfind("parse " + config.string() + ": " + c.cause, 0), 0u) << msg.substr(0, 300);
    EXPECT_EQ(read_file(config), c.text);
  }
}

// ---------------------------------------------------------------------------
// Writing: rename instead of truncation, modes, and symbolic links

TEST(HarnessWrite, ReplacesByRenameAndKeepsTheFileMode) {
  morvane::testing::TempDir dir;
  const fs::path file = dir.path() / "x" / "bridge.md";
  write_file(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // A second name for the old file shows whether it was truncated in place.
  ASSERT_EQ(::link(file.c_str(), (dir.path() / "old-name").c_str()), 0);
  write_text_file(dir.path(), file, "new text");
  EXPECT_EQ(read_file(file), "new text");
  EXPECT_EQ(read_file(dir.path() / "old-name"), "old");
  // Replacing by rename brings in a new file with its own mode, so 0600 survives only if it is
  // carried over from the old one.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), "bridge.md") << "no temporary file left";
  }

  // A new file gets what the umask leaves of 0666, as a plain create would.
  const mode_t old_umask = ::umask(027);
  write_text_file(dir.path(), dir.path() / "fresh.md", "x");
  ::umask(old_umask);
  ASSERT_EQ(::stat((dir.path() / "fresh.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(HarnessWrite, FileInTheWayOfAFolderIsReportedAsCreateFailure) {
  morvane::testing::TempDir dir;
  write_file(dir.path() / ".claude", "a file");
  const fs::path file = dir.path() / ".claude" / "agents" / "x.md";
  const std::string msg = error_of([&] { write_text_file(dir.path(), file, "x"); });
  // The message names the folder that could not be made, ".claude/agents", and not the file that
  // was to go into it.
  EXPECT_EQ(msg.rfind("create " + file.parent_path().string() + ": ", 0), 0u) << msg;
}

// The base is a subfolder here so that "outside" can be a real sibling within the same temporary
// folder. The refusal depends on where a path resolves to, not on how it is spelled.
TEST(HarnessWrite, SymbolicLinksLeadingOutsideTheBaseAreRefused) {
  morvane::testing::TempDir dir;
  const fs::path base = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(base);
  fs::create_directories(outside);
  write_file(outside / "settings.json", "{\"secret\": 1}");
  write_file(outside / "target.md", "keep");

  // A linked harness folder.
  fs::create_directory_symlink(outside, base / ".claude");
  HarnessFileList files;
  std::string msg = error_of([&] { write_claude_settings(base, base / ".claude", true, files); });
  EXPECT_NE(msg.find("outside " + base.string()), std::string::npos) << msg;
  EXPECT_EQ(read_file(outside / "settings.json"), "{\"secret\": 1}");
  // CLAUDE.md would be the first file written, so its absence and the empty list show that the
  // refusal came before any write.
  EXPECT_FALSE(fs::exists(outside / "CLAUDE.md"));
  EXPECT_TRUE(files.empty());

  // A linked file, and a folder to be created through a linked parent.
  fs::create_symlink(outside / "target.md", base / "GEMINI.md");
  msg = error_of([&] { merge_instruction_file(base, base / "GEMINI.md", GEMINI_INSTRUCTIONS_BODY); });
  EXPECT_EQ(msg.rfind("write " + (base / "GEMINI.md").string() + ": resolves to ", 0), 0u) << msg;
  EXPECT_EQ(read_file(outside / "target.md"), "keep");
  msg = error_of([&] { write_text_file(base, base / ".claude" / "commands" / "morvane" / "bridge.md", "x"); });
  EXPECT_EQ(msg.rfind("create ", 0), 0u) << msg;
  EXPECT_FALSE(fs::exists(outside / "commands"));

  // A dangling folder link is not followed either.
  fs::create_directory_symlink(outside / "missing", base / ".codex");
  // The target does not exist, so resolving the link finds nothing to compare with the base.
  // Creating the folder through the link would make "missing" outside, which the next check rules
  // out.
  EXPECT_THROW(write_codex_hooks(base, base / ".codex", true, files), morvane::Error);
  EXPECT_FALSE(fs::exists(outside / "missing"));

  // A dangling link pointing outside is replaced, never followed.
  fs::create_symlink(outside / "new.json", base / ".mcp.json");
  // Unlike GEMINI.md above, whose target exists, this link leads to nothing that could be merged.
  // The rename puts a regular file in place of the link itself.
  write_mcp_config_server(base, base / ".mcp.json", false, entry());
  EXPECT_FALSE(fs::exists(outside / "new.json"));
  EXPECT_FALSE(fs::is_symlink(base / ".mcp.json"));
}

// The resolved target lies below the base, so it is the file that gets read and replaced. Renaming
// onto the link's own path would turn the link into a regular file and leave the copy in
// "dotfiles" outdated.
TEST(HarnessWrite, SymbolicLinksInsideTheBaseAreFollowed) {
  morvane::testing::TempDir dir;
  const fs::path home = dir.path();
  write_file(home / "dotfiles" / "settings.json", "{\"theme\": \"dark\"}");
  fs::create_directories(home / ".gemini");
  fs::create_symlink(home / "dotfiles" / "settings.json", home / ".gemini" / "settings.json");
  merge_mcp_servers_file(home, home / ".gemini" / "settings.json", entry());
  EXPECT_TRUE(fs::is_symlink(home / ".gemini" / "settings.json"));
  const Json root = Json::parse(read_file(home / "dotfiles" / "settings.json"));
  EXPECT_EQ(root["theme"], "dark");
  EXPECT_EQ(root["mcpServers"]["morvane"], entry());
}

}  // namespace
}  // namespace morvane::bridge
