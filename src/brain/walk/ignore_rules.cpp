#include "brain/walk/ignore_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "brain/walk/wildmatch.h"
#include "core/util/fd.h"

namespace morvane::brain::walk {
namespace {

// Ignore files larger than this are not read (git itself reads them whole;
// the cap only keeps a hostile tree from making us allocate without bound).
constexpr std::size_t MAX_IGNORE_FILE_BYTES = 8 * 1024 * 1024;

bool has_glob_char(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// Git's trailing-space rule: unescaped trailing blanks (spaces only) go.
std::string_view trim_trailing_spaces(std::string_view s) {
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (s[i] == '\\') {
      ++i;
      if (i >= s.size()) return s;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

std::optional<IgnorePattern> parse_line(std::string_view line) {
  line = trim_trailing_spaces(line);
  IgnorePattern p;
  if (!line.empty() && line.front() == '!') {
    p.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    p.dir_only = true;
    line.remove_suffix(1);
  }
  p.basename = line.find('/') == std::string_view::npos;
  if (!p.basename && line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;  // matches nothing in git either
  p.glob = std::string(line);
  p.literal = !has_glob_char(p.glob);
  return p;
}

bool pattern_matches(const IgnorePattern& p, std::string_view rel_path, bool is_dir) {
  if (p.dir_only && !is_dir) return false;
  if (p.basename) {
    const std::size_t slash = rel_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    if (p.literal) return name == p.glob;
    return wildmatch(p.glob, name, false);
  }
  if (p.literal) return rel_path == p.glob;
  return wildmatch(p.glob, rel_path, true);
}

std::optional<std::string> read_small_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > MAX_IGNORE_FILE_BYTES) return std::nullopt;
  // One byte past the limit tells a file that grew beyond it since fstat.
  std::string out;
  if (util::read_all(fd, out, MAX_IGNORE_FILE_BYTES + 1) != 0) return std::nullopt;
  if (out.size() > MAX_IGNORE_FILE_BYTES) return std::nullopt;
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = read_small_fd(fd);
  close(fd);
  return text;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_truthy(const char* name) {
  std::optional<std::string> v = env_text(name);
  if (!v) return false;
  std::string s;
  for (char c : *v) s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

std::optional<std::filesystem::path> home_dir() {
  std::optional<std::string> home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

// XDG_CONFIG_HOME/git or ~/.config/git.
std::optional<std::filesystem::path> xdg_git_dir() {
  std::optional<std::string> xdg = env_text("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "git";
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "git";
}

std::optional<std::filesystem::path> expand_tilde(const std::string& value) {
  if (value == "~" || value.rfind("~/", 0) == 0) {
    std::optional<std::filesystem::path> home = home_dir();
    if (!home) return std::nullopt;
    return value.size() <= 2 ? *home : *home / value.substr(2);
  }
  if (!value.empty() && value.front() == '~') return std::nullopt;  // ~user: not supported
  return std::filesystem::path(value);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// What git's configuration reader takes for a blank inside a value (a line
// feed ends the value first).
bool is_git_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view content) {
  IgnoreRules rules;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    if (std::optional<IgnorePattern> p = parse_line(line)) rules.patterns_.push_back(std::move(*p));
  }
  return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view rel_path, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (pattern_matches(*it, rel_path, is_dir)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

std::optional<std::string> read_small_file_at(int dir_fd, const char* name) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = read_small_fd(fd);
  close(fd);
  return text;
}

std::optional<IgnoreRules> read_ignore_file_at(int dir_fd, const char* name) {
  std::optional<std::string> text = read_small_file_at(dir_fd, name);
  if (!text) return std::nullopt;
  return IgnoreRules::parse(*text);
}

std::optional<IgnoreRules> read_ignore_file(const std::filesystem::path& path) {
  std::optional<std::string> text = read_text_file(path);
  if (!text) return std::nullopt;
  return IgnoreRules::parse(*text);
}

namespace {

// Calls `entry(section, key, value)` for every variable of a git
// configuration text, in order; `value` is nullopt for a bare key (a boolean
// true). `section` is the lower-cased section name, empty for a section with
// a subsection ([core "x"] is not [core]); keys are lower-cased.
template <class Entry>
void for_each_setting(std::string_view text, Entry&& entry) {
  std::string section;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_spaces = [&] {
    while (i < n && is_space(text[i])) ++i;
  };
  auto skip_line = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  auto lower = [](std::string_view s) {
    std::string out;
    for (char c : s) out += ascii_lower(c);
    return out;
  };
  while (i < n) {
    skip_spaces();
    if (i >= n) break;
    char c = text[i];
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_line();
      continue;
    }
    if (c == '[') {
      // [section], [section "sub"] or the old [section.sub].
      std::size_t close = text.find(']', i);
      if (close == std::string_view::npos) break;  // broken file: git refuses it, we stop reading
      std::string_view header = text.substr(i + 1, close - i - 1);
      std::size_t k = 0;
      while (k < header.size() && !is_space(header[k]) && header[k] != '"') ++k;
      std::string_view name = header.substr(0, k);
      std::string_view rest = header.substr(k);
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      section = rest.empty() && name.find('.') == std::string_view::npos ? lower(name) : std::string();
      i = close + 1;
      continue;  // a key may follow on the same line
    }
    // name [= value]
    std::size_t k = i;
    while (k < n && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '-')) ++k;
    std::string_view key = text.substr(i, k - i);
    i = k;
    skip_spaces();
    if (key.empty()) {
      skip_line();
      continue;
    }
    if (i >= n || text[i] != '=') {
      skip_line();
      if (!section.empty()) entry(section, lower(key), std::optional<std::string>());
      continue;
    }
    ++i;
    // The value as git reads it: blanks outside quotes before it are
    // dropped, later ones become one space each (kept only when more of the
    // value follows), and \b, \t, \n stand for their control characters.
    std::string value;
    bool quoted = false;
    std::size_t spaces = 0;
    while (i < n && text[i] != '\n') {
      const char ch = text[i++];
      if (!quoted && is_git_blank(ch)) {
        if (!value.empty()) ++spaces;
        continue;
      }
      if (!quoted && (ch == '#' || ch == ';')) {
        skip_line();
        break;
      }
      value.append(spaces, ' ');
      spaces = 0;
      if (ch == '\\') {
        if (i >= n) break;
        const char e = text[i++];
        switch (e) {
          case '\n': break;  // line continuation
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'b': value += '\b'; break;
          default: value += e; break;
        }
        continue;
      }
      if (ch == '"') {
        quoted = !quoted;
        continue;
      }
      value += ch;
    }
    if (!section.empty()) entry(section, lower(key), std::optional<std::string>(std::move(value)));
  }
}

// Git's boolean words; nullopt for anything else.
std::optional<bool> config_bool(const std::optional<std::string>& value) {
  if (!value) return true;  // a bare key
  std::string v;
  for (char c : *value) v += ascii_lower(c);
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0" || v.empty()) return false;
  return std::nullopt;
}

// The user's and the system's configuration files, in the order git reads
// them.
std::vector<std::filesystem::path> user_config_paths() {
  std::vector<std::filesystem::path> configs;
  if (!env_truthy("GIT_CONFIG_NOSYSTEM")) {
    std::optional<std::string> system = env_text("GIT_CONFIG_SYSTEM");
    configs.emplace_back(system ? *system : std::string("/etc/gitconfig"));
  }
  if (std::optional<std::string> global = env_text("GIT_CONFIG_GLOBAL")) {
    configs.emplace_back(*global);
  } else {
    if (std::optional<std::filesystem::path> xdg = xdg_git_dir()) configs.push_back(*xdg / "config");
    if (std::optional<std::filesystem::path> home = home_dir()) configs.push_back(*home / ".gitconfig");
  }
  return configs;
}

}  // namespace

std::optional<std::string> excludes_file_setting(std::string_view text) {
  std::optional<std::string> found;
  for_each_setting(text, [&](const std::string& section, const std::string& key, std::optional<std::string> value) {
    // A bare key is a boolean true: not a path.
    if (section == "core" && key == "excludesfile" && value) found = std::move(value);
  });
  return found;
}

bool worktree_config_enabled(std::string_view text) {
  bool enabled = false;
  for_each_setting(text, [&](const std::string& section, const std::string& key, const std::optional<std::string>& value) {
    if (section == "extensions" && key == "worktreeconfig") {
      if (std::optional<bool> b = config_bool(value)) enabled = *b;
    }
  });
  return enabled;
}

std::optional<std::filesystem::path> excludes_file_path(const std::vector<std::string>& repo_configs,
                                                        const std::filesystem::path& top) {
  std::optional<std::string> setting;
  for (const auto& path : user_config_paths()) {
    if (path.empty()) continue;
    std::optional<std::string> text = read_text_file(path);
    if (!text) continue;
    if (std::optional<std::string> v = excludes_file_setting(*text)) setting = std::move(v);
  }
  for (const std::string& text : repo_configs) {
    if (std::optional<std::string> v = excludes_file_setting(text)) setting = std::move(v);
  }
  if (setting) {
    if (setting->empty()) return std::nullopt;
    std::optional<std::filesystem::path> path = expand_tilde(*setting);
    // Git opens a relative path from the top of the working tree, where it
    // runs.
    if (path && path->is_relative() && !top.empty()) return top / *path;
    return path;
  }
  std::optional<std::filesystem::path> xdg = xdg_git_dir();
  if (!xdg) return std::nullopt;
  return *xdg / "ignore";
}

}  // namespace morvane::brain::walk
