// Opening projects (read-write and read-only roads), creating one, the hash
// of its configuration, and the admin run: the frame of every write
// operation on a project brain. Nothing here is kept between calls: each
// operation opens what it needs on the calling thread and drops it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/lock.h"
#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/config.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/paths.h"

namespace morvane::brain {

inline constexpr const char* MORVANE_VERSION = "1.5.1";
inline constexpr std::int64_t PROJECT_CONFIG_SCHEMA_VERSION = 1;

// An opened project, owned by the operation that opened it; dropping it
// closes the connection. Move-only (the connection is).
struct ProjectHandle {
  core::ProjectPaths paths;
  core::ProjectConfig config;
  Connection conn;  // read-write or read-only, by the road that opened it
};

// The read-write roads: discover (or take) the root, check the state
// directory, read project.toml (its [morvane] schema_version must be 1:
// "project.toml schema version {} does not match expected 1"), open brain.db
// read-write (created when missing) and initialize it (migrating an older
// one). No lock is taken. Throws morvane::Error (discovery, state-directory,
// configuration, database and migration errors pass unchanged). `use` sets
// the connection up for its life (schema.h).
ProjectHandle load_project(const std::filesystem::path& start, ConnectionUse use = ConnectionUse::Kept);
ProjectHandle load_project_at_root(const std::filesystem::path& root);

// The read-only roads: as above, but brain.db is opened read-only and
// validated; nothing is created or written. An older database throws
// SchemaNeedsMigration, a newer one the newer-version message, a missing
// file the open error.
ProjectHandle load_project_readonly(const std::filesystem::path& start, ConnectionUse use = ConnectionUse::Kept);
ProjectHandle load_project_readonly_at_root(const std::filesystem::path& root);

// Reads config_path. A read failure throws "failed to read <path>; run
// `morvane init` first: <cause>"; a document that does not load throws the
// reader's core::ConfigError unchanged.
core::ProjectConfig load_config(const core::ProjectPaths& paths);

// The whole text of project.toml of the project discovered from `start`
// (no state-directory check, no parsing).
std::string config_text(const std::filesystem::path& start);

// BLAKE3 of the file's bytes as 64 lower-case hex digits. Throws the I/O
// error.
std::string config_hash(const std::filesystem::path& config_path);

struct InitSummary {
  std::string project_id;
  std::filesystem::path root;
  std::filesystem::path state_dir;
  std::filesystem::path brain_db_path;
  std::string model;        // "<provider>/<model>"
  std::string api_key_env;  // name of the variable holding the model key
  bool api_key_present = false;
  bool config_written = false;
};

// Creates (or completes) a project at `root`: the state directory, the
// new-project project.toml unless one exists (with `force`, rewritten), and
// brain.db at version 3. project.toml is written atomically: a new one by
// exclusive create, a forced one through a temporary file and rename, so
// two concurrent creators never tear or overwrite each other's file. Records
// no events, takes no lock. Throws morvane::Error.
InitSummary init_project_at_root(const std::filesystem::path& root, bool force);

// "run.started" of an admin run: {"config_hash", "model": null,
// "mode": "admin", "morvane_version", "platform": "linux", "project_id",
// "repo_root", "task"}. Throws the I/O error of hashing project.toml.
core::Event admin_started_event(const core::ProjectPaths& paths, std::string_view project_id,
                                const core::RunId& run_id, std::string_view task);

// "run.finished" of an admin run: {"final_report_path": null,
// "status": "success", "total_cost_usd": 0.0, "total_tool_calls": 0}.
core::Event admin_finished_event(const core::RunId& run_id);

// The frame of one write operation on a project brain. Construction makes a
// fresh run id, takes the project writer lock under `command` and builds
// "run.started" (for `task`); a failure there releases the lock and throws.
// apply() writes run.started, the operation's events and "run.finished" in
// one transaction (apply_events): all of them are stored or none. The lock
// is held until release() or destruction, so work that must follow the
// commit under the lock (embedding, conflict scans) goes between apply()
// and the end of the frame. Not thread-safe; one frame per operation.
class AdminRun {
 public:
  AdminRun(ProjectHandle& project, std::string_view command, std::string_view task);
  AdminRun(const AdminRun&) = delete;
  AdminRun& operator=(const AdminRun&) = delete;

  const core::RunId& run_id() const { return run_id_; }
  ProjectHandle& project() { return project_; }

  // Applies the batch; `in_transaction` runs inside its transaction after
  // the last event (see apply_events). Throws the batch's error, leaving no
  // trace of the run. Call at most once.
  void apply(std::vector<core::Event> events, const std::function<void(Connection&)>& in_transaction = {});

  // Releases the writer lock early; the destructor does it otherwise.
  void release() noexcept { lock_.release(); }

 private:
  ProjectHandle& project_;
  core::RunId run_id_;
  ProjectLock lock_;
  core::Event started_;
  bool applied_ = false;
};

// The whole frame in one call: `build_events` receives the admin run's id
// and returns the operation's own events (it runs under the lock, so it may
// also make the operation's checks). Returns the run id.
core::RunId run_admin(ProjectHandle& project, std::string_view command, std::string_view task,
                      const std::function<std::vector<core::Event>(const core::RunId&)>& build_events);

}  // namespace morvane::brain
