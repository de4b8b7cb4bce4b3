#include "bridge/harness_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "bridge/installer_texts.h"
#include "bridge/paths.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/toml_scan.h"
#include "core/util/utf8.h"

namespace morvane::bridge {
namespace {

namespace fs = std::filesystem;
using util::Json;
using util::path_text;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string_view drop_byte_order_mark(std::string_view text) {
  if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) text.remove_prefix(BYTE_ORDER_MARK.size());
  return text;
}

// The process umask, read without changing it (umask(2) can only be read by
// setting it, which would race other threads creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      unsigned value = 0;
      if (std::sscanf(line.c_str() + 6, "%o", &value) == 1) return static_cast<mode_t>(value & 0777);
    }
  }
  return 022;
}

// Re-labels an error of a helper that names the resolved path so that the
// message shows the path as the caller passed it.
[[noreturn]] void rethrow_as(std::string_view action, const fs::path& shown, const fs::path& resolved,
                             const std::exception& e) {
  const std::string prefix = std::string(action) + " " + path_text(resolved) + ": ";
  std::string cause = e.what();
  if (cause.rfind(prefix, 0) == 0) cause.erase(0, prefix.size());
  throw Error(std::string(action) + " " + path_text(shown) + ": " + cause);
}

void create_dirs_at(const fs::path& resolved, const fs::path& shown) {
  std::error_code ec;
  fs::create_directories(resolved, ec);  // 0777 less the umask
  if (ec) throw Error("create " + path_text(shown) + ": " + ec.message());
}

// Reads a file whole as UTF-8 text with one leading byte-order mark dropped.
std::string read_utf8_text(const fs::path& resolved, const fs::path& shown) {
  std::string text;
  try {
    text = util::read_utf8_file(resolved);
  } catch (const Error& cause) {
    throw Error("read " + path_text(shown) + ": " + cause.what());
  }
  const std::string_view body = drop_byte_order_mark(text);
  return std::string(body);
}

// Replaces the file at the resolved path (temporary file and rename) keeping
// the permission bits of a file already there.
void replace_file(const fs::path& resolved, const fs::path& shown, std::string_view contents) {
  mode_t mode = 0666 & ~current_umask();
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  try {
    util::write_file_atomic(resolved, contents, mode);
  } catch (const Error& e) {
    rethrow_as("write", shown, resolved, e);
  }
}

void write_resolved(const fs::path& base, const fs::path& resolved, const fs::path& shown,
                    std::string_view contents) {
  const fs::path shown_parent = shown.parent_path();
  if (!shown_parent.empty()) {
    // Check the folder separately so a refusal names the folder we would
    // have created, as a failed creation does.
    const fs::path parent = resolve_within_base(base, shown_parent, "create");
    create_dirs_at(parent, shown_parent);
  }
  replace_file(resolved, shown, contents);
}

// A JSON document whose root must be an object: an absent file (or one that
// is not a regular file) is an empty object.
Json load_json_document(const fs::path& resolved, const fs::path& shown) {
  if (!util::is_regular_file_at(resolved)) return Json::object();
  const std::string text = read_utf8_text(resolved, shown);
  const std::string context = "parse " + path_text(shown) + ": ";
  // Only one byte-order mark is dropped; the JSON reader would skip another.
  if (drop_byte_order_mark(text).size() != text.size()) throw Error(context + "unexpected byte-order mark");
  // The project's reader bounds the nesting (our writer recurses); when it
  // refuses, ask the library for its wording of the fault.
  std::optional<Json> parsed = util::parse_json(text);
  if (!parsed) {
    try {
      const Json reparsed = Json::parse(text);
      (void)reparsed;
    } catch (const Json::exception& e) {
      // A syntax fault or a number beyond a double's range. The library
      // quotes the bytes it stopped at, which may end inside a character.
      throw Error(context + util::to_utf8_lossy(e.what()));
    }
    throw Error(context + "recursion limit exceeded");
  }
  if (!parsed->is_object()) throw Error(path_text(shown) + " must be a JSON object");
  return std::move(*parsed);
}

void store_json_document(const fs::path& base, const fs::path& resolved, const fs::path& shown, const Json& root,
                         std::string_view serialize_context) {
  std::string text;
  try {
    text = util::json_pretty(root);
  } catch (const std::exception& e) {
    throw Error(std::string(serialize_context) + ": " + e.what());
  }
  write_resolved(base, resolved, shown, text);
}

// The hooks container of a settings document, created when absent.
Json& hooks_container(Json& root, const fs::path& shown) {
  auto it = root.find("hooks");
  if (it == root.end()) it = root.emplace("hooks", Json::object()).first;
  if (!it->is_object()) throw Error(path_text(shown) + " `hooks` must be a JSON object");
  return *it;
}

Json hook_group(std::string_view matcher, Json command) {
  return Json{{"matcher", matcher}, {"hooks", Json::array({std::move(command)})}};
}

Json codex_hook(std::string_view matcher, std::string_view command, std::string_view status, int timeout) {
  return hook_group(matcher,
                    Json{{"type", "command"}, {"command", command}, {"statusMessage", status}, {"timeout", timeout}});
}

Json claude_hook(std::string_view matcher, std::string_view command) {
  return hook_group(matcher, Json{{"type", "command"}, {"command", command}});
}

// Whether an existing hook group is one the product wrote (or a user's own
// wrapper around the product's command, which is treated the same).
bool is_morvane_group(const Json& group) {
  if (!group.is_object()) return false;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const Json& hook : *hooks) {
    if (!hook.is_object()) continue;
    const auto command = hook.find("command");
    if (command != hook.end() && command->is_string() &&
        command->get_ref<const std::string&>().find(HOOK_COMMAND_MARK) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string describe_toml_place(const util::TomlPlace& at) {
  if (at.line == 0) return {};
  return " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

std::string describe_toml_error(std::string_view text, const toml::parse_error& e) {
  // The reader may quote the text it stopped at.
  std::string out = util::to_utf8_lossy(e.description());
  util::TomlPlace at{e.source().begin.line, e.source().begin.column};
  if (at.line > 0) at = util::toml_error_span(text, e.description(), at).begin;
  return out + describe_toml_place(at);
}

}  // namespace

void write_text_file(const fs::path& base, const fs::path& path, std::string_view contents) {
  const fs::path shown_parent = path.parent_path();
  if (!shown_parent.empty()) {
    const fs::path parent = resolve_within_base(base, shown_parent, "create");
    create_dirs_at(parent, shown_parent);
  }
  replace_file(resolve_within_base(base, path, "write"), path, contents);
}

void create_harness_dir(const fs::path& base, const fs::path& dir) {
  create_dirs_at(resolve_within_base(base, dir, "create"), dir);
}

std::string merge_instruction_block(std::string_view existing, std::string_view body) {
  std::string block;
  block.reserve(INSTRUCTIONS_BEGIN_MARKER.size() + body.size() + INSTRUCTIONS_END_MARKER.size() + 2);
  block.append(INSTRUCTIONS_BEGIN_MARKER).append("\n").append(body).append(INSTRUCTIONS_END_MARKER).append("\n");

  const std::size_t begin = existing.find(INSTRUCTIONS_BEGIN_MARKER);
  if (begin != std::string_view::npos) {
    // Only an end marker after the begin marker closes the block; a stray one
    // earlier in the file must not pull the text between them into it.
    const std::size_t end = existing.find(INSTRUCTIONS_END_MARKER, begin + INSTRUCTIONS_BEGIN_MARKER.size());
    if (end != std::string_view::npos) {
      std::string_view after = existing.substr(end + INSTRUCTIONS_END_MARKER.size());
      if (!after.empty() && after.front() == '\n') after.remove_prefix(1);
      std::string out(existing.substr(0, begin));
      out.append(block).append(after);
      return out;
    }
    // An unterminated block runs to the end of the file.
    std::string_view before = existing.substr(0, begin);
    while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
    if (before.empty()) return block;
    std::string out(before);
    out.append("\n\n").append(block);
    return out;
  }
  if (existing.empty()) return block;
  std::string out(existing);
  out.append(existing.back() == '\n' ? "\n" : "\n\n").append(block);
  return out;
}

void merge_instruction_file(const fs::path& base, const fs::path& path, std::string_view body) {
  const fs::path resolved = resolve_within_base(base, path, "write");
  const std::string existing = util::is_regular_file_at(resolved) ? read_utf8_text(resolved, path) : std::string();
  write_resolved(base, resolved, path, merge_instruction_block(existing, body));
}

void merge_claude_md(const fs::path& base, const fs::path& path) {
  merge_instruction_file(base, path, CLAUDE_INSTRUCTIONS_BODY);
}

void insert_mcp_server(Json& root, std::string_view container, const Json& entry, const fs::path& path) {
  auto it = root.find(container);
  if (it == root.end()) it = root.emplace(std::string(container), Json::object()).first;
  if (!it->is_object()) {
    throw Error(path_text(path) + " `" + std::string(container) + "` must be a JSON object");
  }
  (*it)[std::string(MCP_SERVER_KEY)] = entry;
}

void write_mcp_config_server(const fs::path& base, const fs::path& path, bool user_wide, const Json& entry) {
  const fs::path resolved = resolve_within_base(base, path, "write");
  Json root = load_json_document(resolved, path);
  if (!user_wide) insert_mcp_server(root, "servers", entry, path);
  insert_mcp_server(root, "mcpServers", entry, path);
  store_json_document(base, resolved, path, root, "serialize MCP config");
}

void merge_mcp_servers_file(const fs::path& base, const fs::path& path, const Json& entry) {
  const fs::path resolved = resolve_within_base(base, path, "write");
  Json root = load_json_document(resolved, path);
  auto it = root.find("mcpServers");
  if (it == root.end()) it = root.emplace("mcpServers", Json::object()).first;
  if (!it->is_object()) throw Error(path_text(path) + " `mcpServers` must be a JSON object");
  (*it)[std::string(MCP_SERVER_KEY)] = entry;
  store_json_document(base, resolved, path, root, "serialize " + path_text(path));
}

void merge_codex_config(const fs::path& base, const fs::path& path, const toml::table& entry) {
  const fs::path resolved = resolve_within_base(base, path, "write");
  toml::table root;
  if (util::is_regular_file_at(resolved)) {
    const std::string text = read_utf8_text(resolved, path);
    // Deeper text is refused before the library builds (and recurses
    // through) it.
    if (const auto deep = util::find_toml_nesting_fault(text)) {
      throw Error("parse " + path_text(path) + ": " + std::string(util::TOML_TOO_DEEP) + describe_toml_place(*deep));
    }
    try {
      root = toml::parse(text);
    } catch (const toml::parse_error& e) {
      throw Error("parse " + path_text(path) + ": " + describe_toml_error(text, e));
    }
  }
  toml::node* servers = root.get("mcp_servers");
  if (servers == nullptr) servers = &root.insert_or_assign("mcp_servers", toml::table{}).first->second;
  toml::table* table = servers->as_table();
  if (table == nullptr) throw Error(path_text(path) + " `mcp_servers` must be a TOML table");
  table->insert_or_assign(MCP_SERVER_KEY, entry);

  std::string text;
  try {
    std::ostringstream out;
    // Basic (double-quoted) strings, as the file is usually written by hand;
    // a sub-table is not indented under its parent.
    constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings &
                           ~toml::format_flags::indentation;
    out << toml::toml_formatter{root, flags};
    if (!out) throw Error("stream failure");
    text = out.str();
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
  } catch (const std::exception& e) {
    throw Error(std::string("serialize Codex config: ") + e.what());
  }
  write_resolved(base, resolved, path, text);
}

void upsert_morvane_hook(Json& hooks, std::string_view event, Json group) {
  auto it = hooks.find(event);
  if (it == hooks.end()) it = hooks.emplace(std::string(event), Json::array()).first;
  if (!it->is_array()) {
    *it = Json::array({std::move(group)});
    return;
  }
  for (Json& existing : *it) {
    if (is_morvane_group(existing)) {
      existing = std::move(group);
      return;
    }
  }
  it->push_back(std::move(group));
}

void write_codex_hooks(const fs::path& base, const fs::path& codex_dir, bool proactive, HarnessFileList& files) {
  const fs::path path = codex_dir / "hooks.json";
  const fs::path resolved = resolve_within_base(base, path, "write");
  Json root = load_json_document(resolved, path);
  Json& hooks = hooks_container(root, path);
  upsert_morvane_hook(hooks, "UserPromptSubmit",
                      codex_hook("", "morvane brain context-hook --workspace .", "Loading Morvane brain context", 30));
  upsert_morvane_hook(
      hooks, "Stop",
      codex_hook("", "morvane brain stop-hook --workspace . --distill-on-stop", "Checking Morvane memory capture", 180));
  if (proactive) {
    upsert_morvane_hook(hooks, "PreToolUse",
                        codex_hook("Bash", "morvane brain pretool-hook --workspace .", "Morvane proactive check", 15));
    upsert_morvane_hook(hooks, "PostToolUse",
                        codex_hook("Bash", "morvane brain posttool-hook --workspace .", "Morvane proactive check", 15));
  }
  store_json_document(base, resolved, path, root, "serialize Codex hooks");
  files.push_back(normalize_path(path));
}

void write_claude_settings(const fs::path& base, const fs::path& claude_dir, bool proactive,
                           HarnessFileList& files) {
  create_harness_dir(base, claude_dir);

  const fs::path claude_md = claude_dir / "CLAUDE.md";
  merge_claude_md(base, claude_md);
  files.push_back(normalize_path(claude_md));

  const fs::path path = claude_dir / "settings.json";
  const fs::path resolved = resolve_within_base(base, path, "write");
  Json root = load_json_document(resolved, path);
  Json& hooks = hooks_container(root, path);
  upsert_morvane_hook(hooks, "UserPromptSubmit", claude_hook("", "morvane brain context-hook"));
  upsert_morvane_hook(hooks, "Stop", claude_hook("", "morvane brain stop-hook"));
  upsert_morvane_hook(hooks, "SessionEnd", claude_hook("", "morvane brain session-end-hook"));
  upsert_morvane_hook(hooks, "SessionStart", claude_hook("", "morvane brain warm"));
  if (proactive) {
    upsert_morvane_hook(hooks, "PreToolUse", claude_hook("Bash", "morvane brain pretool-hook"));
    upsert_morvane_hook(hooks, "PostToolUse", claude_hook("Bash", "morvane brain posttool-hook"));
  }
  store_json_document(base, resolved, path, root, "serialize Claude settings");
  files.push_back(normalize_path(path));
}

}  // namespace morvane::bridge
