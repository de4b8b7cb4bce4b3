// Run blame: how a run ended, which memories its model cited, and which
// memories were put into its context but never cited (silent passengers).
// Reads only the run's terminal event, its memory_citations rows and its
// "context.injected" events. Nothing here writes or takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/sqlite.h"

namespace morvane::brain {

struct CitedMemory {
  std::string memory_id;
  std::int64_t turn = 0;
  std::optional<std::string> rationale;
  std::string cited_at;  // stored time text
  std::string text_preview;
  std::string scope;
  std::string kind;

  // {"cited_at", "kind", "memory_id", "rationale" (null when absent),
  // "scope", "text_preview", "turn"}.
  nlohmann::json to_json_value() const;
  friend bool operator==(const CitedMemory&, const CitedMemory&) = default;
};

struct SilentMemory {
  std::string memory_id;
  std::string text_preview;
  std::string scope;
  std::string kind;

  // {"kind", "memory_id", "scope", "text_preview"}.
  nlohmann::json to_json_value() const;
  friend bool operator==(const SilentMemory&, const SilentMemory&) = default;
};

struct BlameReport {
  std::string run_id;                           // as the caller gave it
  std::string outcome;                          // "success", "failed", "aborted" or "unknown"
  std::optional<std::string> failure_category;  // only for "failed"
  std::vector<CitedMemory> cited;               // citation order: turn, then cited_at
  std::vector<SilentMemory> silent_passengers;  // ascending memory id

  // {"cited": [...], "failure_category" (null when absent), "outcome",
  // "run_id", "silent_passengers": [...]}.
  nlohmann::json to_json_value() const;
};

// The blame report of `run_id` in the project discovered from `start`
// (load_project; the per-user brain is opened read-only when the project's
// switch allows it, and is only used to resolve memory ids). The outcome
// comes from the latest of the run's "run.finished" / "run.failed" /
// "run.aborted" events by ts text; a "run.failed" payload whose "category"
// is a string gives the failure category (an unreadable payload only loses
// it). Memories no brain holds show the unknown-memory placeholder with empty
// scope and kind. Throws morvane::Error: open errors, query and strict-read
// errors, and an unparsable "context.injected" payload.
BlameReport blame_run(const std::filesystem::path& start, const std::string& run_id);

// The distinct non-empty string elements of "memory_ids" arrays in the
// run's "context.injected" payloads, in ascending byte order. Throws the
// database error, or morvane::Error when a payload is not valid JSON.
std::vector<std::string> collect_injected_memory_ids_for_blame(Connection& conn, const std::string& run_id);

}  // namespace morvane::brain
