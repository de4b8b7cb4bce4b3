// The listed form of a memory, the lookup of one memory id across the project
// and per-user brains, and the short preview of a memory text for reports.
// Nothing here opens a database, writes or takes a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brain/sqlite.h"

namespace morvane::brain {

// One memory as listed. `scope` and `kind` are the stored texts, unparsed.
struct MemoryRow {
  std::string memory_id;
  std::string scope;
  std::string kind;
  std::string text;
  float confidence = 0.0f;
  std::uint32_t use_count = 0;
  float usefulness_score = 0.0f;

  friend bool operator==(const MemoryRow&, const MemoryRow&) = default;
};

// The select list every MemoryRow query uses, in this order.
inline constexpr const char* MEMORY_ROW_COLUMNS =
    "memory_id, scope, kind, text, confidence, use_count, usefulness_score";

// Maps the current row of a statement selecting MEMORY_ROW_COLUMNS. The four
// texts must be TEXT (valid UTF-8); confidence and usefulness_score REAL or
// INTEGER (narrowed to float); use_count an INTEGER in 0..4294967295. Any
// other value, NULL included, throws the SqliteError of the strict read.
MemoryRow map_memory_row(const Statement& row);

// A memory's text, scope and kind, as stored.
struct ResolvedMemory {
  std::string text;
  std::string scope;
  std::string kind;

  friend bool operator==(const ResolvedMemory&, const ResolvedMemory&) = default;
};

// Text of the placeholder returned for an id that no brain holds.
inline constexpr std::string_view UNKNOWN_MEMORY_TEXT = "<unknown \u2014 deleted or invalid memory_id>";

// Looks `memory_id` up in the project brain, then (when given) in the
// per-user brain; invalidated and superseded memories resolve like any
// other. An id found nowhere gives {UNKNOWN_MEMORY_TEXT, "", ""}. Every
// database error counts as "not found": never throws (beyond allocation).
ResolvedMemory resolve_memory(Connection& project, Connection* user, std::string_view memory_id);

// Maximum characters (Unicode scalar values) of a preview before the ellipsis.
inline constexpr std::size_t TEXT_PREVIEW_CHARS = 120;

// `text` trimmed of Unicode white space; when longer than 120 characters,
// its first 120 characters followed by "…" (U+2026). Pure; never fails.
std::string text_preview(std::string_view text);

}  // namespace morvane::brain
