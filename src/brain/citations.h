// The feedback writes of a project brain that clients report outside any
// run: citations of memories ("memory.cited"), usage telemetry, and the
// "retrieval.regret" signal for a cited memory that a recent context answer
// had left out.
//
// These writes take no project writer lock and record no admin run: each is a
// single transaction (citation) or a single insert (telemetry), serialised
// against other writers by SQLite's busy timeout. The state directory is
// checked like on every other open (no writing through a symbolic link).
// Every function runs on the calling thread with its own connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event.h"

namespace morvane::brain {

inline constexpr const char* MEMORY_CITED_KIND = "memory.cited";
inline constexpr const char* RETRIEVAL_REGRET_KIND = "retrieval.regret";

// Records that a client used `memory_id`: one "memory.cited" event of the nil
// run with payload {"memory_id", "turn": 0, "rationale" (only when `note` is
// given)}, redacted, stored and projected into memory_citations in one
// transaction (a later citation of the same memory replaces the earlier row).
// The id is not looked up: any id is recorded. Then looks for regret
// (emit_regret_for_cited_memories), which never fails the citation.
// Discovers the project from `start`, checks its state directory and opens
// brain.db read-write (created when missing); project.toml is not read.
// Throws morvane::Error: discovery, state-directory, open, schema and write
// errors (a failed write stores nothing).
void record_mcp_citation(const std::filesystem::path& start, const std::string& memory_id,
                         const std::optional<std::string>& note);

// Stores one event of kind `kind` with `payload` outside any run, without
// redaction and without projection (no run row, no table changes). Opens the
// brain like record_mcp_citation. Throws morvane::Error on any failure.
void log_telemetry_event(const std::filesystem::path& start, std::string_view kind, nlohmann::json payload);

// For each "memory.cited" event whose payload "memory_id" is a string, in
// order: when the memory was dropped from a context answer within the last
// two hours (the dropped-capsule file in the project's private per-user
// cache directory), consumes that entry and stores a "retrieval.regret"
// telemetry event {"memory_id", "dropped_at", "cited_at": now}. Now is taken
// once, in Unix seconds. Never fails: every error is swallowed. Creates no
// cache directory when there is no dropped-capsule file.
void emit_regret_for_cited_memories(const std::filesystem::path& start, const std::vector<core::Event>& events);

}  // namespace morvane::brain
