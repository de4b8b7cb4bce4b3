#include "embed/ann.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/util/error.h"
#include "core/util/fd.h"
#include "core/util/fs.h"
#include "core/util/locked_file.h"
#include "core/util/json.h"
#include "core/util/utf8.h"
#include "embed/ann_engine.h"
#include "embed/ann_file_check.h"
#include "embed/ann_metric.h"
#include "embed/blob.h"
#include "embed/diag.h"
#include "embed/env.h"

namespace morvane::embed {

namespace us = unum::usearch;

// ---------------------------------------------------------------------------
// Engine plumbing

std::size_t ann_bulk_workers() {
  // The processors this thread may run on, not all the machine has: under a
  // CPU set (a container, taskset) more workers than that only contend for
  // the index's spin locks.
  std::size_t available = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) available = static_cast<std::size_t>(CPU_COUNT(&set));
  if (available == 0) available = std::thread::hardware_concurrency();
  if (available == 0) available = ANN_UNKNOWN_PARALLELISM_WORKERS;
  return std::min(available, ANN_MAX_WORKERS);
}

std::size_t ann_thread_contexts() {
  std::size_t hw = std::thread::hardware_concurrency();
  return std::max<std::size_t>(ANN_MAX_WORKERS, hw);
}

std::string take_usearch_error(us::error_t& error) {
  const char* m = error.release();
  return m ? std::string(m) : std::string();
}

AnnContextToken::AnnContextToken(AnnEngine& engine) : engine_(engine) {
  std::unique_lock lock(engine_.gate_mu);
  engine_.gate_cv.wait(lock, [&] { return engine_.free_contexts > 0; });
  --engine_.free_contexts;
}

AnnContextToken::~AnnContextToken() {
  {
    std::lock_guard lock(engine_.gate_mu);
    ++engine_.free_contexts;
  }
  engine_.gate_cv.notify_one();
}

namespace {

us::scalar_kind_t engine_scalar_kind(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::F32: return us::scalar_kind_t::f32_k;
    case ScalarKind::I8: return us::scalar_kind_t::i8_k;
    case ScalarKind::F16: break;
  }
  return us::scalar_kind_t::f16_k;
}

std::unique_ptr<AnnEngine> make_engine(std::size_t dim, ScalarKind kind) {
  us::metric_punned_t metric = ann_metric(dim, engine_scalar_kind(kind));
  us::index_dense_config_t config(ANN_CONNECTIVITY, ANN_EXPANSION_ADD, ANN_EXPANSION_SEARCH);
  config.multi = false;
  std::size_t contexts = ann_thread_contexts();
  auto made = us::index_dense_t::make(metric, config, us::default_free_value<us::default_key_t>(),
                                      us::index_limits_t(0, contexts));
  if (made.error) throw morvane::Error("usearch new: " + take_usearch_error(made.error));
  auto engine = std::make_unique<AnnEngine>();
  engine->index = std::move(made.index);
  engine->contexts = contexts;
  engine->free_contexts = contexts;
  return engine;
}

// Grows the capacity to at least `members`, keeping the thread contexts.
// Must not run concurrently with any add or search of the index.
bool engine_reserve(AnnEngine& engine, std::size_t members) {
  return engine.index.try_reserve(us::index_limits_t(members, engine.contexts));
}

us::default_key_t key_of(std::int64_t rowid) { return static_cast<us::default_key_t>(rowid); }

// Adds one vector; "" on success, else the engine's message.
std::string engine_add(AnnEngine& engine, std::int64_t rowid, const float* vector) {
  AnnContextToken token(engine);
  auto result = engine.index.add(key_of(rowid), vector);
  return take_usearch_error(result.error);
}

// One mutex per index file path, made on first use. Tables of these live
// until exit and are never destroyed, so a detached saver may still use
// one while the process ends.
class PathMutexes {
 public:
  std::shared_ptr<std::mutex> get(const std::string& path) {
    std::lock_guard lock(mu_);
    auto& slot = table_[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> table_;
};

// Per-path mutexes that serialise every write of one index file and its
// manifest (background saves, save_all and the deletion by
// invalidate_sidecar). A leaf lock: nothing else is taken while it is held.
std::shared_ptr<std::mutex> save_lock_for(const std::string& path) {
  static auto* locks = new PathMutexes;
  return locks->get(path);
}

// Temporaries of a save are "<file name>.tmp-<pid>-<n>" beside the file,
// locked by their writer (core/util/locked_file.h), so a later save can tell
// those of a killed writer from those of a live one.
constexpr const char* TEMP_INFIX = ".tmp-";
// How manifests were written before: ".<file name>.tmp.<pid>.<n>.<hex>".
constexpr const char* OLD_MANIFEST_TEMP_INFIX = ".tmp.";
constexpr mode_t INDEX_FILE_MODE = 0644;

// Removes the temporaries of earlier saves of `file` whose writer is gone
// (killed mid-save): each is as large as the index.
void reclaim_save_leftovers(const std::filesystem::path& file, const std::filesystem::path& manifest) {
  const std::string index_prefix = file.filename().string() + TEMP_INFIX;
  const std::string manifest_prefix = manifest.filename().string() + TEMP_INFIX;
  const std::string old_manifest_prefix = "." + manifest.filename().string() + OLD_MANIFEST_TEMP_INFIX;
  util::reclaim_stale_files(file.parent_path(), [&](std::string_view name) {
    return name.starts_with(index_prefix) || name.starts_with(manifest_prefix) || name.starts_with(old_manifest_prefix);
  });
}

// Writes all of `data` at the start of `fd`, then syncs it; an errno value
// or 0.
int write_and_sync(int fd, std::string_view data) {
  if (const int err = util::write_all(fd, data); err != 0) return err;
  return ::fsync(fd) == 0 ? 0 : errno;
}

void sync_dir(const std::filesystem::path& dir) {
  util::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) (void)::fsync(fd.get());
}

// --- Manifest --------------------------------------------------------------

struct Manifest {
  std::uint64_t schema_version = 0;
  std::uint64_t dim = 0;
  std::string model_id;
  std::int64_t max_rowid_indexed = 0;
  std::uint64_t count = 0;
  std::string quant;
};

std::optional<std::uint64_t> json_unsigned(const util::Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<std::int64_t> json_signed(const util::Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  auto doc = util::parse_json(text, /*reject_duplicate_keys=*/true);
  if (!doc) return std::nullopt;
  const util::Json* fields[6] = {};
  static constexpr const char* KEYS[6] = {"schema_version", "dim", "model_id", "max_rowid_indexed", "count", "quant"};
  if (doc->is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = doc->find(KEYS[i]);
      if (it == doc->end()) return std::nullopt;
      fields[i] = &*it;
    }
  } else if (doc->is_array()) {
    if (doc->size() != 6) return std::nullopt;
    for (int i = 0; i < 6; ++i) fields[i] = &(*doc)[i];
  } else {
    return std::nullopt;
  }
  Manifest m;
  auto sv = json_unsigned(*fields[0]);
  auto dim = json_unsigned(*fields[1]);
  auto mark = json_signed(*fields[3]);
  auto count = json_unsigned(*fields[4]);
  if (!sv || *sv > UINT32_MAX || !dim || !fields[2]->is_string() || !mark || !count || !fields[5]->is_string()) {
    return std::nullopt;
  }
  m.schema_version = *sv;
  m.dim = *dim;
  m.model_id = fields[2]->get<std::string>();
  m.max_rowid_indexed = *mark;
  m.count = *count;
  m.quant = fields[5]->get<std::string>();
  return m;
}

std::optional<Manifest> read_manifest(const std::filesystem::path& path) {
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return parse_manifest(text);
}

// --- Reading rows ----------------------------------------------------------

constexpr const char* INDEXABLE_WHERE =
    " FROM memories WHERE invalidated_at IS NULL AND superseded_by IS NULL"
    " AND embedding IS NOT NULL AND embedding_model = ?1";

using Batch = std::vector<std::pair<std::int64_t, std::vector<float>>>;

// Reads the indexable rows above `after` (all when nullopt) in rowid order and
// hands them to `flush` in batches; returns the largest rowid read (`start`
// when none). Rows whose blob has the wrong length or holds a NaN or an
// infinity are skipped but counted: other programs write the same file, and
// one such vector in the graph makes every distance to it NaN, which breaks
// the walk for every later search.
template <typename Flush>
std::int64_t read_indexable_rows(brain::Connection& conn, std::string_view model_id, std::size_t dim,
                                 std::optional<std::int64_t> after, std::int64_t start, Flush&& flush) {
  std::string sql = std::string("SELECT rowid, embedding") + INDEXABLE_WHERE;
  if (after) sql += " AND rowid > ?2";
  sql += " ORDER BY rowid ASC";
  auto stmt = conn.prepare(sql);
  stmt.bind(1, model_id);
  if (after) stmt.bind(2, *after);
  std::int64_t mark = start;
  Batch batch;
  while (stmt.step()) {
    std::int64_t rowid = stmt.int64(0);
    mark = std::max(mark, rowid);
    auto blob = stmt.blob(1);
    if (blob.size() != dim * 4) continue;
    std::vector<float> vector = decode_embedding(blob, dim);
    if (first_non_finite(vector)) continue;
    batch.emplace_back(rowid, std::move(vector));
    if (batch.size() >= ANN_BATCH_SIZE) {
      flush(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) flush(batch);
  return mark;
}

std::size_t count_indexable(brain::Connection& conn, std::string_view model_id, std::optional<std::int64_t> after) {
  std::string sql = std::string("SELECT COUNT(*)") + INDEXABLE_WHERE;
  if (after) sql += " AND rowid > ?2";
  auto stmt = conn.prepare(sql);
  stmt.bind(1, model_id);
  if (after) stmt.bind(2, *after);
  stmt.step();
  std::int64_t n = stmt.int64(0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scalar kind

ScalarKind ann_scalar_kind() {
  auto v = env_text(ANN_QUANTIZATION_ENV);
  if (!v) return ScalarKind::F16;
  if (*v == "f32") return ScalarKind::F32;
  if (*v == "f16") return ScalarKind::F16;
  if (*v == "i8") return ScalarKind::I8;
  print_brain_line("morvane-brain: unknown MORVANE_ANN_QUANTIZATION '" + *v + "', using f16");
  return ScalarKind::F16;
}

std::string_view scalar_kind_text(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::F32: return "f32";
    case ScalarKind::I8: return "i8";
    case ScalarKind::F16: break;
  }
  return "f16";
}

// ---------------------------------------------------------------------------
// AnnIndex

AnnIndex::AnnIndex(std::unique_ptr<AnnEngine> engine, std::size_t dim, std::string model_id)
    : engine_(std::move(engine)), dim_(dim), model_id_(std::move(model_id)) {}
AnnIndex::AnnIndex(AnnIndex&& other) noexcept = default;
AnnIndex& AnnIndex::operator=(AnnIndex&& other) noexcept = default;
AnnIndex::~AnnIndex() = default;

AnnIndex AnnIndex::create(std::size_t dim, std::string model_id) {
  return AnnIndex(make_engine(dim, ann_scalar_kind()), dim, std::move(model_id));
}

std::size_t AnnIndex::size() const { return engine_->index.size(); }
std::size_t AnnIndex::capacity() const { return engine_->index.capacity(); }

bool AnnIndex::contains(std::int64_t rowid) const { return engine_->index.contains(key_of(rowid)); }

void parallel_add(AnnIndex& index, const Batch& entries) {
  if (entries.empty()) return;
  AnnEngine& engine = index.engine();
  std::size_t workers = std::min(ann_bulk_workers(), entries.size());
  std::size_t chunk = (entries.size() + workers - 1) / workers;

  std::mutex error_mu;
  std::optional<std::string> first_error;
  auto fail = [&](const std::string& err) {
    std::lock_guard lock(error_mu);
    if (!first_error) first_error = "usearch add: " + err;
  };
  // Nothing may escape a worker thread.
  auto work = [&](std::size_t begin, std::size_t end) {
    try {
      for (std::size_t i = begin; i < end; ++i) {
        std::string err = engine_add(engine, entries[i].first, entries[i].second.data());
        if (!err.empty()) return fail(err);
      }
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown failure");
    }
  };

  std::vector<std::thread> threads;
  std::vector<std::pair<std::size_t, std::size_t>> not_started;
  for (std::size_t begin = 0; begin < entries.size(); begin += chunk) {
    std::size_t end = std::min(entries.size(), begin + chunk);
    try {
      threads.emplace_back(work, begin, end);
    } catch (const std::system_error&) {
      // No thread to be had: the chunk is added on this thread instead.
      not_started.emplace_back(begin, end);
    }
  }
  for (auto [b, e] : not_started) work(b, e);
  for (auto& t : threads) t.join();
  if (first_error) throw morvane::Error(*first_error);
}

AnnIndex AnnIndex::build_from_conn(brain::Connection& conn, std::size_t dim, std::string_view model_id) {
  AnnIndex index = create(dim, std::string(model_id));
  std::size_t count = count_indexable(conn, model_id, std::nullopt);
  if (count > 0 && !engine_reserve(*index.engine_, count)) {
    throw morvane::Error("usearch reserve: failed to reserve memory");
  }
  index.max_rowid_indexed_ =
      read_indexable_rows(conn, model_id, dim, std::nullopt, 0, [&](const Batch& b) { parallel_add(index, b); });
  return index;
}

bool AnnIndex::is_stale(brain::Connection& conn) const {
  auto stmt = conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM memories");
  stmt.step();
  return stmt.int64(0) > max_rowid_indexed_;
}

void AnnIndex::reconcile(brain::Connection& conn) {
  std::int64_t mark = max_rowid_indexed_;
  std::size_t fresh = count_indexable(conn, model_id_, mark);
  if (fresh > 0 && !engine_reserve(*engine_, size() + fresh)) {
    throw morvane::Error("usearch reserve: failed to reserve memory");
  }
  std::int64_t new_mark = read_indexable_rows(conn, model_id_, dim_, mark, mark, [&](const Batch& b) {
    // A key present above the mark can only come from an earlier catch-up
    // that failed part-way; replace it so this one cannot fail on it again.
    for (const auto& [rowid, vec] : b) {
      if (contains(rowid)) remove(rowid);
    }
    parallel_add(*this, b);
  });
  max_rowid_indexed_ = new_mark;

  auto stmt = conn.prepare(
      "SELECT rowid FROM memories WHERE (invalidated_at IS NOT NULL OR superseded_by IS NOT NULL)"
      " AND rowid <= ?1");
  stmt.bind(1, max_rowid_indexed_);
  while (stmt.step()) remove(stmt.int64(0));
}

void AnnIndex::add(std::int64_t rowid, std::span<const float> vector) {
  if (vector.size() != dim_) {
    throw morvane::Error("ann add: dim " + std::to_string(vector.size()) + " != index dim " + std::to_string(dim_));
  }
  if (first_non_finite(vector)) throw morvane::Error("ann add: vector holds a non-finite value");
  if (contains(rowid)) {
    auto removed = engine_->index.remove(key_of(rowid));
    if (removed.error) throw morvane::Error("usearch remove (upsert): " + take_usearch_error(removed.error));
  }
  if (size() + 1 > capacity()) {
    std::size_t want = 2 * std::max<std::size_t>(capacity() + 1, 64);
    if (!engine_reserve(*engine_, want)) throw morvane::Error("usearch reserve (grow): failed to reserve memory");
  }
  std::string err = engine_add(*engine_, rowid, vector.data());
  if (!err.empty()) throw morvane::Error("usearch add: " + err);
  max_rowid_indexed_ = std::max(max_rowid_indexed_, rowid);
}

void AnnIndex::remove(std::int64_t rowid) {
  if (!contains(rowid)) return;
  auto removed = engine_->index.remove(key_of(rowid));
  if (removed.error) throw morvane::Error("usearch remove: " + take_usearch_error(removed.error));
}

std::vector<AnnHit> AnnIndex::search(std::span<const float> query, std::size_t k) const {
  if (k == 0 || size() == 0) return {};
  // The engine reads `dim` floats from the pointer whatever the caller holds.
  if (query.size() != dim_) throw morvane::Error("usearch search: Vector length must match index dimensionality");
  std::vector<AnnHit> hits;
  {
    AnnContextToken token(*engine_);
    auto result = engine_->index.search(query.data(), k);
    if (result.error) throw morvane::Error("usearch search: " + take_usearch_error(result.error));
    hits.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      auto match = result[i];
      hits.push_back({static_cast<std::int64_t>(match.member.key), static_cast<float>(match.distance)});
    }
  }
  return hits;
}

std::optional<std::filesystem::path> AnnIndex::sidecar_for(const brain::Connection& conn) {
  std::string name = conn.filename();
  if (name.empty() || name == ":memory:" || !util::is_valid_utf8(name)) return std::nullopt;
  std::filesystem::path db(name);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(db, ec);
  if (!ec) db = canonical;
  db.replace_extension("usearch");
  return db;
}

std::filesystem::path AnnIndex::manifest_path(const std::filesystem::path& index_file) {
  std::filesystem::path p = index_file;
  p += ".json";
  return p;
}

void AnnIndex::save() const {
  if (!sidecar_) return;
  const std::filesystem::path& file = *sidecar_;
  auto lock_ptr = save_lock_for(util::path_text(file));
  std::lock_guard lock(*lock_ptr);
  if (engine_->files_dropped.load()) return;

  const std::filesystem::path manifest = manifest_path(file);
  const std::filesystem::path dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  reclaim_save_leftovers(file, manifest);

  // Every temporary below is removed when this function leaves early.
  try {
    util::LockedFile tmp = util::LockedFile::create_unique(dir, file.filename().string() + TEMP_INFIX, "", INDEX_FILE_MODE);
    // The engine writes through its own handle on the same (locked) file.
    std::string tmp_text = util::to_utf8_lossy(tmp.path().string());
    auto saved = engine_->index.save(tmp_text.c_str());
    if (saved.error) throw morvane::Error(take_usearch_error(saved.error));
    if (::fsync(tmp.fd()) != 0) throw morvane::Error("sync " + util::path_text(tmp.path()) + ": " + std::strerror(errno));
    tmp.rename_to(file);
  } catch (const std::exception& e) {
    throw morvane::Error(std::string("usearch save: ") + e.what());
  }

  std::string text;
  try {
    util::OrderedJson m;
    m["schema_version"] = ANN_SCHEMA_VERSION;
    m["dim"] = static_cast<std::uint64_t>(dim_);
    m["model_id"] = model_id_;
    m["max_rowid_indexed"] = max_rowid_indexed_;
    m["count"] = static_cast<std::uint64_t>(size());
    m["quant"] = std::string(scalar_kind_text(ann_scalar_kind()));
    text = util::json_compact(m);
  } catch (const std::exception& e) {
    throw morvane::Error(std::string("manifest serialize: ") + e.what());
  }
  try {
    util::LockedFile tmp =
        util::LockedFile::create_unique(dir, manifest.filename().string() + TEMP_INFIX, "", INDEX_FILE_MODE);
    if (int err = write_and_sync(tmp.fd(), text)) {
      throw morvane::Error("write " + util::path_text(tmp.path()) + ": " + std::strerror(err));
    }
    tmp.rename_to(manifest);
  } catch (const std::exception& e) {
    throw morvane::Error(std::string("manifest write: ") + e.what());
  }
  sync_dir(dir);
}

AnnIndex AnnIndex::open_or_build(brain::Connection& conn, std::size_t dim, std::string_view model_id) {
  auto file = sidecar_for(conn);
  if (!file) return build_from_conn(conn, dim, model_id);
  auto rebuild = [&] {
    AnnIndex built = build_from_conn(conn, dim, model_id);
    built.sidecar_ = file;
    return built;
  };
  std::error_code ec;
  if (!std::filesystem::exists(*file, ec)) return rebuild();
  auto manifest = read_manifest(manifest_path(*file));
  if (!manifest) return rebuild();
  ScalarKind kind = ann_scalar_kind();
  if (manifest->schema_version != ANN_SCHEMA_VERSION || manifest->dim != dim || manifest->model_id != model_id ||
      manifest->quant != scalar_kind_text(kind)) {
    return rebuild();
  }
  AnnIndex loaded(make_engine(dim, kind), dim, std::string(model_id));
  {
    // The engine trusts every number in the file; a damaged one is refused
    // before any search can read through it.
    auto shape = ann_file_shape_of(loaded.engine_->index, manifest->count);
    if (!load_checked_ann_file(loaded.engine_->index, *file, shape).empty()) return rebuild();
  }
  // The file carries its own metric; one written apart from its manifest may
  // disagree with it.
  const auto& idx = loaded.engine_->index;
  if (idx.dimensions() != dim || idx.scalar_kind() != engine_scalar_kind(kind) ||
      idx.metric().metric_kind() != us::metric_kind_t::cos_k || idx.size() != manifest->count) {
    return rebuild();
  }
  // Loading put the engine's own function for the file's kinds in place.
  // Should the swap fail (no memory for its buffers), that function stays:
  // slower, with the same distances up to rounding.
  (void)loaded.engine_->index.try_change_metric(ann_metric(dim, engine_scalar_kind(kind)));
  loaded.sidecar_ = file;
  loaded.max_rowid_indexed_ = manifest->max_rowid_indexed;
  try {
    loaded.reconcile(conn);
  } catch (const std::exception&) {
    // A loaded index that cannot be caught up is rebuilt rather than left
    // failing every query; a database error then fails the build too.
    return rebuild();
  }
  return loaded;
}

// ---------------------------------------------------------------------------
// Registry

struct AnnIndexAccess {
  // Replaces the contents of `target` by `source`, keeping its sidecar.
  static void adopt(AnnIndex& target, AnnIndex&& source) {
    auto sidecar = target.sidecar_;
    target = std::move(source);
    target.sidecar_ = std::move(sidecar);
  }
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, AnnHandle> map;
};

Registry& registry() {
  static auto* r = new Registry;  // lives until exit, never destroyed
  return *r;
}

std::shared_ptr<std::mutex> build_lock_for(const std::string& path) {
  static auto* locks = new PathMutexes;
  return locks->get(path);
}

AnnHandle lookup(const std::string& key) {
  std::lock_guard lock(registry().mu);
  auto it = registry().map.find(key);
  return it == registry().map.end() ? nullptr : it->second;
}

void catch_up(const AnnHandle& handle, brain::Connection& conn) {
  {
    std::shared_lock read(handle->lock);
    if (!handle->index.is_stale(conn)) return;
  }
  std::unique_lock write(handle->lock);
  if (!handle->index.is_stale(conn)) return;
  try {
    handle->index.reconcile(conn);
  } catch (const std::exception&) {
    // Rebuild in place rather than fail every later query on the same rows;
    // when the database itself fails, the build's error is the answer.
    AnnIndex rebuilt = AnnIndex::build_from_conn(conn, handle->index.dim(), handle->index.model_id());
    AnnIndexAccess::adopt(handle->index, std::move(rebuilt));
  }
}

}  // namespace

AnnHandle handle_for_query(brain::Connection& conn, std::size_t dim, std::string_view model_id) {
  auto file = AnnIndex::sidecar_for(conn);
  if (!file) return std::make_shared<AnnSlot>(AnnIndex::build_from_conn(conn, dim, model_id));
  std::string key = util::path_text(*file);

  AnnHandle handle = lookup(key);
  if (!handle) {
    auto build_mu = build_lock_for(key);
    std::unique_lock build(*build_mu);
    handle = lookup(key);
    if (!handle) {
      handle = std::make_shared<AnnSlot>(AnnIndex::open_or_build(conn, dim, model_id));
      {
        std::lock_guard lock(registry().mu);
        registry().map[key] = handle;
      }
      spawn_save(handle);
    }
  }
  catch_up(handle, conn);
  return handle;
}

void warm(brain::Connection& conn, std::size_t dim, std::string_view model_id) {
  (void)handle_for_query(conn, dim, model_id);
}

AnnHandle cached_handle(const brain::Connection& conn) {
  auto file = AnnIndex::sidecar_for(conn);
  if (!file) return nullptr;
  return lookup(util::path_text(*file));
}

void on_invalidate(brain::Connection& conn, std::string_view memory_id) {
  try {
    AnnHandle handle = cached_handle(conn);
    if (!handle) return;
    auto stmt = conn.prepare("SELECT rowid FROM memories WHERE memory_id = ?1");
    stmt.bind(1, memory_id);
    if (!stmt.step()) return;
    std::int64_t rowid = stmt.int64(0);
    std::unique_lock write(handle->lock);
    handle->index.remove(rowid);
  } catch (const std::exception&) {
    // The next catch-up's removal pass or a rebuild repairs the index.
  }
}

void invalidate_sidecar(brain::Connection& conn) {
  try {
    auto file = AnnIndex::sidecar_for(conn);
    if (!file) return;
    std::string key = util::path_text(*file);
    AnnHandle dropped;
    {
      std::lock_guard lock(registry().mu);
      auto it = registry().map.find(key);
      if (it != registry().map.end()) {
        dropped = it->second;
        registry().map.erase(it);
      }
    }
    auto save_mu = save_lock_for(key);
    std::lock_guard lock(*save_mu);
    // A save of the dropped index that is still running has finished (we
    // hold the file's save lock); later ones must not bring the files back.
    if (dropped) dropped->index.engine().files_dropped.store(true);
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    std::filesystem::remove(AnnIndex::manifest_path(*file), ec);
  } catch (const std::exception&) {
  }
}

void spawn_save(AnnHandle handle) {
  auto run = [](AnnHandle h) {
    try {
      std::shared_lock read(h->lock);
      h->index.save();
    } catch (const std::exception& e) {
      print_brain_line(std::string("morvane-brain: ann background save failed: ") + e.what());
    }
  };
  try {
    std::thread(run, std::move(handle)).detach();
  } catch (const std::system_error& e) {
    // The index stays registered and consistent; its files are refreshed by
    // the next open's save or by save_all.
    print_brain_line(std::string("morvane-brain: ann background save failed: ") + e.what());
  }
}

void save_all() {
  std::lock_guard lock(registry().mu);
  for (auto& [key, handle] : registry().map) {
    try {
      std::shared_lock read(handle->lock);
      handle->index.save();
    } catch (const std::exception& e) {
      print_brain_line(std::string("morvane-brain: ann save_all failed: ") + e.what());
    }
  }
}

}  // namespace morvane::embed
