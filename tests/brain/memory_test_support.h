// A project brain and a per-user brain in private temporary directories, an
// embedder whose vectors the test chooses, and helpers that read what the
// memory operations stored. HOME and every per-user variable point into the
// temporary directory, never at the real home.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brain/project.h"
#include "brain/sqlite.h"
#include "embed/catalogue.h"
#include "embed/embedder.h"
#include "embed/engine_factory.h"
#include "embed/providers.h"
#include "core/util/fs.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"
#include "support/unit_vectors.h"

namespace morvane::brain::testing {

// The shared helpers (temporary folders, environment, error text) are found
// through this namespace too: `testing::TempDir` means the same thing here
// as in a file that sees only the shared namespace.
using namespace morvane::testing;

inline constexpr std::size_t FAKE_DIM = 384;  // the default model's dimension

// The vectors of the fake embedder: chosen per text by the test, else a
// pseudo-random unit vector seeded by the text (two unrelated texts have a
// cosine near 0 in 384 dimensions).
class VectorTable {
 public:
  static VectorTable& instance() {
    static VectorTable* table = new VectorTable;
    return *table;
  }
  void set(const std::string& text, std::vector<float> v) {
    std::lock_guard lock(mu_);
    v.resize(FAKE_DIM, 0.0f);
    table_[text] = std::move(v);
  }
  void clear() {
    std::lock_guard lock(mu_);
    table_.clear();
    on_embed_ = nullptr;
  }
  // Runs (outside the table's lock) whenever a text is embedded: lets a test
  // act as another writer in the middle of an operation.
  void on_embed(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mu_);
    on_embed_ = std::move(hook);
  }
  std::vector<float> vector_for(std::string_view text) const {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_embed_;
    }
    if (hook) hook(text);
    {
      std::lock_guard lock(mu_);
      auto it = table_.find(std::string(text));
      if (it != table_.end()) return it->second;
    }
    return morvane::testing::text_unit_vector(text, FAKE_DIM);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<float>> table_;
  std::function<void(std::string_view)> on_embed_;
};

class TableEmbedder final : public embed::Embedder {
 public:
  explicit TableEmbedder(std::string model) : model_(std::move(model)) {}
  std::vector<float> embed(std::string_view text) const override { return VectorTable::instance().vector_for(text); }
  std::string model_id() const override { return model_; }
  std::size_t dim() const override { return FAKE_DIM; }

 private:
  std::string model_;
};

// Makes the process-wide default embedder the table embedder. The default is
// made once per process, so this must run before anything embeds (each test
// case runs in its own process under ctest).
inline void install_table_embedder() {
  unsetenv("MORVANE_BRAIN_EMBEDDER");
  embed::EngineFactory factory;
  factory.open_embedder = [](const embed::EmbeddingModelInfo& model) -> std::shared_ptr<embed::Embedder> {
    return std::make_shared<TableEmbedder>(std::string(model.id));
  };
  embed::set_engine_factory(factory);
  (void)embed::open_default_embedder();
}

// A unit vector along axis 0, and one at exactly `cosine` (as float
// arithmetic computes it) from it.
inline std::vector<float> axis_vector() { return {1.0f}; }
inline std::vector<float> vector_at_cosine(float cosine) { return {cosine, std::sqrt(1.0f - cosine * cosine)}; }

inline std::int64_t count(Connection& conn, const std::string& sql) {
  Statement s = conn.prepare(sql);
  EXPECT_TRUE(s.step());
  return s.int64(0);
}

inline std::string text_of(Connection& conn, const std::string& sql) {
  Statement s = conn.prepare(sql);
  if (!s.step()) return "<no row>";
  if (s.is_null(0)) return "<null>";
  // Any type, as SQLite prints it (REAL 0.5 -> "0.5", INTEGER 1 -> "1").
  const unsigned char* t = sqlite3_column_text(s.raw(), 0);
  return std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s.raw(), 0)));
}

using morvane::testing::capture_stderr;

// One directory tree per test: <tmp>/project (an initialised project),
// <tmp>/user (the per-user directory, not created), <tmp>/home (HOME).
class MemoryBrainTest : public ::testing::Test {
 protected:
  MemoryBrainTest()
      : home_env_("HOME", (dir_.path() / "home").c_str()),
        user_dir_env_("MORVANE_USER_BRAIN_DIR", (dir_.path() / "user").c_str()),
        switch_env_("MORVANE_USER_BRAIN", nullptr),
        conflicts_env_("MORVANE_DETECT_CONFLICTS", nullptr),
        embedder_env_("MORVANE_BRAIN_EMBEDDER", nullptr) {}

  void SetUp() override {
    install_table_embedder();
    VectorTable::instance().clear();
    root_ = dir_.path() / "project";
    std::filesystem::create_directories(root_);
    init_project_at_root(root_, false);
  }

  std::filesystem::path user_dir() const { return dir_.path() / "user"; }
  std::filesystem::path user_db() const { return user_dir() / "brain.db"; }

  Connection project_db() { return Connection::open(root_ / ".morvane" / "brain.db", OpenMode::ReadWrite); }
  Connection user_brain_db() { return Connection::open(user_db(), OpenMode::ReadWrite); }

  // Rewrites a key of project.toml's [morvane] table.
  void set_use_user_brain(bool on) {
    auto path = root_ / ".morvane" / "project.toml";
    std::string text = util::read_file(path);
    auto pos = text.find("use_user_brain = ");
    ASSERT_NE(pos, std::string::npos);
    auto end = text.find('\n', pos);
    text.replace(pos, end - pos, std::string("use_user_brain = ") + (on ? "true" : "false"));
    util::write_file_atomic(path, text);
  }

  morvane::testing::TempDir dir_;
  morvane::testing::ScopedEnv home_env_;
  morvane::testing::ScopedEnv user_dir_env_;
  morvane::testing::ScopedEnv switch_env_;
  morvane::testing::ScopedEnv conflicts_env_;
  morvane::testing::ScopedEnv embedder_env_;
  std::filesystem::path root_;
};

// Writes one memory row (and its full-text row) directly.
struct RowSpec {
  std::string id;
  std::string text;
  std::string scope = "project";
  std::string kind = "fact";
  std::string created_at = "2026-01-01T00:00:00Z";
  std::int64_t use_count = 0;
  double usefulness = 0.0;
  bool invalidated = false;
};

inline void insert_row(Connection& conn, const RowSpec& r) {
  Statement s = conn.prepare(
      "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json, "
      "created_at, use_count, usefulness_score, invalidated_at) VALUES (?1, ?2, ?3, ?4, lower(?4), 0.5, '{}', ?5, "
      "?6, ?7, ?8)");
  s.bind(1, r.id).bind(2, r.scope).bind(3, r.kind).bind(4, r.text).bind(5, r.created_at);
  s.bind(6, r.use_count).bind(7, r.usefulness);
  if (r.invalidated) s.bind(8, "2026-01-02T00:00:00Z");
  else s.bind_null(8);
  s.run();
  Statement f = conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, ?3, ?4)");
  f.bind(1, r.id).bind(2, r.text).bind(3, r.kind).bind(4, r.scope);
  f.run();
}

}  // namespace morvane::brain::testing

namespace morvane::brain::testing {

// Writes one open conflict row directly.
inline void insert_conflict(Connection& conn, const std::string& conflict_id, const std::string& new_id,
                            const std::string& existing_id, const std::string& detected_at = "2026-01-03T00:00:00Z") {
  Statement s = conn.prepare(
      "INSERT INTO memory_conflicts (conflict_id, new_memory_id, existing_memory_id, scope, kind, similarity, "
      "detected_at) VALUES (?1, ?2, ?3, 'project', 'fact', 0.875, ?4)");
  s.bind(1, conflict_id).bind(2, new_id).bind(3, existing_id).bind(4, detected_at);
  s.run();
}

}  // namespace morvane::brain::testing
