#include "core/config_file.h"

#include "core/paths.h"
#include "core/util/error.h"
#include "core/util/fs.h"

namespace morvane::core {

// The file names no secrets, but it is the project's own: not executable,
// readable by others as any source-tree file is.
constexpr mode_t CONFIG_FILE_MODE = 0644;

void save_project_config(const std::filesystem::path& path, const ProjectConfig& config) {
  std::string text = config.to_toml();
  try {
    util::write_file_atomic(path, text, CONFIG_FILE_MODE);
  } catch (const std::exception& e) {
    throw with_context("write " + display_path(path), e);
  }
}

bool create_project_config(const std::filesystem::path& path, const ProjectConfig& config) {
  std::string text = config.to_toml();
  try {
    return util::write_file_exclusive(path, text, CONFIG_FILE_MODE);
  } catch (const std::exception& e) {
    throw with_context("create " + display_path(path), e);
  }
}

ProjectConfig load_project_config(const std::filesystem::path& path) {
  std::string text = util::read_file(path);
  return ProjectConfig::from_toml(text);
}

}  // namespace morvane::core
