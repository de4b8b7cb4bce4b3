/*
 * Reads stored memories by column position and turns ids and texts into something a report can
 * print. Both id lookups go through one helper that answers empty on failure, so control falls
 * from the project brain to the user brain to the placeholder.
 */
#include "brain/memory_rows.h"

#include <optional>

#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::brain {
namespace {

std::optional<ResolvedMemory> lookup(Connection& conn, std::string_view memory_id) {
  try {
    Statement s = conn.prepare("SELECT text, scope, kind FROM memories WHERE memory_id = ?1");
    s.bind(1, memory_id);
    if (!s.step()) return std::nullopt;
    return ResolvedMemory{s.text(0), s.text(1), s.text(2)};
  } catch (const std::exception&) {
    // A missing table, a damaged file or a column of the wrong type: the
    // caller only wants a label, so fall back to the next brain.
    return std::nullopt;
  }
}

}  // namespace

MemoryRow map_memory_row(const Statement& row) {
  MemoryRow m;
  // These indexes follow MEMORY_ROW_COLUMNS. Scope and kind are both text, so reordering that list
  // alone would swap them without an error.
  m.memory_id = row.text(0);
  m.scope = row.text(1);
  m.kind = row.text(2);
  m.text = row.text(3);
  m.confidence = static_cast<float>(row.real(4));
  m.use_count = row.uint32(5);
  m.usefulness_score = static_cast<float>(row.real(6));
  return m;
}

ResolvedMemory resolve_memory(Connection& project, Connection* user, std::string_view memory_id) {
  if (auto found = lookup(project, memory_id)) return std::move(*found);
  if (user != nullptr) {
    if (auto found = lookup(*user, memory_id)) return std::move(*found);
  }
  return ResolvedMemory{std::string(UNKNOWN_MEMORY_TEXT), "", ""};
}

std::string text_preview(std::string_view text) {
  std::string_view trimmed = util::trim(text);
  // Counts scalars after trimming, not bytes: 120 two-byte letters (240 bytes) come back whole,
  // while 121 become 120 plus the ellipsis.
  if (util::count_scalars(trimmed) <= TEXT_PREVIEW_CHARS) return std::string(trimmed);
  std::string out(util::take_scalars(trimmed, TEXT_PREVIEW_CHARS));
  out += "\u2026";
  return out;
}

}  // namespace morvane::brain
