// The two review listings: memory proposals by filter (project brain only)
// and the open memory conflicts of the project and per-user brains, tagged
// with their origin. Read-only: no events, no writer lock; each call opens
// what it needs and closes it before returning. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brain/proposals.h"
#include "core/util/json.h"
#include "embed/conflict.h"

namespace morvane::brain {

inline constexpr std::uint32_t DEFAULT_PROPOSAL_LIST_LIMIT = 100;

// Every field set narrows the listing; texts compare exactly.
struct ProposalFilter {
  std::optional<std::string> scope;
  std::optional<std::string> kind;
  std::optional<std::string> run_id;
  std::optional<float> min_confidence;  // proposed_confidence >= this
  std::optional<std::string> status;    // "any" (ASCII case-insensitive) means no condition
  std::uint32_t limit = 0;              // 0 means 100
  std::uint32_t offset = 0;
};

// The project's proposals matching `filter`, newest inserted first. Opens
// the project read-write. Throws the errors of opening and of the query or a
// row's strict column read (a NULL rationale, say).
std::vector<ProposalRow> list_proposals(const std::filesystem::path& workspace, ProposalFilter filter);

inline constexpr const char* CONFLICT_SOURCE_PROJECT = "project";
inline constexpr const char* CONFLICT_SOURCE_USER = "user";

// One open conflict and the brain it was found in ("project" or "user").
struct ScopedConflict {
  std::string source;
  embed::ConflictReport report;
};

// The JSON object of a conflict: "source" beside the report's own keys, in
// byte order. Never fails.
util::Json scoped_conflict_json(const ScopedConflict& conflict);

// The open conflicts of the project brain (at most `limit`) and of the
// per-user brain when enabled for the project (at most `limit` more), newest
// detected first (byte order of detected_at; project before user at a tie).
// Opens the project read-only. Throws the errors of opening either brain and
// of the queries.
std::vector<ScopedConflict> list_conflicts(const std::filesystem::path& workspace, std::uint32_t limit);

}  // namespace morvane::brain
