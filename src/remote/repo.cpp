#include "remote/repo.h"

#include "core/util/error.h"
#include "core/util/text.h"

namespace morvane::remote::repo {

namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string sanitize_repo_id(std::string_view raw) {
  const std::string_view id = util::trim(raw);
  if (id.empty()) throw Error("repo id is empty");
  // Bytes, not characters, and before the charset test: a long run of
  // non-ASCII letters is reported as too long.
  if (id.size() > MAX_REPO_ID_BYTES) throw Error("repo id is too long (max 128)");
  if (id.front() == '.') throw Error("repo id may not start with '.'");
  if (id.find("..") != std::string_view::npos) throw Error("repo id may not contain '..'");
  for (char c : id) {
    if (!is_id_char(c)) throw Error("repo id may contain only letters, digits, '.', '_', '-'");
  }
  return util::ascii_lower(id);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::filesystem::path resolve_brain_root(const std::filesystem::path& data_dir, std::string_view id) {
  const std::string canonical = sanitize_repo_id(id);
  std::filesystem::path root = data_dir / canonical;
  // The id rules already keep the id to one harmless component; this guards
  // the invariant should they ever loosen.
  if (!path_starts_with(root, data_dir)) throw Error("resolved brain root escaped the data dir");
  return root;
}

}  // namespace morvane::remote::repo
