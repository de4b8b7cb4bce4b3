// A brain database in a private temporary directory with the real schema,
// writers for memories (with their full-text rows), indexed files and
// manifests, and deterministic fake models.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/memory.h"
#include "embed/blob.h"
#include "embed/embedder.h"
#include "support/temp_dir.h"

namespace morvane::retrieval::testing {

// The shared helpers (temporary folders, environment, error text) are found
// through this namespace too: `testing::TempDir` means the same thing here
// as in a file that sees only the shared namespace.
using namespace morvane::testing;

struct MemoryRow {
  std::string id{};
  std::string text{};
  std::string scope = "project";
  std::string kind = "fact";
  double confidence = 0.8;
  std::string created_at = "2100-01-01T00:00:00Z";  // future: freshness 1
  std::int64_t use_count = 0;
  double usefulness_score = 0.0;
  std::optional<std::string> last_useful_at{};
  std::optional<std::vector<float>> vector{};
  std::string model = "fake-model";
  bool invalidated = false;
  bool superseded = false;
  bool with_fts = true;
};

class FixtureBrain {
 public:
  explicit FixtureBrain(const std::string& name = "brain.db")
      : path_(dir_.path() / name), conn_(brain::Connection::open(path_, brain::OpenMode::ReadWriteCreate)) {
    brain::initialize(conn_);
  }

  brain::Connection& conn() { return conn_; }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::int64_t add_memory(const MemoryRow& m) { return add_memory_to(conn_, m); }

  static std::int64_t add_memory_to(brain::Connection& conn_, const MemoryRow& m) {
    auto s = conn_.prepare(
        "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence,"
        " provenance_snapshot_json, created_at, use_count, usefulness_score, last_useful_at, embedding,"
        " embedding_model, invalidated_at, superseded_by)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, '{}', ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    s.bind(1, m.id).bind(2, m.scope).bind(3, m.kind).bind(4, m.text);
    s.bind(5, core::normalize_memory_text(m.text));
    s.bind(6, m.confidence).bind(7, m.created_at).bind(8, m.use_count).bind(9, m.usefulness_score);
    s.bind(10, m.last_useful_at);
    if (m.vector) {
      auto blob = embed::encode_embedding(*m.vector);
      s.bind_blob(11, blob.data(), blob.size());
      s.bind(12, m.model);
    } else {
      s.bind_null(11);
      s.bind_null(12);
    }
    if (m.invalidated) s.bind(13, "2020-01-01T00:00:00Z");
    else s.bind_null(13);
    if (m.superseded) s.bind(14, "OTHER");
    else s.bind_null(14);
    s.run();
    const std::int64_t rowid = conn_.last_insert_rowid();
    if (m.with_fts) {
      auto f = conn_.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, ?3, ?4)");
      f.bind(1, m.id).bind(2, m.text).bind(3, m.kind).bind(4, m.scope);
      f.run();
    }
    return rowid;
  }

  void add_file(const std::string& root, const std::string& path, const std::string& snippet,
                const std::string& language = "rust") {
    auto s = conn_.prepare(
        "INSERT INTO repo_files_fts (repo_root, path, snippet, language_guess) VALUES (?1, ?2, ?3, ?4)");
    s.bind(1, root).bind(2, path).bind(3, snippet).bind(4, language);
    s.run();
  }

  void add_manifest(const std::string& root, const std::string& path, const std::string& kind,
                    const std::string& summary_json) {
    auto s = conn_.prepare(
        "INSERT INTO repo_manifests (repo_root, manifest_path, manifest_kind, parsed_summary_json, hash, mtime)"
        " VALUES (?1, ?2, ?3, ?4, 'h', '2024-01-01T00:00:00Z')");
    s.bind(1, root).bind(2, path).bind(3, kind).bind(4, summary_json);
    s.run();
    auto f = conn_.prepare(
        "INSERT INTO repo_manifests_fts (repo_root, manifest_path, manifest_kind, parsed_summary_json)"
        " VALUES (?1, ?2, ?3, ?4)");
    f.bind(1, root).bind(2, path).bind(3, kind).bind(4, summary_json);
    f.run();
  }

 private:
  morvane::testing::TempDir dir_;
  std::filesystem::path path_;
  brain::Connection conn_;
};

// An embedder answering from a table of texts, else a fixed vector; its
// failure modes are chosen by the test.
class TableEmbedder : public embed::Embedder {
 public:
  TableEmbedder(std::string model, std::size_t dim) : model_(std::move(model)), dim_(dim) {}
  void set(const std::string& text, std::vector<float> v) { table_[text] = std::move(v); }
  void fail(bool on) { fail_ = on; }
  void wrong_length(bool on) { wrong_length_ = on; }

  std::vector<float> embed(std::string_view text) const override {
    if (fail_) throw embed::EmbedderError::call_failed("table embedder: refused");
    std::vector<float> v(dim_, 0.0f);
    auto it = table_.find(std::string(text));
    if (it != table_.end()) v = it->second;
    else if (dim_ > 0) v[0] = 1.0f;
    if (wrong_length_) v.push_back(0.0f);
    return v;
  }
  std::string model_id() const override { return model_; }
  std::size_t dim() const override { return dim_; }

 private:
  std::string model_;
  std::size_t dim_;
  std::map<std::string, std::vector<float>> table_;
  bool fail_ = false;
  bool wrong_length_ = false;
};

// A unit vector at `angle` radians in the plane of the first two axes:
// cosines between such vectors are cos(angle difference).
inline std::vector<float> planar(float angle, std::size_t dim = 4) {
  std::vector<float> v(dim, 0.0f);
  v[0] = std::cos(angle);
  v[1] = std::sin(angle);
  return v;
}

// Runs `sql` on the brain at `db` as another program would: through a
// connection of SQLite's own, which this process's commit journal does not
// see.
inline void write_as_another_program(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  sqlite3_close(other);
}

// Descriptors of this process open on the brain file or its -wal/-shm
// companions, removed ones included.
inline int descriptors_on(const std::filesystem::path& db) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(db.string(), 0) == 0) ++n;
  }
  return n;
}

// A brain file at `db`, closed, with the schema and one memory "alpha beta".
inline void make_brain_file(const std::filesystem::path& db) {
  brain::Connection conn = brain::Connection::open(db, brain::OpenMode::ReadWriteCreate);
  brain::initialize(conn);
  FixtureBrain::add_memory_to(conn, {.id = "m1", .text = "alpha beta"});
}

}  // namespace morvane::retrieval::testing
