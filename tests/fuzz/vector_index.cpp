// Damaged vector-index files: whatever the index file and its manifest hold,
// opening the index of a brain loads it or rebuilds it from the database,
// and searches and adds on the result never read or write out of bounds.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "embed/ann.h"
#include "embed/blob.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"

namespace brain = morvane::brain;
namespace embed = morvane::embed;

namespace {

constexpr std::size_t DIM = 8;
constexpr int ROWS = 40;
constexpr const char* MODEL = "fuzz-model";

std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(DIM);
  float norm = 0.0f;
  for (auto& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

struct Fixture {
  std::filesystem::path db;
  std::filesystem::path index_file;
  std::filesystem::path manifest_file;
  std::optional<brain::Connection> conn;
  std::vector<std::vector<float>> queries;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void add_rows(brain::Connection& conn) {
  std::mt19937 rng(7);
  for (int i = 1; i <= ROWS; ++i) {
    auto stmt = conn.prepare(
        "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence,"
        " provenance_snapshot_json, created_at, embedding, embedding_model)"
        " VALUES (?1, 'project', 'fact', ?2, ?2, 0.7, '{}', '2026-01-01T00:00:00Z', ?3, ?4)");
    auto blob = embed::encode_embedding(unit_vector(rng));
    stmt.bind(1, "M" + std::to_string(i));
    stmt.bind(2, "memory " + std::to_string(i));
    stmt.bind_blob(3, blob.data(), blob.size());
    stmt.bind(4, MODEL);
    stmt.run();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto& f = fixture();
  const auto dir = morvane::fuzz::scratch_dir() / "ann";
  std::filesystem::create_directories(dir);
  f.db = dir / "brain.db";
  f.conn.emplace(brain::Connection::open(f.db, brain::OpenMode::ReadWriteCreate));
  brain::initialize(*f.conn);
  add_rows(*f.conn);
  // A sound pair of files, written the way the server writes them.
  auto built = embed::AnnIndex::open_or_build(*f.conn, DIM, MODEL);
  built.save();
  f.index_file = *built.sidecar();
  f.manifest_file = embed::AnnIndex::manifest_path(f.index_file);
  std::mt19937 rng(11);
  for (int i = 0; i < 4; ++i) f.queries.push_back(unit_vector(rng));
  // MORVANE_FUZZ_SEED_OUT=<file> writes that pair as a seed input and stops.
  if (const char* out = std::getenv("MORVANE_FUZZ_SEED_OUT")) {
    std::string seed = morvane::util::read_file(f.manifest_file);
    seed += morvane::fuzz::FIELD_SEPARATOR;
    seed += morvane::util::read_file(f.index_file);
    morvane::fuzz::write_file(out, seed);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = fixture();
  // Field 0: the manifest; field 1: the index file.
  auto fields = morvane::fuzz::split_fields(data, size, 2);
  morvane::fuzz::write_file(f.manifest_file, fields[0]);
  morvane::fuzz::write_file(f.index_file, fields[1]);
  try {
    auto index = embed::AnnIndex::open_or_build(*f.conn, DIM, MODEL);
    for (const auto& q : f.queries) (void)index.search(q, 10);
    index.add(ROWS + 1, f.queries[0]);
    for (const auto& q : f.queries) (void)index.search(q, 10);
    index.remove(1);
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
  }
  return 0;
}
