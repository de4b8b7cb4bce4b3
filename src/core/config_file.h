// Writing `.morvane/project.toml` so that readers never see a torn file and
// two creators cannot overwrite each other.
#pragma once

#include <filesystem>

#include "core/config.h"

namespace morvane::core {

// Rewrites the file at `path` with config.to_toml(): written to a temporary
// file in the same directory, fsynced and renamed over `path`. The directory
// must exist. Throws morvane::Error("write <path>: <cause>") on failure.
void save_project_config(const std::filesystem::path& path, const ProjectConfig& config);

// Creates the file at `path` with config.to_toml() only if it does not exist
// yet: the text goes to a fsynced temporary file that is then hard-linked to
// `path`, so the creation is exclusive and readers never see a partial file.
// Returns false, leaving the existing file alone, when `path` already exists
// (another creator won). Throws morvane::Error ("create <path>: <cause>") on
// other failures; no temporary file is left behind.
bool create_project_config(const std::filesystem::path& path, const ProjectConfig& config);

// Reads and loads the file at `path`. Throws morvane::Error
// ("read <path>: <cause>") when it cannot be read, ConfigError when it does
// not load.
ProjectConfig load_project_config(const std::filesystem::path& path);

}  // namespace morvane::core
