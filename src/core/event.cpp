/*
 * Fills in a new event record, stamping the clock time and moving the payload in.
 */
#include "core/event.h"

#include <chrono>
#include <utility>

namespace morvane::core {

Event Event::make(RunId run_id, std::string_view kind, nlohmann::json payload) {
  // Default construction already draws the fresh event id.
  Event e;
  e.run_id = run_id;
  e.ts = std::chrono::system_clock::now();
  e.kind = std::string(kind);
  e.schema_version = EVENT_SCHEMA_VERSION;
  e.payload = std::move(payload);
  return e;
}

}  // namespace morvane::core
