// The approximate-nearest-neighbour index beside each brain database
// (USearch HNSW, cosine metric). The database stays the only truth: an index
// holds the vectors of the active memories embedded with one model, keyed by
// the memory row's rowid, and can always be rebuilt from `memories`.
//
// Files beside `brain.db`: `brain.usearch` (the engine's own format) and its
// manifest `brain.usearch.json`, one compact JSON object:
//   {"schema_version":2,"dim":384,"model_id":"bge-small-en-v1.5",
//    "max_rowid_indexed":57,"count":55,"quant":"f16"}
// A manifest or index file that is missing, unreadable or does not match what
// the caller asks for makes the index be rebuilt from the database; it is
// never an error.
//
// Process-wide registry: one shared handle per index file path, made by the
// first handle_for_query (or warm) and kept until the process exits or
// invalidate_sidecar drops it. Locks, when nested, are taken in the order
// build mutex -> registry mutex -> an index's reader-writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/sqlite.h"

namespace morvane::embed {

inline constexpr const char* ANN_QUANTIZATION_ENV = "MORVANE_ANN_QUANTIZATION";
inline constexpr std::uint32_t ANN_SCHEMA_VERSION = 2;
inline constexpr std::size_t ANN_CONNECTIVITY = 16;
inline constexpr std::size_t ANN_EXPANSION_ADD = 128;
inline constexpr std::size_t ANN_EXPANSION_SEARCH = 64;
inline constexpr std::size_t ANN_BATCH_SIZE = 16384;
inline constexpr std::size_t ANN_MAX_WORKERS = 16;
inline constexpr std::size_t ANN_UNKNOWN_PARALLELISM_WORKERS = 4;

enum class ScalarKind { F32, F16, I8 };

// The scalar kind configured by MORVANE_ANN_QUANTIZATION, compared exactly:
// "f32", "f16", "i8"; unset or not valid UTF-8 gives F16; any other value
// gives F16 after printing "morvane-brain: unknown MORVANE_ANN_QUANTIZATION
// '<value>', using f16" (at every reading).
ScalarKind ann_scalar_kind();
// "f32", "f16" or "i8".
std::string_view scalar_kind_text(ScalarKind kind);

struct AnnHit {
  std::int64_t rowid;
  float distance;  // the engine's cosine distance; smaller is nearer
};

struct AnnEngine;  // the USearch index and its thread contexts (ann_engine.h)

// One index. Not synchronised by itself: callers hold the handle's lock
// (reader lock for search/is_stale/save, writer lock for add/remove/
// reconcile). Concurrent searches under the reader lock are safe. Move-only.
class AnnIndex {
 public:
  // An empty index with the fixed options and the configured scalar kind.
  // Throws morvane::Error "usearch new: <engine error>".
  static AnnIndex create(std::size_t dim, std::string model_id);

  // A fresh index of the indexable rows of `memories` (active, not
  // superseded, embedded with `model_id`), without a sidecar. Rows whose blob
  // is not dim*4 bytes or holds a NaN or an infinity are skipped but raise
  // the high-water mark. Throws
  // database errors and the engine's "usearch ..." errors.
  static AnnIndex build_from_conn(brain::Connection& conn, std::size_t dim, std::string_view model_id);

  // Loads the index files when the manifest matches (then catches up), else
  // builds from the database. Throws only "usearch new: ..." and database
  // errors of a build.
  static AnnIndex open_or_build(brain::Connection& conn, std::size_t dim, std::string_view model_id);

  // The index file of the connection's database ("brain.db" ->
  // "brain.usearch", canonical when possible); nullopt for an in-memory or
  // nameless database.
  static std::optional<std::filesystem::path> sidecar_for(const brain::Connection& conn);
  // The manifest of an index file: its path with ".json" appended.
  static std::filesystem::path manifest_path(const std::filesystem::path& index_file);

  AnnIndex(AnnIndex&& other) noexcept;
  AnnIndex& operator=(AnnIndex&& other) noexcept;
  AnnIndex(const AnnIndex&) = delete;
  AnnIndex& operator=(const AnnIndex&) = delete;
  ~AnnIndex();

  // True when MAX(rowid) of `memories` (all rows) exceeds the high-water mark.
  bool is_stale(brain::Connection& conn) const;
  // Adds the indexable rows above the high-water mark, raises the mark, then
  // removes every invalidated or superseded row at or below it. Throws
  // database errors and "usearch ..." errors (the mark then stays).
  void reconcile(brain::Connection& conn);

  // Upsert of one vector. Throws "ann add: dim <n> != index dim <dim>",
  // "ann add: vector holds a non-finite value" (the index is unchanged) and
  // the engine's "usearch ..." errors.
  void add(std::int64_t rowid, std::span<const float> vector);
  // Removes a key; an absent key is no error. Throws "usearch remove: ...".
  void remove(std::int64_t rowid);
  bool contains(std::int64_t rowid) const;
  // At most k nearest, nearest first. k = 0 or an empty index gives an empty
  // list. A query of the wrong length throws "usearch search: Vector length
  // must match index dimensionality".
  std::vector<AnnHit> search(std::span<const float> query, std::size_t k) const;

  // Writes the index file, then the manifest, each through a temporary file
  // ("<name>.tmp-<pid>-<n>", locked while written) and rename; nothing
  // without a sidecar. First removes the temporaries of earlier saves whose
  // writer is gone (a process killed mid-save). Concurrent saves of one
  // index are serialised. Throws "usearch save: ...", "manifest serialize:
  // ...", "manifest write: ...".
  void save() const;

  std::size_t size() const;
  std::size_t capacity() const;
  std::size_t dim() const { return dim_; }
  const std::string& model_id() const { return model_id_; }
  std::int64_t max_rowid_indexed() const { return max_rowid_indexed_; }
  const std::optional<std::filesystem::path>& sidecar() const { return sidecar_; }

  // The engine, for benchmarks and tests that compare with direct calls.
  AnnEngine& engine() { return *engine_; }

 private:
  friend struct AnnIndexAccess;
  AnnIndex(std::unique_ptr<AnnEngine> engine, std::size_t dim, std::string model_id);

  std::unique_ptr<AnnEngine> engine_;
  std::size_t dim_ = 0;
  std::string model_id_;
  std::optional<std::filesystem::path> sidecar_;
  std::int64_t max_rowid_indexed_ = 0;
};

// An index with its reader-writer lock, shared by every user of one brain.
struct AnnSlot {
  explicit AnnSlot(AnnIndex idx) : index(std::move(idx)) {}
  mutable std::shared_mutex lock;
  AnnIndex index;
};
using AnnHandle = std::shared_ptr<AnnSlot>;

// The number of bulk-add workers: the processors the calling thread may run
// on (its affinity mask), 4 when unknown, at most ANN_MAX_WORKERS.
std::size_t ann_bulk_workers();

// Adds (rowid, vector) entries into reserved capacity with ann_bulk_workers()
// worker threads (fewer for fewer entries); the first failure is thrown as
// "usearch add: <error>" after all workers ended. Neither checks dimensions,
// replaces keys nor moves the mark.
void parallel_add(AnnIndex& index, const std::vector<std::pair<std::int64_t, std::vector<float>>>& entries);

// The database's index, registered, opened (loaded or built) and caught up.
// A database without an index file gets a fresh unregistered index on every
// call. A registered index is returned whatever dim/model the caller names.
// A newly registered index is saved once by a background thread. Throws
// database errors and "usearch ..." errors; a failed open registers nothing.
AnnHandle handle_for_query(brain::Connection& conn, std::size_t dim, std::string_view model_id);

// handle_for_query, dropping the handle (the server's start-up warm-up).
void warm(brain::Connection& conn, std::size_t dim, std::string_view model_id);

// The registered handle of the database's index, or nullptr; never opens.
AnnHandle cached_handle(const brain::Connection& conn);

// Removes a memory's vector from the database's loaded index (nothing when
// none is loaded). Reads "SELECT rowid FROM memories WHERE memory_id = ?1" on
// `conn`. Call it after the transaction that invalidated or superseded the
// memory committed, so a rollback leaves the index untouched. Ignores every
// failure (the next catch-up or rebuild repairs the index).
void on_invalidate(brain::Connection& conn, std::string_view memory_id);

// Drops the database's index from the registry and deletes its two files;
// the next handle_for_query rebuilds it. Ignores every failure.
void invalidate_sidecar(brain::Connection& conn);

// Saves every registered index; a failure prints
// "morvane-brain: ann save_all failed: <error>" and goes on.
void save_all();

// Saves `handle` on a detached thread under its reader lock; a failure prints
// "morvane-brain: ann background save failed: <error>".
void spawn_save(AnnHandle handle);

}  // namespace morvane::embed
