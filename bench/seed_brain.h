// What the benchmarks seed their brains with: a private folder to hold one,
// and memory rows written with their full-text rows as accepts leave them.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brain/sqlite.h"

namespace morvane::bench {

// A new private folder "morvane-bench-<tag>-XXXXXX" under the temporary
// directory. Aborts when none can be made: a benchmark without its brain
// measures nothing.
inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("morvane-bench-" + tag + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

struct SeedMemory {
  std::string id{};
  std::string text{};
  std::string normalized{};  // normalized_text, as the caller's brain wants it
  std::string scope = "project";
  std::string kind = "fact";
  double confidence = 1.0;
  std::string created_at = "2026-01-01T00:00:00Z";
  std::int64_t use_count = 0;
  double usefulness_score = 0.0;
  std::vector<unsigned char> embedding{};  // none when empty
  std::string embedding_model{};         // stored only with an embedding
};

// Writes memories and their full-text rows through statements prepared
// once. The caller holds the transaction; `conn` must outlive the seeder.
class MemorySeeder {
 public:
  explicit MemorySeeder(brain::Connection& conn)
      : memory_(conn.prepare(
            "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
            "provenance_snapshot_json, created_at, use_count, usefulness_score, embedding, embedding_model) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '{}', ?7, ?8, ?9, ?10, ?11)")),
        fts_(conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, ?3, ?4)")) {}

  void add(const SeedMemory& m) {
    memory_.reset();
    memory_.bind(1, m.id).bind(2, m.scope).bind(3, m.kind).bind(4, m.text).bind(5, m.normalized);
    memory_.bind(6, m.confidence).bind(7, m.created_at).bind(8, m.use_count).bind(9, m.usefulness_score);
    if (m.embedding.empty()) {
      memory_.bind_null(10).bind_null(11);
    } else {
      memory_.bind_blob(10, m.embedding.data(), m.embedding.size()).bind(11, m.embedding_model);
    }
    memory_.run();
    fts_.reset();
    fts_.bind(1, m.id).bind(2, m.text).bind(3, m.kind).bind(4, m.scope);
    fts_.run();
  }

 private:
  brain::Statement memory_;
  brain::Statement fts_;
};

}  // namespace morvane::bench
