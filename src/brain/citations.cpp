#include "brain/citations.h"

#include <sys/stat.h>

#include "brain/projector.h"
#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/paths.h"
#include "core/util/time_text.h"
#include "retrieval/dropped_capsule.h"

namespace morvane::brain {
namespace {

// Opens the project's brain for one feedback write: no configuration, no
// lock, but the same state-directory checks as every other open, so a
// symlinked .morvane or brain.db is never written through.
Connection open_feedback_brain(const std::filesystem::path& start) {
  core::ProjectPaths paths = core::ProjectPaths::discover(start);
  paths.validate_state_dir();
  Connection conn = open_initialized(paths.brain_db_path, OpenMode::ReadWriteCreate);
  return conn;
}

// The per-project cache directory when it already holds a dropped-capsule
// file, created (privately) and checked; nullopt otherwise. Looking first
// keeps a citation from creating cache directories nobody asked for.
std::optional<std::filesystem::path> dropped_state_dir(const std::filesystem::path& root) {
  const std::filesystem::path dir = core::user_cache_dir_for(root);
  struct stat st;
  if (::lstat((dir / retrieval::DROPPED_CAPSULE_FILE_NAME).c_str(), &st) != 0) return std::nullopt;
  return core::ensure_user_cache_dir_for(root);
}

}  // namespace

void record_mcp_citation(const std::filesystem::path& start, const std::string& memory_id,
                         const std::optional<std::string>& note) {
  nlohmann::json payload = {{"memory_id", memory_id}, {"turn", 0}};
  if (note) payload["rationale"] = *note;
  std::vector<core::Event> batch{core::Event::make(core::RunId::nil(), MEMORY_CITED_KIND, std::move(payload))};
  {
    Connection conn = open_feedback_brain(start);
    apply_events(conn, batch);
  }
  emit_regret_for_cited_memories(start, batch);
}

void log_telemetry_event(const std::filesystem::path& start, std::string_view kind, nlohmann::json payload) {
  Connection conn = open_feedback_brain(start);
  insert_event(conn, core::Event::make(core::RunId::nil(), kind, std::move(payload)));
}

void emit_regret_for_cited_memories(const std::filesystem::path& start, const std::vector<core::Event>& events) {
  try {
    const core::ProjectPaths paths = core::ProjectPaths::discover(start);
    const std::uint64_t now = util::unix_seconds_now();
    std::optional<std::filesystem::path> dir;
    bool dir_known = false;
    for (const core::Event& e : events) {
      if (e.kind != MEMORY_CITED_KIND || !e.payload.is_object()) continue;
      auto id = e.payload.find("memory_id");
      if (id == e.payload.end() || !id->is_string()) continue;
      if (!dir_known) {
        dir = dropped_state_dir(paths.root);
        dir_known = true;
      }
      if (!dir) return;
      const std::string memory_id = id->get<std::string>();
      std::optional<retrieval::DroppedEntry> dropped = retrieval::take_if_dropped(*dir, memory_id, now);
      if (!dropped) continue;
      try {
        log_telemetry_event(start, RETRIEVAL_REGRET_KIND,
                            {{"memory_id", memory_id}, {"dropped_at", dropped->dropped_at}, {"cited_at", now}});
      } catch (const std::exception&) {
        // Regret is a side signal; losing it must not affect the citation.
      }
    }
  } catch (const std::exception&) {
    // No project, no usable cache directory: no dropped memories.
  }
}

}  // namespace morvane::brain
