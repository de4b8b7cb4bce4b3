/*
 * Resolves one setting by asking the process environment first and opening the directory's file
 * only when that gives nothing usable. The file is read whole, checked as UTF-8, then scanned line
 * by line through views until a key matches. Nothing is cached, so an edited file takes effect on
 * the next lookup that reaches it.
 */
#include "core/env_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::core {

inline constexpr const char* ENV_FILE_NAME = ".env";

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  if (!util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> find_env_file_value(std::string_view file_text, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= file_text.size()) {
    std::size_t nl = file_text.find('\n', pos);
    std::string_view line =
        file_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop after a last line without a newline: for "A=1" pos becomes
    // 4.
    pos = nl == std::string_view::npos ? file_text.size() + 1 : nl + 1;

    line = util::trim(line);  // also drops the '\r' of a CRLF line
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::trim(line.substr(0, eq)) != name) continue;
    std::string_view value = util::trim(line.substr(eq + 1));
    // A lone quote is its own first and last character; the length check keeps it as the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value such as A="" does not end the search, so a later line with the same key can
    // still supply one.
    if (value.empty()) continue;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_env_value(const std::filesystem::path& dir, std::string_view name) {
  std::string var(name);
  if (auto v = env_var(var.c_str()); v && !util::is_blank(*v)) return v;

  std::ifstream in(dir / ENV_FILE_NAME, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buf).str();
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return find_env_file_value(text, name);
}

}  // namespace morvane::core
