#include "retrieval/corpus_index.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "retrieval/brain_cache.h"

namespace morvane::retrieval {
namespace {

// The distinct lower-cased word runs of the active texts and, per run, the
// ordinals of the memories containing it.
struct WordIndex {
  std::int64_t active = 0;
  std::vector<std::string> words;
  std::vector<std::uint32_t> offsets;   // words.size() + 1 entries into postings
  std::vector<std::uint32_t> postings;  // ascending ordinals per word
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

WordIndex build_index(brain::Connection& conn) {
  // The text as SQL's lower() and LIKE see it: coerced to text, ending at the
  // first NUL byte.
  brain::Statement scan = conn.prepare("SELECT text FROM memories WHERE invalidated_at IS NULL");
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids;
  std::vector<std::vector<std::uint32_t>> lists;
  std::string lowered;
  std::uint32_t doc = 0;
  while (scan.step()) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(scan.raw(), 0));
    const std::size_t n = text == nullptr ? 0 : std::strlen(text);
    lowered.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const char ch = text[i];
      lowered[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
    }
    std::size_t i = 0;
    while (i < n) {
      while (i < n && !is_run_byte(static_cast<unsigned char>(lowered[i]))) ++i;
      const std::size_t start = i;
      while (i < n && is_run_byte(static_cast<unsigned char>(lowered[i]))) ++i;
      if (i == start) continue;
      const std::string_view run(lowered.data() + start, i - start);
      auto it = ids.find(run);
      if (it == ids.end()) {
        it = ids.emplace(std::string(run), static_cast<std::uint32_t>(lists.size())).first;
        lists.emplace_back();
      }
      std::vector<std::uint32_t>& list = lists[it->second];
      if (list.empty() || list.back() != doc) list.push_back(doc);
    }
    ++doc;
  }
  WordIndex index;
  index.active = doc;
  index.words.resize(lists.size());
  for (auto& [word, id] : ids) index.words[id] = word;
  index.offsets.reserve(lists.size() + 1);
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  index.postings.reserve(total);
  for (const auto& list : lists) {
    index.offsets.push_back(static_cast<std::uint32_t>(index.postings.size()));
    index.postings.insert(index.postings.end(), list.begin(), list.end());
  }
  index.offsets.push_back(static_cast<std::uint32_t>(index.postings.size()));
  return index;
}

// Which memories one count has already met: the stamp of the last count
// per ordinal, so nothing needs clearing between counts.
struct CountMarks {
  std::vector<std::uint32_t> seen;
  std::uint32_t stamp = 0;
};

// An index as built, never changed afterwards, so any number of threads
// count on it at once while the entry may already hold a newer one. Each
// count borrows a set of marks from `spare` (one per thread counting at the
// same moment, kept for the next counts).
struct CountedIndex {
  WordIndex index;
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
    marks->seen.assign(static_cast<std::size_t>(index.active), 0);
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
    for (std::size_t w = 0; w < index.words.size(); ++w) {
      if (index.words[w].find(word) == std::string::npos) continue;
      for (std::uint32_t p = index.offsets[w]; p < index.offsets[w + 1]; ++p) {
        std::uint32_t& mark = marks.seen[index.postings[p]];
        if (mark != marks.stamp) {
          mark = marks.stamp;
          ++df;
        }
      }
    }
    return df;
  }
};

// Up to CORPUS_INDEX_MAX_BRAINS of these stay open: keep their page caches
// small (the texts are read through the memory map anyway).
constexpr const char* WATCH_PRAGMAS = "PRAGMA cache_size = -8192";

struct Entry : BrainCacheEntry {
  explicit Entry(const std::string& path) : BrainCacheEntry(path, WATCH_PRAGMAS) {}

  std::shared_ptr<CountedIndex> index;  // null until built; counted without the lock

  void drop_state() override { index.reset(); }

  // Whether the index matches the file, rebuilding it when the file has not
  // changed since the previous call; false means "count on the caller's
  // connection this time". The build runs on the entry's own connection
  // under its lock. Throws on any failure.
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
    version.reset();
    index.reset();
    auto built = std::make_shared<CountedIndex>();
    brain::Transaction read(*watch);  // one snapshot, at the content seen or later
    built->index = build_index(*watch);
    read.commit();
    index = std::move(built);
    // Labelled with the content seen before the scan: an index of later
    // content is then stale at its first use and rebuilt, never trusted.
    version = now;
    pending.reset();
    return true;
  }
};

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
    counts.active = index->index.active;
    counts.df.reserve(words.size());
    for (const std::string& word : words) counts.df.push_back(index->count(word, *marks));
    index->give_back(std::move(marks));
    return counts;
  } catch (...) {
    return std::nullopt;
  }
}

void clear_corpus_indexes() { cache().clear(); }

void sweep_corpus_indexes() { cache().sweep(); }

void set_corpus_index_clock(CorpusIndexClock clock) { cache().set_clock(std::move(clock)); }

}  // namespace morvane::retrieval
