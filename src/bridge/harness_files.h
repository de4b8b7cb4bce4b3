// Writers that merge the product's MCP server entry, hook entries and
// instruction block into the configuration and instruction files of the
// coding harnesses (Claude Code, Codex, Cursor, Gemini).
//
// Every writer keeps what is not the product's own entry, replaces the
// product's entry whole, and creates the file and its missing parent folders
// when the file is absent. JSON files are written with keys in ascending byte
// order, two-space indentation and no trailing newline; TOML files in
// toml++'s layout with keys in ascending order. Comments, former layout and a
// byte-order mark are not kept.
//
// Safety: every writer takes the installation base (the workspace root, or
// the home directory of a user-wide installation). A file is replaced by a
// temporary file in the same folder and a rename, never truncated in place,
// so a failed write leaves the old file whole; a path that resolves outside
// the base (a symbolic link in the file's name or its folders leading
// elsewhere) is refused before anything is read or created. A link that stays
// inside the base is followed, and the file it names is replaced.
//
// All functions run synchronously in the calling thread and take no file
// locks: a change another process makes between the read and the write is
// overwritten. Failures throw morvane::Error with the message given at each
// function; paths in messages are shown as passed, not resolved. A failure
// ends the writer at once and nothing is rolled back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "core/util/json.h"

namespace morvane::bridge {

// The files an installation wrote, canonical, in write order.
using HarnessFileList = std::vector<std::filesystem::path>;

// The key under which the product's MCP server entry is stored.
inline constexpr std::string_view MCP_SERVER_KEY = "morvane";

// Every product hook command begins with this; an existing hook group whose
// command contains it is taken as the product's own and replaced.
inline constexpr std::string_view HOOK_COMMAND_MARK = "morvane brain";

// Writes `contents` as the whole file at `path` (temporary file and rename),
// creating missing parent folders (mode 0777 less the umask). An existing
// file keeps its permission bits; a new one gets 0666 less the umask.
// Throws "create <parent>: <cause>" or "write <path>: <cause>" (also when the
// path resolves outside `base`).
void write_text_file(const std::filesystem::path& base, const std::filesystem::path& path,
                     std::string_view contents);

// Creates `dir` and its missing ancestors inside `base`. Throws
// "create <dir>: <cause>" (also when it resolves outside `base`).
void create_harness_dir(const std::filesystem::path& base, const std::filesystem::path& dir);

// The instruction text after merging the product's block (begin marker, line
// feed, `body`, end marker, line feed) into `existing`:
// - a begin marker followed later by an end marker: that first block is
//   replaced, and one line feed right after the old end marker is consumed;
// - a begin marker with no end marker after it: everything from the begin
//   marker on is dropped, then the block follows after one blank line (or
//   stands alone when nothing precedes it);
// - no begin marker: the block is appended after a blank line (the text
//   alone when `existing` is empty).
// An end marker that appears only before the begin marker is never paired
// with it. Merging twice gives the same text as merging once. Pure.
std::string merge_instruction_block(std::string_view existing, std::string_view body);

// Applies merge_instruction_block to the file at `path` (absent: empty text;
// one leading byte-order mark dropped) and writes the result. Throws
// "read <path>: <cause>" (also for text that is not UTF-8) or the messages of
// write_text_file.
void merge_instruction_file(const std::filesystem::path& base, const std::filesystem::path& path,
                            std::string_view body);

// merge_instruction_file with the Claude instruction body.
void merge_claude_md(const std::filesystem::path& base, const std::filesystem::path& path);

// Puts `entry` under "morvane" in the object `root[container]`, creating the
// container when absent and replacing a previous "morvane" whole. Throws
// "<path> `<container>` must be a JSON object" when the member is not an
// object (root unchanged). `path` is used only in the message.
void insert_mcp_server(util::Json& root, std::string_view container, const util::Json& entry,
                       const std::filesystem::path& path);

// Merges `entry` into a Claude-style MCP configuration file: under
// "mcpServers", and for a workspace file (`user_wide` false) also under
// "servers" (checked first). Nothing is written when either container is
// not an object. Throws the JSON document messages ("read <path>: <cause>",
// "parse <path>: <cause>", "<path> must be a JSON object"), the
// insert_mcp_server message, "serialize MCP config: <cause>" or the
// write_text_file messages.
void write_mcp_config_server(const std::filesystem::path& base, const std::filesystem::path& path,
                             bool user_wide, const util::Json& entry);

// Merges `entry` under "mcpServers"."morvane" of a JSON MCP file (Cursor's
// mcp.json, Gemini's settings.json). Throws the JSON document messages,
// "<path> `mcpServers` must be a JSON object", "serialize <path>: <cause>" or
// the write_text_file messages.
void merge_mcp_servers_file(const std::filesystem::path& base, const std::filesystem::path& path,
                            const util::Json& entry);

// Merges `entry` under [mcp_servers.morvane] of Codex's config.toml (an
// absent or empty file is an empty table). Throws "read <path>: <cause>",
// "parse <path>: <cause>", "<path> `mcp_servers` must be a TOML table",
// "serialize Codex config: <cause>" or the write_text_file messages.
void merge_codex_config(const std::filesystem::path& base, const std::filesystem::path& path,
                        const toml::table& entry);

// Puts `group` into `hooks[event]`: replaces the first group that holds a
// hook command containing HOOK_COMMAND_MARK, else appends it; a value that is
// not an array becomes an array holding only `group`. `hooks` must be an
// object. Never fails.
void upsert_morvane_hook(util::Json& hooks, std::string_view event, util::Json group);

// Merges the Codex hook groups (UserPromptSubmit, Stop, and with `proactive`
// PreToolUse and PostToolUse on Bash) into `<codex_dir>/hooks.json` and
// appends its canonical path to `files`. Throws the JSON document messages,
// "<file> `hooks` must be a JSON object", "serialize Codex hooks: <cause>" or
// the write_text_file messages.
void write_codex_hooks(const std::filesystem::path& base, const std::filesystem::path& codex_dir, bool proactive,
                       HarnessFileList& files);

// Creates `claude_dir`, merges the Claude instruction block into CLAUDE.md
// there and the Claude hook groups (UserPromptSubmit, Stop, SessionEnd,
// SessionStart, and with `proactive` PreToolUse and PostToolUse on Bash) into
// settings.json there, appending each file's canonical path to `files` after
// it is written. Throws "create <dir>: <cause>", the merge_claude_md
// messages, the JSON document messages, "<file> `hooks` must be a JSON
// object", "serialize Claude settings: <cause>" or the write_text_file
// messages; a failure on settings.json leaves CLAUDE.md merged and listed.
void write_claude_settings(const std::filesystem::path& base, const std::filesystem::path& claude_dir,
                           bool proactive, HarnessFileList& files);

}  // namespace morvane::bridge
