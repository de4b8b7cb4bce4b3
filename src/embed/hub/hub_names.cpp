/*
 * Decides which outside names may become part of a cache path, by listing the ASCII characters
 * allowed. Repository and file names are cut at slashes and their pieces go through one shared
 * check, while commits and ETags are tested whole. repo_folder_name() checks nothing itself and
 * needs a name that has already passed.
 */
#include "embed/hub/hub_names.h"

namespace morvane::embed::hub {
namespace {

constexpr std::size_t MAX_ETAG_LENGTH = 128;
constexpr std::size_t MAX_FILE_LENGTH = 512;
constexpr std::size_t COMMIT_LENGTH = 40;

// Ranges are compared directly, so the result does not depend on the locale or on whether char is
// signed.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_valid_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_repo_name(std::string_view repo) {
  std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  // Also refuses "a..b/c", which the part check alone would accept; file names have no such rule.
  if (repo.find("..") != std::string_view::npos) return false;
  // A second slash ends up in the second part and fails there, as "/" is not a name character.
  return is_valid_part(repo.substr(0, slash)) && is_valid_part(repo.substr(slash + 1));
}

bool is_valid_commit(std::string_view commit) {
  if (commit.size() != COMMIT_LENGTH) return false;
  for (char c : commit) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::optional<std::string> etag_blob_name(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  // Runs after the weak prefix is gone, so W/"abc" becomes abc. The length test keeps a lone quote
  // from counting as both ends.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  if (etag.empty() || etag.size() > MAX_ETAG_LENGTH) return std::nullopt;
  for (char c : etag) {
    if (!is_alnum(c)) return std::nullopt;
  }
  return std::string(etag);
}

bool is_valid_repo_file(std::string_view file) {
  if (file.empty() || file.size() > MAX_FILE_LENGTH) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = file.find('/', start);
    std::string_view part = file.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a/" leaves an empty last part and a leading slash an empty first one, so both are refused.
    if (!is_valid_part(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string repo_folder_name(std::string_view repo) {
  std::string out = "models--";
  for (char c : repo) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace morvane::embed::hub
