// Event rows written straight into a brain database, as another program of
// the family (or a damaged file) may hold them: any time text, any payload
// text, nothing projected.
#pragma once

#include <string>

#include "brain/sqlite.h"
#include "core/ids.h"

namespace morvane::testing {

// Stores one event row with a fresh event id and schema version 1.
inline void put_event(brain::Connection& conn, const std::string& run_id, const std::string& kind,
                      const std::string& ts, const std::string& payload_json) {
  brain::Statement s = conn.prepare(
      "INSERT INTO events (event_id, run_id, ts, kind, schema_version, payload_json) VALUES (?1, ?2, ?3, ?4, 1, ?5)");
  s.bind(1, core::EventId().to_string()).bind(2, run_id).bind(3, ts).bind(4, kind).bind(5, payload_json);
  s.run();
}

}  // namespace morvane::testing
