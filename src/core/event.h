// The event record: the unit of a brain's append-only event log. Built here,
// written only by the brain store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/util/time_text.h"

namespace morvane::core {

inline constexpr std::uint32_t EVENT_SCHEMA_VERSION = 1;

struct Event {
  EventId event_id;                 // fresh for every event
  RunId run_id = RunId::nil();      // the run it belongs to, or RunId::nil()
  util::SystemTime ts;              // UTC, full clock resolution
  std::string kind;                 // dotted lower case, e.g. "run.started"
  std::uint32_t schema_version = EVENT_SCHEMA_VERSION;
  nlohmann::json payload;

  // A record with a fresh event id, the current time and schema version 1;
  // `kind` is copied, `payload` taken over. Never fails; thread-safe.
  static Event make(RunId run_id, std::string_view kind, nlohmann::json payload);
};

}  // namespace morvane::core
