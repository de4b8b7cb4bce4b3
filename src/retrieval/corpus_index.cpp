#include "retrieval/corpus_index.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "brain/commit_journal.h"
#include "retrieval/brain_cache.h"
#include "retrieval/file_witness.h"

namespace morvane::retrieval {
namespace {

// The distinct lower-cased word runs of some active texts and, per run, the
// ordinals of the memories containing it.
struct WordIndex {
  std::int64_t active = 0;  // memories indexed (ordinals 0 .. active - 1)
  std::vector<std::string> words;
  std::vector<std::uint32_t> offsets;   // words.size() + 1 entries into postings
  std::vector<std::uint32_t> postings;  // ascending ordinals per word
  std::vector<std::int64_t> rowids;     // the memory's rowid per ordinal, ascending
};

bool is_run_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only such words are found through the runs; any other text is counted by
// the caller.
bool is_index_word(std::string_view word) {
  if (word.empty()) return false;
  for (char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Collects texts in ascending rowid order into a WordIndex.
class WordIndexBuilder {
 public:
  // `text` as SQL's lower() and LIKE see it: coerced to text, ending at the
  // first NUL byte (null: no text).
  void add(std::int64_t rowid, const char* text) {
    const std::size_t n = text == nullptr ? 0 : std::strlen(text);
    lowered_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const char ch = text[i];
      lowered_[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
    }
    const auto doc = static_cast<std::uint32_t>(rowids_.size());
    std::size_t i = 0;
    while (i < n) {
      while (i < n && !is_run_byte(static_cast<unsigned char>(lowered_[i]))) ++i;
      const std::size_t start = i;
      while (i < n && is_run_byte(static_cast<unsigned char>(lowered_[i]))) ++i;
      if (i == start) continue;
      const std::string_view run(lowered_.data() + start, i - start);
      auto it = ids_.find(run);
      if (it == ids_.end()) {
        it = ids_.emplace(std::string(run), static_cast<std::uint32_t>(lists_.size())).first;
        lists_.emplace_back();
      }
      std::vector<std::uint32_t>& list = lists_[it->second];
      if (list.empty() || list.back() != doc) list.push_back(doc);
    }
    rowids_.push_back(rowid);
  }

  WordIndex finish() {
    WordIndex index;
    index.active = static_cast<std::int64_t>(rowids_.size());
    index.rowids = std::move(rowids_);
    index.words.resize(lists_.size());
    for (auto& [word, id] : ids_) index.words[id] = word;
    index.offsets.reserve(lists_.size() + 1);
    std::size_t total = 0;
    for (const auto& list : lists_) total += list.size();
    index.postings.reserve(total);
    for (const auto& list : lists_) {
      index.offsets.push_back(static_cast<std::uint32_t>(index.postings.size()));
      index.postings.insert(index.postings.end(), list.begin(), list.end());
    }
    index.offsets.push_back(static_cast<std::uint32_t>(index.postings.size()));
    return index;
  }

 private:
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
  std::vector<std::vector<std::uint32_t>> lists_;
  std::vector<std::int64_t> rowids_;
  std::string lowered_;
};

// The whole table's active texts. A scan of the table itself (not of an
// index on invalidated_at) gives them in rowid order without a sort, and
// reads each row once.
constexpr const char* INDEXED_TEXTS_SQL =
    "SELECT rowid, text FROM memories NOT INDEXED WHERE invalidated_at IS NULL ORDER BY rowid";
// One memory's text while it is active.
constexpr const char* CHANGED_TEXT_SQL = "SELECT text FROM memories WHERE rowid = ?1 AND invalidated_at IS NULL";

WordIndex build_index(brain::Connection& conn) {
  brain::Statement scan = conn.prepare(INDEXED_TEXTS_SQL);
  WordIndexBuilder builder;
  while (scan.step()) {
    builder.add(scan.int64(0), reinterpret_cast<const char*>(sqlite3_column_text(scan.raw(), 1)));
  }
  return builder.finish();
}


// Which memories one count has already met: the stamp of the last count
// per ordinal, so nothing needs clearing between counts.
struct CountMarks {
  std::vector<std::uint32_t> seen;
  std::uint32_t stamp = 0;
};

// The words of the memories as of one content: an index built of one
// snapshot (`base`, shared with the states brought forward from it), less
// the memories changed since (`replaced`, ordinals of base), plus the
// changed memories as they are now (`added`, ordinals after base's).
// Never changed once made, so any number of threads count on it at once
// while the entry may already hold a newer one. Each count borrows a set of
// marks from `spare` (one per thread counting at the same moment, kept for
// the next counts).
struct CountedIndex {
  std::shared_ptr<const WordIndex> base;
  std::int64_t schema_version = 0;        // of the snapshot base was built of
  std::vector<std::int64_t> changed;      // rowids changed since, ascending
  std::vector<bool> replaced;             // per ordinal of base; empty: none
  WordIndex added;
  std::int64_t active = 0;

  std::mutex spare_lock;
  std::vector<std::unique_ptr<CountMarks>> spare;

  std::unique_ptr<CountMarks> borrow_marks() {
    {
      std::lock_guard guard(spare_lock);
      if (!spare.empty()) {
        std::unique_ptr<CountMarks> marks = std::move(spare.back());
        spare.pop_back();
        return marks;
      }
    }
    auto marks = std::make_unique<CountMarks>();
    marks->seen.assign(static_cast<std::size_t>(base->active + added.active), 0);
    return marks;
  }

  void give_back(std::unique_ptr<CountMarks> marks) {
    std::lock_guard guard(spare_lock);
    spare.push_back(std::move(marks));
  }

  // The memories whose text contains `word`.
  std::int64_t count(const std::string& word, CountMarks& marks) const {
    if (++marks.stamp == 0) {  // wrapped: forget every old stamp
      std::fill(marks.seen.begin(), marks.seen.end(), 0);
      marks.stamp = 1;
    }
    std::int64_t df = 0;
    auto walk = [&](const WordIndex& index, std::uint32_t first_ordinal, const std::vector<bool>* skip) {
      for (std::size_t w = 0; w < index.words.size(); ++w) {
        if (index.words[w].find(word) == std::string::npos) continue;
        for (std::uint32_t p = index.offsets[w]; p < index.offsets[w + 1]; ++p) {
          const std::uint32_t ordinal = index.postings[p];
          if (skip != nullptr && (*skip)[ordinal]) continue;
          std::uint32_t& mark = marks.seen[first_ordinal + ordinal];
          if (mark != marks.stamp) {
            mark = marks.stamp;
            ++df;
          }
        }
      }
    };
    walk(*base, 0, replaced.empty() ? nullptr : &replaced);
    walk(added, static_cast<std::uint32_t>(base->active), nullptr);
    return df;
  }
};

// Changed memories beyond which the index is built anew (in the background,
// counting from this state meanwhile): every catch-up reads all of them
// again, and the overlay makes counting slower.
constexpr std::size_t CHANGED_MIN = 1024;
constexpr std::size_t CHANGED_SHARE = 64;  // of the memories built

// The state of `from` brought forward by the memories at `rowids` (the rows
// the commits since changed), read through `conn` inside the caller's read
// transaction.
std::shared_ptr<CountedIndex> brought_forward(const CountedIndex& from, const std::vector<std::int64_t>& rowids,
                                              brain::Connection& conn) {
  auto next = std::make_shared<CountedIndex>();
  next->base = from.base;
  next->schema_version = from.schema_version;
  std::set_union(from.changed.begin(), from.changed.end(), rowids.begin(), rowids.end(),
                 std::back_inserter(next->changed));
  const WordIndex& base = *from.base;
  next->replaced.assign(static_cast<std::size_t>(base.active), false);
  std::int64_t replaced = 0;
  brain::Statement text = conn.prepare(CHANGED_TEXT_SQL);
  WordIndexBuilder added;
  for (std::int64_t rowid : next->changed) {
    const auto at = std::lower_bound(base.rowids.begin(), base.rowids.end(), rowid);
    if (at != base.rowids.end() && *at == rowid) {
      next->replaced[static_cast<std::size_t>(at - base.rowids.begin())] = true;
      ++replaced;
    }
    text.reset();
    text.bind(1, rowid);
    if (text.step()) added.add(rowid, reinterpret_cast<const char*>(sqlite3_column_text(text.raw(), 0)));
  }
  next->added = added.finish();
  next->active = base.active - replaced + next->added.active;
  return next;
}

// Up to CORPUS_INDEX_MAX_BRAINS of these stay open: keep their page caches
// small (a catch-up reads only the few memories a commit changed).
constexpr const char* WATCH_PRAGMAS = "PRAGMA cache_size = -8192";
// A build reads the whole table once: no cache worth having.
constexpr const char* BUILD_PRAGMAS = "PRAGMA cache_size = -2048";

BackgroundBuilds& builds() {
  static auto* b = new BackgroundBuilds;
  return *b;
}

struct Entry;
void build_in_background(const std::shared_ptr<Entry>& entry, const FileWitness& seen);

struct Entry : BrainCacheEntry, std::enable_shared_from_this<Entry> {
  explicit Entry(const std::string& path) : BrainCacheEntry(path, WATCH_PRAGMAS) {}

  std::shared_ptr<CountedIndex> index;  // null until built; counted without the lock

  void drop_state() override { index.reset(); }

  // Brings the index forward by the commits of this process in between,
  // re-reading the memories they changed; false when any is unknown (a
  // commit of another program, a schema change, a write over the file).
  bool catch_up(const FileWitness& from, const FileWitness& now) override {
    if (!index) return false;
    const auto commits = commits_explaining(path, from, now);
    if (!commits) return false;
    std::vector<std::int64_t> rowids;
    for (const brain::CommitChanges& c : *commits) rowids.insert(rowids.end(), c.memories.begin(), c.memories.end());
    std::sort(rowids.begin(), rowids.end());
    rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    std::shared_ptr<CountedIndex> next;
    {
      brain::Transaction read(*watch);  // one snapshot: checked below to be `now`
      if (brain_schema_version(*watch) != index->schema_version) return false;
      if (!rowids.empty()) next = brought_forward(*index, rowids, *watch);
      read.commit();
    }
    if (!still_holds(now)) return false;
    if (next) index = std::move(next);
    if (!building && index->changed.size() > std::max(CHANGED_MIN, index->base->rowids.size() / CHANGED_SHARE)) {
      building = true;
      build_in_background(shared_from_this(), now);
    }
    return true;
  }

  // Whether the index matches the file, asking for a build when the file
  // has not changed since the previous call; false means "count on the
  // caller's connection this time". Throws on any failure.
  bool refresh(const struct stat& st) {
    FileWitness now;
    switch (freshen(st, now)) {
      case BrainFreshness::Current:
        return true;
      case BrainFreshness::Declined:
        return false;
      case BrainFreshness::Build:
        break;
    }
    building = true;
    build_in_background(shared_from_this(), now);
    return false;
  }
};

// Builds the index of `entry`'s file on the builder's thread and installs
// it under `seen`, the content the build was asked at. The snapshot read is
// of that content or later; either way the index is exact for `seen`
// brought forward by the commits since: the memories they changed are read
// again, the others are the same in both.
void build_in_background(const std::shared_ptr<Entry>& entry, const FileWitness& seen) {
  builds().enqueue([entry, seen, generation = entry->generation] {
    std::shared_ptr<CountedIndex> built;
    try {
      brain::Connection conn = open_brain_reader(entry->path, BUILD_PRAGMAS);
      built = std::make_shared<CountedIndex>();
      brain::Transaction read(conn);
      built->schema_version = brain_schema_version(conn);
      built->base = std::make_shared<const WordIndex>(build_index(conn));
      read.commit();
      built->active = built->base->active;
    } catch (...) {
      built = nullptr;
    }
    std::lock_guard guard(entry->lock);
    entry->building = false;
    if (!built || entry->generation != generation || !entry->watch) return;
    entry->index = std::move(built);
    entry->version = seen;
    entry->pending.reset();
  });
}

// Never destroyed: request threads and the sweeper may still use it while
// the process exits.
BrainCache<Entry>& cache() {
  static auto* c = new BrainCache<Entry>(
      {CORPUS_INDEX_MAX_BRAINS, CORPUS_INDEX_IDLE_CLOSE, CORPUS_INDEX_SWEEP_INTERVAL});
  return *c;
}

}  // namespace

std::optional<CorpusCounts> indexed_document_frequencies(brain::Connection& conn,
                                                         const std::vector<std::string>& words) {
  try {
    for (const std::string& word : words) {
      if (!is_index_word(word)) return std::nullopt;
    }
    struct stat st {};
    std::shared_ptr<Entry> entry = cache().entry_for(conn, st);
    if (!entry) return std::nullopt;
    std::shared_ptr<CountedIndex> index;
    {
      // Held only to check (or build) the index: counting, the longer part,
      // runs outside it, so the retrievals of one brain count in parallel.
      std::lock_guard guard(entry->lock);
      try {
        if (!entry->refresh(st)) return std::nullopt;
      } catch (...) {
        entry->reset();
        return std::nullopt;
      }
      index = entry->index;
    }
    std::unique_ptr<CountMarks> marks = index->borrow_marks();
    CorpusCounts counts;
    counts.active = index->active;
    counts.df.reserve(words.size());
    for (const std::string& word : words) counts.df.push_back(index->count(word, *marks));
    index->give_back(std::move(marks));
    return counts;
  } catch (...) {
    return std::nullopt;
  }
}

void clear_corpus_indexes() { cache().clear(); }

void wait_for_corpus_index_builds() { builds().wait_idle(); }

void sweep_corpus_indexes() { cache().sweep(); }

void set_corpus_index_clock(CorpusIndexClock clock) { cache().set_clock(std::move(clock)); }

}  // namespace morvane::retrieval
