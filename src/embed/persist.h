// Embedding a newly written memory and storing its vector.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "brain/sqlite.h"
#include "embed/embedder.h"

namespace morvane::embed {

// Embeds `text` with `embedder` and stores the blob and the embedder's model
// id in the memory's row ("UPDATE memories SET embedding = ?1,
// embedding_model = ?2 WHERE memory_id = ?3"). Returns the vector, or
// nullopt when the embedder is the no-op embedder or reports NotImplemented
// (nothing written). A memory id without a row writes nothing but still
// returns the vector.
//
// Throws morvane::Error:
//   "embed failed for memory <id>: <embedder error>"
//   "embedder <model> produced <n> dims, expected <dim>"
// and SqliteError from the UPDATE; on every failure the row is unchanged.
//
// When this process holds a loaded vector index for the database (built for
// the same model), the vector is also added to it under the row's rowid; a
// failure there only prints "morvane-brain: ann add failed for memory <id>:
// <error> (index will reconcile on next open)". Call it outside any open
// transaction, or accept that the index sees the vector before the commit.
// Runs on the caller's thread with the caller's connection.
std::optional<std::vector<float>> embed_and_persist(brain::Connection& conn,
                                                    std::string_view memory_id,
                                                    std::string_view text,
                                                    const Embedder& embedder);

}  // namespace morvane::embed
