/*
 * Opens a project's configuration and brain as one handle, sets both up on init, and records
 * administrative changes between a started and a finished event. The read-write and read-only
 * loaders check the state directory, then the config, and open the database last, so a bad config
 * stops them before the brain is touched. An admin run takes the project lock first and later
 * hands its events to the projector as one batch.
 */
#include "brain/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "brain/migrate.h"
#include "brain/projector.h"
#include "brain/schema.h"
#include "core/config_file.h"
#include "core/env_file.h"
#include "core/util/blake3_hash.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/json.h"
#include "core/util/utf8.h"

namespace morvane::brain {
namespace {

// The state directory holds the brain (memories, events) and the lock:
// private to its owner.
constexpr mode_t STATE_DIR_MODE = 0700;

// The match must be exact: a lower number is refused just like a higher one.
void check_config_schema(const core::ProjectConfig& config) {
  if (config.morvane.schema_version != PROJECT_CONFIG_SCHEMA_VERSION) {
    throw Error("project.toml schema version " + std::to_string(config.morvane.schema_version) +
                " does not match expected " + std::to_string(PROJECT_CONFIG_SCHEMA_VERSION));
  }
}

ProjectHandle open_read_write(core::ProjectPaths paths, ConnectionUse use) {
  paths.validate_state_dir();
  core::ProjectConfig config = load_config(paths);
  check_config_schema(config);
  Connection conn = open_initialized(paths.brain_db_path, OpenMode::ReadWriteCreate, use);
  // The paths are moved only here because the open above still needs brain_db_path.
  return ProjectHandle{std::move(paths), std::move(config), std::move(conn)};
}

ProjectHandle open_read_only(core::ProjectPaths paths, ConnectionUse use) {
  paths.validate_state_dir();
  core::ProjectConfig config = load_config(paths);
  check_config_schema(config);
  // Unlike the read-write path, this asks for no create mode.
  Connection conn = open_validated(paths.brain_db_path, use);
  return ProjectHandle{std::move(paths), std::move(config), std::move(conn)};
}

}  // namespace

core::ProjectConfig load_config(const core::ProjectPaths& paths) {
  std::string text;
  try {
    text = util::read_utf8_file(paths.config_path);
  } catch (const Error& cause) {
    throw Error("failed to read " + util::path_text(paths.config_path) + "; run `morvane init` first: " +
                std::string(error_text(cause)));
  }
  // Parsing stays outside the try, so a malformed file reports its own error without the advice to
  // run init.
  return core::ProjectConfig::from_toml(text);
}

ProjectHandle load_project(const std::filesystem::path& start, ConnectionUse use) {
  return open_read_write(core::ProjectPaths::discover(start), use);
}

ProjectHandle load_project_at_root(const std::filesystem::path& root) {
  return open_read_write(core::ProjectPaths::at_root(root), ConnectionUse::Kept);
}

ProjectHandle load_project_readonly(const std::filesystem::path& start, ConnectionUse use) {
  return open_read_only(core::ProjectPaths::discover(start), use);
}

ProjectHandle load_project_readonly_at_root(const std::filesystem::path& root) {
  return open_read_only(core::ProjectPaths::at_root(root), ConnectionUse::Kept);
}

// Returns the raw text without parsing or a version check, so a config that the loaders refuse can
// still be displayed.
std::string config_text(const std::filesystem::path& start) {
  core::ProjectPaths paths = core::ProjectPaths::discover(start);
  return util::read_utf8_file(paths.config_path);
}

std::string config_hash(const std::filesystem::path& config_path) { return util::blake3_file_hex(config_path); }

// Can be repeated: without force an existing config is kept. Force replaces only the config with
// defaults; the brain is opened the same way in both cases.
InitSummary init_project_at_root(const std::filesystem::path& root, bool force) {
  core::ProjectPaths paths = core::ProjectPaths::at_root(root);
  paths.validate_state_dir();
  util::create_dirs(paths.state_dir, STATE_DIR_MODE);

  core::ProjectConfig fresh = core::ProjectConfig::default_for_project(core::default_project_id(paths.root));
  bool written = false;
  if (force) {
    core::save_project_config(paths.config_path, fresh);
    written = true;
  } else {
    // The error code is set for a missing file but also for other status failures; then the
    // exclusive create decides the outcome.
    std::error_code ec;
    (void)std::filesystem::status(paths.config_path, ec);
    // Exclusive create: of two concurrent first creators exactly one writes
    // the file, and neither can truncate the other's.
    if (ec) written = core::create_project_config(paths.config_path, fresh);
  }

  // Read back from disk instead of using the fresh defaults, because an earlier run or a
  // concurrent creator may have written the file. The summary then describes the config really in
  // force.
  core::ProjectConfig config = load_config(paths);
  (void)open_initialized(paths.brain_db_path, OpenMode::ReadWriteCreate);
  // The config names the variable to look up. A missing key is no error, and only its presence
  // reaches the summary, not its value.
  bool key_present = core::resolve_env_value(paths.root, config.model.api_key_env).has_value();

  InitSummary summary;
  summary.project_id = config.morvane.project_id;
  summary.root = paths.root;
  summary.state_dir = paths.state_dir;
  summary.brain_db_path = paths.brain_db_path;
  summary.model = config.model.provider + "/" + config.model.model;
  summary.api_key_env = config.model.api_key_env;
  summary.api_key_present = key_present;
  summary.config_written = written;
  return summary;
}

core::Event admin_started_event(const core::ProjectPaths& paths, std::string_view project_id,
                                const core::RunId& run_id, std::string_view task) {
  nlohmann::json payload = nlohmann::json::object();
  payload["mode"] = "admin";
  payload["task"] = std::string(task);
  payload["project_id"] = std::string(project_id);
  payload["repo_root"] = util::path_text(paths.root);
  payload["model"] = nullptr;
  payload["platform"] = "linux";
  payload["morvane_version"] = MORVANE_VERSION;
  // Hashes the file as it is now, not the config held in memory, so an edit made since loading
  // shows in the event. An unreadable file makes this throw.
  payload["config_hash"] = config_hash(paths.config_path);
  return core::Event::make(run_id, "run.started", std::move(payload));
}

// Status and totals are fixed values, so this belongs only at the end of a batch whose events are
// ready.
core::Event admin_finished_event(const core::RunId& run_id) {
  nlohmann::json payload = nlohmann::json::object();
  payload["status"] = "success";
  payload["final_report_path"] = nullptr;
  payload["total_cost_usd"] = 0.0;
  payload["total_tool_calls"] = 0;
  return core::Event::make(run_id, "run.finished", std::move(payload));
}

// The run id comes first because the lock and the started event both use it; members initialize in
// declaration order, so the class must declare them that way. The config is hashed after the lock
// is acquired. If either step throws, no run exists and no event has been applied.
AdminRun::AdminRun(ProjectHandle& project, std::string_view command, std::string_view task)
    : project_(project),
      run_id_(core::RunId::generate()),
      lock_(ProjectLock::acquire(project.paths, command, run_id_)),
      started_(admin_started_event(project.paths, project.config.morvane.project_id, run_id_, task)) {}

void AdminRun::apply(std::vector<core::Event> events, const std::function<void(Connection&)>& in_transaction) {
  if (applied_) throw Error("admin run applied twice");
  // Set before any work, so a failed apply cannot be retried on this object: its started event has
  // already been moved away.
  applied_ = true;
  std::vector<core::Event> batch;
  // Two extra places hold the started and finished events: three events make a batch of five, and
  // an empty list still records the pair.
  batch.reserve(events.size() + 2);
  batch.push_back(std::move(started_));
  for (core::Event& e : events) batch.push_back(std::move(e));
  batch.push_back(admin_finished_event(run_id_));
  apply_events(project_.conn, batch, in_transaction);
}

core::RunId run_admin(ProjectHandle& project, std::string_view command, std::string_view task,
                      const std::function<std::vector<core::Event>(const core::RunId&)>& build_events) {
  AdminRun run(project, command, task);
  // The builder runs while the lock is held and receives the run id its events should carry. If it
  // throws, apply is never reached and nothing is recorded.
  run.apply(build_events(run.run_id()));
  return run.run_id();
}

}  // namespace morvane::brain
