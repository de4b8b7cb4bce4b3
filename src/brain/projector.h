// The event log and its projection: the main write path of a brain. A batch
// of events is redacted (five memory kinds), appended to `events` and
// projected into `runs`, `memories`, `memories_fts`, `memory_proposals` and
// `memory_citations`, all in one transaction.
//
// Every function runs on the caller's thread and connection, takes no lock
// of its own, and throws the database error (SqliteError), a JSON error or
// a time-formatting error unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/sqlite.h"
#include "core/event.h"

namespace morvane::brain {

// Writes and projects `events` in order inside one BEGIN DEFERRED
// transaction; the first failure rolls everything back (no event and no
// projected change stays) and is thrown. `in_transaction`, when given, runs
// inside the same transaction after the last event, so an operation can make
// its own direct updates atomic with its events. Vectors of memories the
// batch invalidated or superseded leave the loaded vector index only after
// the commit, so a rolled-back batch leaves the index as it was. The
// connection must not already be inside a transaction. An empty batch
// commits an empty transaction.
void apply_events(Connection& conn, const std::vector<core::Event>& events,
                  const std::function<void(Connection&)>& in_transaction = {});

// Appends one row to `events` (INSERT OR IGNORE: an id already stored keeps
// its first row). No redaction, no projection; runs in whatever transaction
// the caller has open, or in autocommit mode.
void insert_event(Connection& conn, const core::Event& event);

// Applies one event's effect to the tables (after redacting it like
// apply_events). Ids of memories whose vectors must leave the loaded vector
// index are appended to `vector_removals`; when it is null they are removed
// right away, which is only rollback-safe outside a transaction.
void project_event(Connection& conn, const core::Event& event,
                   std::vector<std::string>* vector_removals = nullptr);

// For "memory.accepted", "memory.proposed", "memory.cited",
// "memory.rejected" and "memory.invalidated": a copy whose payload strings
// went through redact_secrets, when that replaced anything; nullopt when the
// event is to be stored as it is.
std::optional<core::Event> redact_memory_event(const core::Event& event);

// Every string value (at any depth; object keys excepted) through
// redact_secrets; the flag tells whether anything changed.
std::pair<nlohmann::json, bool> redact_json_strings(const nlohmann::json& value);

// The event time as stored: RFC 3339 UTC, a fraction only when the
// nanoseconds are not zero (trailing zeros removed), "Z".
std::string ts_text(const core::Event& event);

}  // namespace morvane::brain
