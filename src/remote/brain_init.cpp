// First use of a repository's brain (repo::ensure_initialized).
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "brain/project.h"
#include "core/util/error.h"
#include "remote/private_dirs.h"
#include "remote/repo.h"

namespace morvane::remote::repo {

namespace {

bool brain_db_present(const std::filesystem::path& root) {
  struct stat st {};
  const std::filesystem::path db = root / ".morvane" / "brain.db";
  return ::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One mutex per brain root, so two first requests of a new repository do not
// race each other through project creation while other repositories proceed.
// Entries are never removed: there is one per repository that ever needed
// creating, and repositories are long-lived.
std::mutex& creation_mutex(const std::filesystem::path& root) {
  static std::mutex registry_mutex;
  static auto* registry = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto& slot = (*registry)[root.native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

void ensure_initialized(const std::filesystem::path& root) {
  if (brain_db_present(root)) return;
  std::lock_guard<std::mutex> guard(creation_mutex(root));
  if (brain_db_present(root)) return;  // made while we waited
  try {
    create_private_dirs(root);
  } catch (const Error& e) {
    throw Error(std::string("create brain dir: ").append(error_text(e)));
  }
  try {
    brain::init_project_at_root(root, /*force=*/false);
  } catch (const std::exception& e) {
    throw Error(std::string("init brain: ").append(error_text(e)));
  }
}

}  // namespace morvane::remote::repo
