// A brain database in a private temporary directory, with the real schema,
// and helpers that write memory rows the way the brain store does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/memory.h"
#include "core/util/time_text.h"
#include "embed/blob.h"
#include "embed/embed_test_support.h"

namespace morvane::embed::testing {

// Gives a test a real brain database on disk and fills it with chosen memory rows. A test
// describes a row with designated initialisers, so a field it leaves out keeps its default;
// TestBrain turns that into one INSERT and hands back the rowid. The rest reads stored columns
// back, runs raw SQL or opens a second connection to the same file.
struct MemorySpec {
  std::string id;
  std::string text;
  std::string scope = "project";
  std::string kind = "fact";
  // Without a vector both embedding and embedding_model are written as NULL, and model is ignored.
  // The length is not checked, so a test can store a vector of the wrong dimension.
  std::optional<std::vector<float>> vector;
  std::string model = "bge-small-en-v1.5";
  bool invalidated = false;
  bool superseded = false;
  std::string created_at;  // "" = now
};

class TestBrain {
 public:
  explicit TestBrain(const std::string& file_name = "brain.db")
      : path_(dir_.path() / file_name),
        conn_(brain::Connection::open(path_, brain::OpenMode::ReadWriteCreate)) {
    brain::initialize(conn_);
  }

  brain::Connection& conn() { return conn_; }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The name is fixed and does not follow the file_name given to the constructor.
  std::filesystem::path index_file() const { return dir_.path() / "brain.usearch"; }
  std::filesystem::path manifest_file() const { return dir_.path() / "brain.usearch.json"; }

  // A second connection to the same file.
  brain::Connection open_again() {
    auto c = brain::Connection::open(path_, brain::OpenMode::ReadWrite);
    brain::initialize(c);
    return c;
  }

  // Inserts one memory row; returns its rowid.
  std::int64_t add(const MemorySpec& m) { return add_memory_row(conn_, m); }

  // Static and given its connection, so a row can also be written through one that is not conn_,
  // such as the result of open_again().
  static std::int64_t add_memory_row(brain::Connection& conn, const MemorySpec& m) {
    auto stmt = conn.prepare(
        "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence,"
        " provenance_snapshot_json, created_at, embedding, embedding_model, invalidated_at,"
        " invalidated_reason, superseded_by)"
        " VALUES (?1, ?2, ?3, ?4, ?5, 0.7, '{}', ?6, ?7, ?8, ?9, ?10, ?11)");
    stmt.bind(1, m.id);
    stmt.bind(2, m.scope);
    stmt.bind(3, m.kind);
    stmt.bind(4, m.text);
    // Derived from the text as the row is written, so code that compares normalised texts sees a
    // matching value.
    stmt.bind(5, core::normalize_memory_text(m.text));
    stmt.bind(6, m.created_at.empty() ? util::now_rfc3339() : m.created_at);
    if (m.vector) {
      auto blob = encode_embedding(*m.vector);
      stmt.bind_blob(7, blob.data(), blob.size());
      stmt.bind(8, m.model);
    } else {
      stmt.bind_null(7);
      stmt.bind_null(8);
    }
    if (m.invalidated) {
      stmt.bind(9, "2020-01-01T00:00:00Z");
      stmt.bind(10, "test");
    } else {
      stmt.bind_null(9);
      stmt.bind_null(10);
    }
    if (m.superseded) stmt.bind(11, "OTHER");
    else stmt.bind_null(11);
    stmt.run();
    // SQLite keeps this value per connection, so it must be read from the one that ran the INSERT.
    return conn.last_insert_rowid();
  }

  void exec(const std::string& sql) { conn_.exec(sql); }

  // The row's embedding (nullopt for NULL); the row must exist.
  std::optional<std::vector<unsigned char>> embedding_of(const std::string& id) {
    auto s = conn_.prepare("SELECT embedding FROM memories WHERE memory_id = ?1");
    s.bind(1, id);
    if (!s.step()) throw std::runtime_error("no memory " + id);
    // The raw bytes, not decoded, so a malformed blob can be inspected too.
    return s.optional_blob(0);
  }
  std::optional<std::string> model_of(const std::string& id) {
    auto s = conn_.prepare("SELECT embedding_model FROM memories WHERE memory_id = ?1");
    s.bind(1, id);
    if (!s.step()) throw std::runtime_error("no memory " + id);
    return s.optional_text(0);
  }

 private:
  // The order of these members matters: path_ is built from dir_ and conn_ opens path_.
  // Destruction runs in reverse, so the connection goes before the directory.
  TempDir dir_;
  std::filesystem::path path_;
  brain::Connection conn_;
};

}  // namespace morvane::embed::testing
