// The per-user (organisation) brain: one brain database of the project
// schema in the per-user directory (MORVANE_USER_BRAIN_DIR, else
// $HOME/.morvane), holding the memories of scope global_user that apply to
// every project of that user. It has no project, no configuration and no
// writer lock: writes are direct statements (no events), serialised by
// SQLite's busy timeout.
//
// Every function runs on the caller's thread; the returned connections
// belong to the caller (closed when dropped).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/memory_rows.h"
#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/memory.h"

namespace morvane::brain {

// Most rows list_user_memories returns.
inline constexpr int USER_MEMORY_LIST_LIMIT = 100;

// Opens the per-user brain for writing: nullopt when
// core::user_brain_enabled_with(default_enabled) is false (MORVANE_USER_BRAIN)
// or there is no per-user directory. Otherwise creates the directory (0700,
// with missing parents), opens "brain.db" read-write (created when missing)
// and initialises/migrates its schema. Throws morvane::Error: the directory
// error, the open error or the schema error (the connection is closed).
std::optional<Connection> open_user_brain_for_config(bool default_enabled);

// open_user_brain_for_config(true).
std::optional<Connection> open_user_brain();

// Opens the per-user brain read-only, creating and migrating nothing:
// nullopt when the switch is off, there is no per-user directory, the file
// is missing (or its metadata cannot be read) or its schema still needs
// migration. Throws the open error or any other validation error (a file of
// a newer version, a damaged file). `use` sets the connection up for its
// life (schema.h).
std::optional<Connection> open_user_brain_readonly_for_config(bool default_enabled,
                                                              ConnectionUse use = ConnectionUse::Kept);

// Adds a global_user memory: redacts `text` (printing "morvane-brain (user):
// <summary>" on standard error when something was replaced), and in one
// IMMEDIATE transaction returns the id of an active memory of the same kind
// and normalised text when there is one, or inserts the memories row
// (confidence as given, use_count 0, usefulness_score 0.0, provenance
// {"run_id","source":"user_brain","text"}) and its memories_fts row. Then
// embeds the memory with the process-wide default embedder and records its
// conflicts (always; printing "morvane-brain (user): memory <id> conflicts
// with <n> existing memor{y|ies} ..." when some were found). Returns the
// memory id. Throws database errors and the embedding error of
// embed_and_persist (the memory then stays stored, without a vector).
std::string add_user_memory(Connection& conn, core::MemoryKind kind, std::string_view text, float confidence);

// The 100 newest active memories (neither invalidated nor superseded),
// newest first. Throws database and column-conversion errors.
std::vector<MemoryRow> list_user_memories(Connection& conn);

}  // namespace morvane::brain
