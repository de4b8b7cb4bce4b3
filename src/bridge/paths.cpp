#include "bridge/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>

#include "core/util/error.h"
#include "core/util/fs.h"

namespace morvane::bridge {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup before it gives ELOOP.
constexpr int MAX_LINKS_FOLLOWED = 40;

[[noreturn]] void fail(const fs::path& path, int err) {
  throw fs::filesystem_error("resolve", path, std::error_code(err, std::generic_category()));
}

std::string read_link(const fs::path& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) fail(link, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Pushes the components of `path` (without its root) to the front of `todo`.
void push_front_components(std::deque<fs::path>& todo, const fs::path& path) {
  std::deque<fs::path> parts;
  for (const fs::path& part : path.relative_path()) parts.push_back(part);
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

fs::path resolve_path(const fs::path& path) {
  std::deque<fs::path> todo;
  push_front_components(todo, path.is_absolute() ? path : fs::current_path() / path);
  fs::path out = "/";
  bool missing = false;  // a component did not exist: the rest is taken as written
  int links = 0;
  while (!todo.empty()) {
    const fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.parent_path();  // `out` holds no links, so its parent is the real one
      continue;
    }
    fs::path next = out / part;
    if (missing) {
      out = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) fail(next, errno);
      missing = true;
      out = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      out = std::move(next);
      continue;
    }
    if (todo.empty()) {
      // The last component: follow the link when its target exists; a
      // dangling one is what a rename would replace.
      struct stat target {};
      if (::stat(next.c_str(), &target) != 0 && errno == ENOENT) {
        out = std::move(next);
        continue;
      }
    }
    if (++links > MAX_LINKS_FOLLOWED) fail(path, ELOOP);
    const fs::path target = read_link(next);
    push_front_components(todo, target);
    if (target.is_absolute()) out = "/";
  }
  return out;
}

fs::path resolve_within_base(const fs::path& base, const fs::path& path, std::string_view action, LastLink last) {
  const std::string context = std::string(action) + " " + util::path_text(path);
  const fs::path name = path.filename();
  const bool keep_name = last == LastLink::Keep && !name.empty() && name != "." && name != "..";
  fs::path real_base;
  fs::path resolved;
  try {
    real_base = resolve_path(base);
    resolved = keep_name ? resolve_path(path.parent_path().empty() ? fs::path(".") : path.parent_path()) / name
                         : resolve_path(path);
  } catch (const fs::filesystem_error& e) {
    throw Error(context + ": " + e.code().message());
  }
  if (!path_within(resolved, real_base)) {
    throw Error(context + ": resolves to " + util::path_text(resolved) + ", outside " + util::path_text(base));
  }
  return resolved;
}

}  // namespace morvane::bridge
