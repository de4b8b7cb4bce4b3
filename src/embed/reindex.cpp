/*
 * Re-embeds the live memories of one brain in chunks. reindex_one_conn selects the candidates and
 * collects them, and flush_reindex_chunk embeds each chunk, writes the accepted vectors and
 * updates the counters it is given by reference. The remaining limit is shared state: each write
 * lowers it, and both functions test it to know when to stop.
 */
#include "embed/reindex.h"

#include <algorithm>

#include "core/util/error.h"
#include "core/util/text.h"
#include "embed/ann.h"
#include "embed/blob.h"

namespace morvane::embed {
namespace {

// An absent value means no limit, which differs from a limit of zero.
bool limit_reached(const std::optional<std::size_t>& remaining) { return remaining && *remaining == 0; }

void write_vector(brain::Statement& write, const std::vector<float>& vec, const std::string& model,
                  const std::string& memory_id) {
  auto blob = encode_embedding(vec);
  // The statement is reused for the whole chunk, and SQLite refuses new bindings on a statement
  // that has run until it is reset.
  write.reset();
  write.bind_blob(1, blob.data(), blob.size());
  write.bind(2, model);
  write.bind(3, memory_id);
  write.run();
}

// Only written vectors use up the limit; failures do not. The test for zero keeps the unsigned
// count from wrapping around.
void count_update(std::size_t& updated, std::optional<std::size_t>& remaining) {
  ++updated;
  if (remaining && *remaining > 0) --*remaining;
}

}  // namespace

ReindexScope parse_reindex_scope(std::string_view text) {
  std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return ReindexScope::All;
  std::string lowered = util::ascii_lower(trimmed);
  if (lowered == "all") return ReindexScope::All;
  if (lowered == "repo" || lowered == "project") return ReindexScope::Repo;
  if (lowered == "user" || lowered == "global") return ReindexScope::User;
  throw morvane::Error("unknown reindex scope `" + lowered + "`");
}

bool flush_reindex_chunk(brain::Connection& conn, const Embedder& embedder,
                         std::vector<std::pair<std::string, std::string>>& chunk, std::size_t& updated,
                         std::size_t& failed, std::optional<std::size_t>& remaining) {
  if (chunk.empty()) return false;
  const std::string model = embedder.model_id();
  const std::size_t dim = embedder.dim();
  auto write = conn.prepare("UPDATE memories SET embedding = ?1, embedding_model = ?2 WHERE memory_id = ?3");

  std::vector<std::string> texts;
  texts.reserve(chunk.size());
  for (const auto& [id, text] : chunk) texts.push_back(text);

  // Stays empty only when the batch call threw, which selects the one-by-one path below; a batch
  // that returned too few vectors does not.
  std::optional<std::vector<std::vector<float>>> vectors;
  try {
    vectors = embedder.embed_batch(texts);
  } catch (const std::exception&) {
    // Dropped: the chunk is embedded again one text at a time below.
  }

  if (vectors) {
    std::size_t n = std::min(chunk.size(), vectors->size());
    for (std::size_t i = 0; i < n; ++i) {
      // Tested before each item, so true means that items were left over. With a limit of 2 and a
      // chunk of 2, both are written and the result is false; the caller's loop then sees the
      // zero.
      if (limit_reached(remaining)) {
        chunk.clear();
        return true;
      }
      if ((*vectors)[i].size() == dim && !first_non_finite((*vectors)[i])) {
        write_vector(write, (*vectors)[i], model, chunk[i].first);
        count_update(updated, remaining);
      } else {
        ++failed;
      }
    }
  } else {
    // Embedding singly confines a failure to its own text, where the batch call lost the whole
    // chunk.
    for (const auto& [id, text] : chunk) {
      if (limit_reached(remaining)) {
        chunk.clear();
        return true;
      }
      std::optional<std::vector<float>> vec;
      try {
        vec = embedder.embed(text);
      } catch (const std::exception&) {
      }
      if (vec && vec->size() == dim && !first_non_finite(*vec)) {
        write_vector(write, *vec, model, id);
        count_update(updated, remaining);
      } else {
        ++failed;
      }
    }
  }
  chunk.clear();
  return false;
}

BrainReindexReport reindex_one_conn(brain::Connection& conn, std::string_view brain_name, const Embedder& embedder,
                                    bool dry_run, bool force, std::optional<std::size_t>& remaining) {
  BrainReindexReport report;
  report.brain = brain_name;
  report.ran = true;
  {
    // Counted before the no-op check, so a run without a real embedder still reports the total.
    auto total = conn.prepare("SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL");
    total.step();
    report.total = static_cast<std::size_t>(std::max<std::int64_t>(0, total.int64(0)));
  }
  if (embedder.is_noop()) return report;

  const std::string model = embedder.model_id();
  // The IS NULL test is needed because in SQL a comparison with NULL is not true: without it,
  // memories that were never embedded would be skipped.
  auto candidates = force ? conn.prepare(
                                "SELECT memory_id, text FROM memories WHERE invalidated_at IS NULL"
                                " ORDER BY created_at ASC")
                          : conn.prepare(
                                "SELECT memory_id, text FROM memories WHERE invalidated_at IS NULL"
                                " AND (embedding_model IS NULL OR embedding_model != ?1) ORDER BY created_at ASC");
  if (!force) candidates.bind(1, model);

  if (dry_run) {
    while (!limit_reached(remaining) && candidates.step()) {
      (void)candidates.text(0);
      (void)candidates.text(1);
      ++report.candidates;
    }
    return report;
  }

  std::vector<std::pair<std::string, std::string>> chunk;
  bool stopped = false;
  while (!limit_reached(remaining) && candidates.step()) {
    chunk.emplace_back(candidates.text(0), candidates.text(1));
    ++report.candidates;
    // A chunk never exceeds what the limit still allows. With a limit of 300 the first chunk has
    // 256 texts; if all are written, the next has 44. If 4 of those fail, 4 remain and the
    // following chunk has 4.
    std::size_t chunk_size = remaining ? std::min(*remaining, REINDEX_CHUNK_SIZE) : REINDEX_CHUNK_SIZE;
    if (chunk.size() >= chunk_size) {
      if (flush_reindex_chunk(conn, embedder, chunk, report.updated, report.failed, remaining)) {
        stopped = true;
        break;
      }
    }
  }
  // Handles the last, partly filled chunk; an empty one returns at once.
  if (!stopped) flush_reindex_chunk(conn, embedder, chunk, report.updated, report.failed, remaining);
  if (report.updated > 0) invalidate_sidecar(conn);
  return report;
}

}  // namespace morvane::embed
