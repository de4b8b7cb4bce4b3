// Looking up a setting in the process environment with a fallback to the
// `.env` file of a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::core {

// The value of an environment variable; nullopt when unset or not valid
// UTF-8. Reads the environment afresh (getenv): do not race it with setenv.
std::optional<std::string> env_var(const char* name);

// The value of setting `name`: the environment variable when set and not
// blank (returned untrimmed); else the first non-empty value of a line
// `name = value` in `<dir>/.env` (lines trimmed, '#' comments, key matched
// exactly, value trimmed and one matching pair of outer ' or " quotes
// removed); else none. Never fails: an unreadable or non-UTF-8 file is none.
std::optional<std::string> resolve_env_value(const std::filesystem::path& dir, std::string_view name);

// The `.env` part of resolve_env_value on file text already read.
std::optional<std::string> find_env_file_value(std::string_view file_text, std::string_view name);

}  // namespace morvane::core
