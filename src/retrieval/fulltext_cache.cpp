#include "retrieval/fulltext_cache.h"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "brain/commit_journal.h"
#include "retrieval/brain_cache.h"

namespace morvane::retrieval {
namespace {

std::atomic<std::uint64_t> answers{0};
std::atomic<bool> enabled{true};

// Both tables of one brain as of one content: the indexes built of one
// snapshot, how the memories' rows built join since (memories invalidated,
// superseded, deleted or made active again), and the memories added since
// (rows of larger rowids), whose statistics bm25 takes together.
struct Indexes {
  std::shared_ptr<const FullTextIndex> memories;
  std::shared_ptr<const RejoinedRows> memories_rejoined;  // of `memories`; null: none
  std::shared_ptr<const FullTextIndex> memories_added;    // null: none
  std::shared_ptr<const FullTextIndex> repo_files;
  std::int64_t schema_version = 0;  // of the snapshot built

  std::size_t bytes() const {
    std::size_t b = memories->memory_bytes() + memories->scratch_bytes() + repo_files->memory_bytes() +
                    repo_files->scratch_bytes();
    if (memories_rejoined) b += memories_rejoined->memory_bytes();
    if (memories_added) b += memories_added->memory_bytes() + memories_added->scratch_bytes();
    return b;
  }

  std::vector<RankedRow> search_memories(const PrefixQuery& query, std::size_t count, const RowFilter& filter) const {
    const RejoinedRows* rejoined = memories_rejoined.get();
    if (!memories_added || memories_added->row_count() == 0) {
      return memories->search(query, count, filter, nullptr, rejoined);
    }
    SharedStatistics all;
    all.rows = static_cast<std::int64_t>(memories->row_count() + memories_added->row_count());
    all.tokens = memories->token_count() + memories_added->token_count();
    all.phrase_rows = memories->phrase_row_counts(query);
    const std::vector<std::int64_t> added = memories_added->phrase_row_counts(query);
    for (std::size_t i = 0; i < added.size(); ++i) all.phrase_rows[i] += added[i];
    const std::vector<RankedRow> old_rows = memories->search(query, count, filter, &all, rejoined);
    const std::vector<RankedRow> new_rows = memories_added->search(query, count, filter, &all);
    // Best first; on equal bm25 the smaller rowid first, and every added
    // row's rowid is larger than every older row's.
    std::vector<RankedRow> out;
    std::size_t a = 0, b = 0;
    while (out.size() < count && (a < old_rows.size() || b < new_rows.size())) {
      if (b == new_rows.size() || (a < old_rows.size() && old_rows[a].bm25 <= new_rows[b].bm25)) {
        out.push_back(old_rows[a++]);
      } else {
        out.push_back(new_rows[b++]);
      }
    }
    return out;
  }
};

// Many of these stay open and only ever run a pragma: no page cache worth
// keeping.
constexpr const char* READER_PRAGMAS = "PRAGMA cache_size = -1024;";

struct Entry : BrainCacheEntry {
  explicit Entry(const std::string& path) : BrainCacheEntry(path, READER_PRAGMAS) {}

  std::shared_ptr<const Indexes> indexes;
  std::size_t built_bytes = 0;            // of the last build, to judge the next one's
  std::atomic<std::size_t> accounted{0};  // as last told to the registry
  bool rebuild_wanted = false;            // the added rows have grown: build all anew, serving meanwhile

  void drop_state() override {
    indexes.reset();
    rebuild_wanted = false;
  }

  bool catch_up(const FileWitness& from, const FileWitness& now) override;

  std::optional<std::size_t> trim() override {
    if (!indexes) return std::nullopt;
    indexes->memories->release_idle_scratch();
    indexes->repo_files->release_idle_scratch();
    if (indexes->memories_added) indexes->memories_added->release_idle_scratch();
    const std::size_t bytes = indexes->bytes();
    accounted = bytes;
    return bytes;
  }
};

// Never destroyed: request threads and the sweeper may still use it while
// the process exits.
BrainCache<Entry>& cache() {
  static auto* c = new BrainCache<Entry>({FULLTEXT_CACHE_MAX_BRAINS, FULLTEXT_CACHE_IDLE_CLOSE,
                                          FULLTEXT_CACHE_SWEEP_INTERVAL, FULLTEXT_CACHE_MAX_BYTES});
  return *c;
}


std::mutex observer_lock;
FullTextBuildObserver& build_observer() {
  static auto* o = new FullTextBuildObserver;  // builds may run while the process exits
  return *o;
}

void tell_build_observer(FullTextBuildStage stage) {
  FullTextBuildObserver observer;
  {
    std::lock_guard guard(observer_lock);
    observer = build_observer();
  }
  if (observer) observer(stage);
}

// The tables a full-text search reads beyond the rows a build scans: the
// index (its segments and their lookup), each row's token count (for
// bm25), and the memories its matches join, with their indexes.
constexpr const char* SEARCHED_TABLES[] = {"memories_fts_data",   "memories_fts_idx",    "memories_fts_docsize",
                                          "memories",            "repo_files_fts_data", "repo_files_fts_idx",
                                          "repo_files_fts_docsize"};

// Throws unless SQLite finds the tables searches read well formed. In a
// file damaged there (a copy written over it while it was in use, a disk
// fault) searches fail with SQLite's "database disk image is malformed",
// while a build, which reads fewer pages, may still succeed: such a file
// gets no index, and its searches answer by SQL as SQLite does.
void require_searched_tables_whole(brain::Connection& conn) {
  for (const char* table : SEARCHED_TABLES) {
    brain::Statement check = conn.prepare(std::string("PRAGMA quick_check(") + table + ")");
    if (!check.step() || check.text(0) != "ok") throw morvane::Error(std::string("damaged: ") + table);
  }
}

// Reads one of SQLite's varints (big-endian groups of 7 bits, the high bit
// set on all but the last; a ninth byte gives 8 bits) at `p`, moving it on;
// false past `end`.
bool read_sqlite_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const unsigned char byte = *p++;
    if (i == 8) {
      value = (value << 8) | byte;
      return true;
    }
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

// Throws unless the full-text index of `table` (an FTS5 table) counts the
// rows and tokens `built` holds, by the totals FTS5 keeps for bm25 (the
// record of id 1 in its "_data" table: the rows, then each column's
// tokens). A file whose index and rows come from different contents (a
// copy written over it while it was in use) has searches match rows that
// are not there and fail with SQLite's "database disk image is malformed",
// or rank by other totals; its index, built of the rows alone, would answer
// otherwise. A cheap look: one small record.
void require_index_counts(brain::Connection& conn, const char* table, const FullTextIndex& built) {
  brain::Statement s = conn.prepare(std::string("SELECT block FROM ") + table + "_data WHERE id = 1");
  std::uint64_t rows = 0, tokens = 0;
  // No record, or an empty one (a table never written): no rows.
  if (s.step() && sqlite3_column_bytes(s.raw(), 0) > 0) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s.raw(), 0));
    const unsigned char* end = p + sqlite3_column_bytes(s.raw(), 0);
    if (!read_sqlite_varint(p, end, rows)) throw morvane::Error(std::string("damaged totals: ") + table);
    std::uint64_t column = 0;
    while (p != end) {
      if (!read_sqlite_varint(p, end, column)) throw morvane::Error(std::string("damaged totals: ") + table);
      tokens += column;
    }
  }
  if (rows != built.row_count() || tokens != static_cast<std::uint64_t>(built.token_count())) {
    throw morvane::Error(std::string("index and rows differ: ") + table);
  }
}

std::shared_ptr<const Indexes> build_indexes(const std::string& path) {
  auto built = std::make_shared<Indexes>();
  {
    // A sequential scan: no cache worth having.
    brain::Connection conn = open_brain_reader(path, READER_PRAGMAS);
    tell_build_observer(FullTextBuildStage::BeforeSnapshot);
    brain::Transaction read(conn);  // both tables from one snapshot
    require_searched_tables_whole(conn);
    built->schema_version = brain_schema_version(conn);
    built->memories = FullTextIndex::build(conn, FullTextTable::Memories);
    built->repo_files = FullTextIndex::build(conn, FullTextTable::RepoFiles);
    require_index_counts(conn, "memories_fts", *built->memories);
    require_index_counts(conn, "repo_files_fts", *built->repo_files);
    read.commit();
    tell_build_observer(FullTextBuildStage::AfterSnapshot);
  }
  // A build's working set (every token of the brain, the scan's pages) is
  // several times the index; hand it back rather than keep it resident.
  malloc_trim(0);
  return built;
}

// Added rows, or rows joined otherwise than built, beyond which everything
// is built anew (in the background): searching two indexes costs more than
// one, and the rows joined otherwise are looked up one by one.
constexpr std::size_t ADDED_ROWS_MIN = 1024;
// What a first build of a brain is expected to take: its file's size over this.
constexpr std::size_t FILE_BYTES_PER_INDEX_BYTE = 16;
constexpr std::size_t ADDED_ROWS_SHARE = 16;  // of the rows built

constexpr const char* MEMORY_ROW_SQL =
    "SELECT memory_id, kind, lower(scope), invalidated_at IS NULL AND superseded_by IS NULL "
    "FROM memories WHERE rowid = ?1";
// The full-text rows of a memory among those built (the content table's
// memory id column is indexed).
constexpr const char* MEMORY_TEXT_ROWS_SQL = "SELECT id FROM memories_fts_content WHERE c0 = ?1 AND id <= ?2";

// Brings `rejoined` (how the rows of `built` join, where that differs from
// the build) to the file as `conn` reads it, for the memories at `rowids`
// (ascending: every memory inserted, updated or deleted since the content
// `rejoined` follows, and possibly some already followed): the rows of each
// are returned as the memory now is, or never. False when a change is of
// another kind (a row's memory active with another kind or scope than
// built, or rows of a memory not among those built); the caller then
// rebuilds. Reads only the state the changes left, so following a change
// twice, or one the build already read, changes nothing.
bool follow_memories(brain::Connection& conn, const FullTextIndex& built, const std::vector<std::int64_t>& rowids,
                     RejoinedRows& rejoined) {
  // First every row returned as one of these memories is never returned,
  // then each memory's own rows are returned as it now is: a memory id
  // belongs to one memory at a time, so a row whose memory id moved to
  // another memory is set again by that memory's change.
  std::vector<RejoinedRows::Rejoin> changes;
  for (std::uint32_t ordinal : built.ordinals_targeting(rowids, &rejoined)) {
    changes.push_back({ordinal, -1, built.target_of(ordinal)});
  }
  brain::Statement row = conn.prepare(MEMORY_ROW_SQL);
  brain::Statement texts = conn.prepare(MEMORY_TEXT_ROWS_SQL);
  for (std::int64_t rowid : rowids) {
    row.reset();
    row.bind(1, rowid);
    if (!row.step()) continue;  // deleted: its rows stay never returned
    const std::string memory_id = row.text(0);
    const std::optional<std::string> kind = row.optional_text(1);
    const std::optional<std::string> scope = row.optional_text(2);
    const std::int64_t target = row.int64(3) != 0 ? rowid : -1;
    texts.reset();
    texts.bind(1, memory_id).bind(2, built.last_rowid());
    while (texts.step()) {
      const auto ordinal = built.ordinal_of(texts.int64(0));
      if (!ordinal) return false;
      // The filter values of a row never returned play no part.
      if (target >= 0 && !built.filters_as(*ordinal, kind, scope)) return false;
      changes.push_back({*ordinal, target, built.target_of(*ordinal)});
    }
  }
  rejoined.set(std::move(changes));
  return true;
}

// The largest rowid of the memories' full-text rows; INT64_MIN when none.
std::int64_t last_memory_text(brain::Connection& conn) {
  brain::Statement s = conn.prepare("SELECT max(id) FROM memories_fts_content");
  return s.step() && !s.is_null(0) ? s.int64(0) : INT64_MIN;
}

// The commits since `from` up to `now`, when every one is this process's
// (commits_explaining) and changes the full-text tables only by adding
// memories' rows or changing memories.
std::optional<std::vector<brain::CommitChanges>> followable_commits(const std::string& path, const FileWitness& from,
                                                                     const FileWitness& now) {
  auto commits = commits_explaining(path, from, now);
  if (!commits) return std::nullopt;
  for (const brain::CommitChanges& c : *commits) {
    if (c.other) return std::nullopt;
  }
  return commits;
}

bool Entry::catch_up(const FileWitness& from, const FileWitness& now) {
  if (!indexes) return false;
  const auto commits = followable_commits(path, from, now);
  if (!commits) return false;
  const FullTextIndex& built = *indexes->memories;
  std::vector<std::int64_t> memories;
  bool texts_added = false;
  for (const brain::CommitChanges& c : *commits) {
    // A row the build read (its snapshot may be later than `from`) is in
    // `built`; any other row must come after them all.
    for (std::int64_t added : c.memory_texts_added) {
      if (added <= built.last_rowid() && !built.ordinal_of(added)) return false;
    }
    texts_added = texts_added || !c.memory_texts_added.empty();
    memories.insert(memories.end(), c.memories.begin(), c.memories.end());
  }
  std::sort(memories.begin(), memories.end());
  memories.erase(std::unique(memories.begin(), memories.end()), memories.end());
  // Each changed memory costs lookups on this request's thread; past the
  // share that is rebuilt anyway, a build (in the background) is cheaper.
  const std::size_t most = std::max(ADDED_ROWS_MIN, built.row_count() / ADDED_ROWS_SHARE);
  if (memories.size() > most) return false;

  auto next = std::make_shared<Indexes>(*indexes);
  {
    brain::Transaction read(*watch);  // one snapshot: checked below to be `now`
    if (brain_schema_version(*watch) != indexes->schema_version) return false;
    if (!memories.empty()) {
      auto rejoined = indexes->memories_rejoined ? std::make_shared<RejoinedRows>(*indexes->memories_rejoined)
                                                 : std::make_shared<RejoinedRows>(built.row_count());
      if (!follow_memories(*watch, built, memories, *rejoined)) return false;
      next->memories_rejoined = rejoined->size() > 0 ? std::move(rejoined) : nullptr;
    }
    // The added rows are read again when any may have changed; commits that
    // touched neither (events, runs, citations) keep them as they are.
    if (texts_added || !memories.empty()) {
      next->memories_added = FullTextIndex::build(*watch, FullTextTable::Memories, built.last_rowid());
    } else if (last_memory_text(*watch) != (next->memories_added && next->memories_added->row_count() > 0
                                                ? next->memories_added->last_rowid()
                                                : built.last_rowid())) {
      // A row the commits did not tell of: they do not explain the file.
      // (Cheap, and the only read these commits cost.)
      return false;
    }
    read.commit();
  }
  if (!still_holds(now)) return false;
  indexes = std::move(next);
  rebuild_wanted = (indexes->memories_added && indexes->memories_added->row_count() > most) ||
                   (indexes->memories_rejoined && indexes->memories_rejoined->size() > most);
  return true;
}

// One build to run: the entry, which file it was asked for (generation) and
// the content seen when it was asked (the version the state will carry).
struct BuildJob {
  std::shared_ptr<Entry> entry;
  std::uint64_t generation = 0;
  FileWitness seen;
};

// Installs what the build of `job` read, unless the entry moved on to
// another file meanwhile.
void install(const BuildJob& job) {
  Entry& entry = *job.entry;
  std::shared_ptr<const Indexes> built;
  try {
    built = build_indexes(entry.path);
  } catch (...) {
    built = nullptr;
  }
  std::unique_lock guard(entry.lock);
  entry.building = false;
  if (!built || entry.generation != job.generation || !entry.watch) return;
  try {
    // The snapshot read is at the content seen or later, and is installed
    // as of the content seen. When the file has moved on since, the state
    // is kept only if the next use can bring it forward from the content
    // seen by the commits between (catch_up reads the state those commits
    // left, so the ones the snapshot already holds change nothing);
    // else it is already stale and not kept at all.
    const FileWitness after = entry.observe();
    if (compare_witnesses(entry.path, job.seen, after) == FileChange::Content &&
        !followable_commits(entry.path, job.seen, after)) {
      entry.pending = after;
      return;
    }
  } catch (...) {
    entry.reset();
    return;
  }
  entry.indexes = built;
  entry.version = job.seen;
  entry.pending.reset();
  entry.built_bytes = built->bytes();
  entry.accounted = entry.built_bytes;
  const std::size_t bytes = entry.built_bytes;
  guard.unlock();
  cache().account(entry, bytes);
  cache().touch(entry);  // a long build is no idle time
}

// Builds run on one thread of their own, never on a request's: a build
// takes seconds on a large brain, and the requests meanwhile answer by SQL.
// Never destroyed, like the cache.
BackgroundBuilds& builds() {
  static auto* b = new BackgroundBuilds;
  return *b;
}

void build_in_background(BuildJob job) {
  builds().enqueue([job = std::move(job)] { install(job); });
}

// The indexes of the file behind `path` as it is now, or null when this
// call should run its SQL instead (after asking for a build when the brain
// has been read at this content before and its state fits). Throws on
// failures of the watch connection.
std::shared_ptr<const Indexes> current_indexes(const std::shared_ptr<Entry>& entry, const struct stat& st) {
  std::unique_lock guard(entry->lock);
  FileWitness now;
  switch (entry->freshen(st, now, cache().limits().recent_change_ns)) {
    case BrainFreshness::Current:
      if (entry->rebuild_wanted && !entry->building) {
        // Build everything anew in the background, answering from the
        // indexes and the added rows meanwhile.
        entry->rebuild_wanted = false;
        entry->building = true;
        build_in_background(BuildJob{entry, entry->generation, now});
      }
      return entry->indexes;
    case BrainFreshness::Declined:
      return nullptr;
    case BrainFreshness::Build:
      break;
  }
  entry->indexes.reset();
  entry->version.reset();
  // A first build is judged by the file's size (the indexes take about a
  // tenth of a brain without vectors, less with them), later ones by the
  // last build; the bytes are accounted exactly once built. (Half the file
  // kept a brain of 1M memories from ever being admitted.)
  const std::size_t estimate = entry->built_bytes > 0 ? entry->built_bytes
                                                      : static_cast<std::size_t>(now.main.size) / FILE_BYTES_PER_INDEX_BYTE;
  guard.unlock();
  cache().account(*entry, 0);
  if (!cache().admit(*entry, estimate)) return nullptr;
  guard.lock();
  if (entry->building || entry->indexes) return entry->indexes;  // another use got here first
  entry->building = true;
  BuildJob job{entry, entry->generation, now};
  guard.unlock();
  build_in_background(std::move(job));
  return nullptr;
}

}  // namespace

std::optional<std::vector<RankedRow>> indexed_fulltext_search(brain::Connection& conn, FullTextTable table,
                                                               std::string_view match_expression, std::size_t count,
                                                               const RowFilter& filter) {
  try {
    if (!enabled.load(std::memory_order_relaxed) || count > FULLTEXT_INDEX_MAX_ROWS) return std::nullopt;
    std::optional<PrefixQuery> query = parse_prefix_query(match_expression);
    if (!query) return std::nullopt;
    struct stat st {};
    std::shared_ptr<Entry> entry = cache().entry_for(conn, st);
    if (!entry) return std::nullopt;
    std::shared_ptr<const Indexes> indexes;
    try {
      indexes = current_indexes(entry, st);
    } catch (...) {
      std::lock_guard guard(entry->lock);
      entry->reset();
      return std::nullopt;
    }
    if (!indexes) return std::nullopt;
    std::vector<RankedRow> rows = table == FullTextTable::Memories ? indexes->search_memories(*query, count, filter)
                                                                   : indexes->repo_files->search(*query, count, filter);
    answers.fetch_add(1, std::memory_order_relaxed);
    // Scratch made for this search counts against the bound from now on.
    const std::size_t bytes = indexes->bytes();
    if (bytes != entry->accounted.exchange(bytes)) cache().account(*entry, bytes);
    return rows;
  } catch (...) {
    return std::nullopt;
  }
}

void clear_fulltext_indexes() { cache().clear(); }

void sweep_fulltext_indexes() { cache().sweep(); }

std::size_t cached_fulltext_brains() { return cache().size(); }

std::size_t fulltext_cache_bytes() { return cache().bytes(); }

void wait_for_fulltext_builds() { builds().wait_idle(); }

void set_fulltext_cache_enabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

std::uint64_t fulltext_cache_answers() { return answers.load(std::memory_order_relaxed); }

void set_fulltext_cache_clock(FullTextCacheClock clock) { cache().set_clock(std::move(clock)); }

void set_fulltext_build_observer(FullTextBuildObserver observer) {
  std::lock_guard guard(observer_lock);
  build_observer() = std::move(observer);
}

}  // namespace morvane::retrieval
