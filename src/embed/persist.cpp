/*
 * Turns one memory's text into a vector, checks it, writes it to the memory's row and then offers
 * it to the vector index cached for the connection's database. Errors up to the write reach the
 * caller; the index step is best effort, and its early exits still return the vector.
 */
#include "embed/persist.h"

#include <mutex>
#include <string>

#include "embed/ann.h"
#include "embed/blob.h"
#include "embed/diag.h"

namespace morvane::embed {

std::optional<std::vector<float>> embed_and_persist(brain::Connection& conn, std::string_view memory_id,
                                                    std::string_view text, const Embedder& embedder) {
  if (embedder.is_noop()) return std::nullopt;
  std::vector<float> vec;
  try {
    vec = embedder.embed(text);
  } catch (const EmbedderError& e) {
    if (e.kind() == EmbedderErrorKind::NotImplemented) return std::nullopt;
    throw morvane::Error("embed failed for memory " + std::string(memory_id) + ": " + std::string(error_text(e)));
  }
  const std::string model = embedder.model_id();
  // Both checks run before the UPDATE, so a vector of the wrong size or with a NaN reaches neither
  // the row nor the index.
  if (vec.size() != embedder.dim()) {
    throw morvane::Error("embedder " + model + " produced " + std::to_string(vec.size()) + " dims, expected " +
                         std::to_string(embedder.dim()));
  }
  if (auto at = first_non_finite(vec)) {
    throw morvane::Error("embedder " + model + " produced a non-finite value at component " + std::to_string(*at));
  }
  auto blob = encode_embedding(vec);
  auto update = conn.prepare("UPDATE memories SET embedding = ?1, embedding_model = ?2 WHERE memory_id = ?3");
  update.bind_blob(1, blob.data(), blob.size());
  update.bind(2, model);
  update.bind(3, memory_id);
  update.run();

  AnnHandle handle = cached_handle(conn);
  if (!handle) return vec;
  std::int64_t rowid = 0;
  try {
    auto stmt = conn.prepare("SELECT rowid FROM memories WHERE memory_id = ?1");
    stmt.bind(1, memory_id);
    // No row has this id, so the UPDATE matched nothing and there is no rowid to use as the index
    // key.
    if (!stmt.step()) return vec;
    rowid = stmt.int64(0);
  } catch (const std::exception&) {
    return vec;
  }
  // The model check and the add share one hold of the lock, so another writer taking it cannot
  // come between them.
  std::unique_lock write(handle->lock);
  // An index built for another model must not take this vector: its keys
  // would mix vectors of two models.
  if (handle->index.model_id() != model) return vec;
  try {
    handle->index.add(rowid, vec);
  } catch (const std::exception& e) {
    print_brain_line("morvane-brain: ann add failed for memory " + std::string(memory_id) + ": " + std::string(error_text(e)) +
                     " (index will reconcile on next open)");
  }
  return vec;
}

}  // namespace morvane::embed
