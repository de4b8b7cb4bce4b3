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

// Up to CORPUS_INDEX_MAX_BRAINS of these stay open: keep their page caches
// small (the texts are read through the memory map anyway).
constexpr const char* WATCH_PRAGMAS = "PRAGMA cache_size = -8192";

struct Entry : BrainCacheEntry {
  explicit Entry(const std::string& path) : BrainCacheEntry(path, WATCH_PRAGMAS) {}

  WordIndex index;
  std::vector<std::uint32_t> seen;  // per ordinal: the stamp of the last count that met it
  std::uint32_t stamp = 0;

  void drop_state() override {
    index = WordIndex{};
    seen.clear();
    stamp = 0;
  }

  // Whether the index matches the file, rebuilding it when the file has not
  // changed since the previous call; false means "count on the caller's
  // connection this time". The build runs on the entry's own connection
  // under its lock. Throws on any failure.
  bool refresh(const struct stat& st) {
    std::int64_t now = 0;
    switch (freshen(st, now)) {
      case BrainFreshness::Current:
        return true;
      case BrainFreshness::Declined:
        return false;
      case BrainFreshness::Build:
        break;
    }
    version.reset();
    index = WordIndex{};
    brain::Transaction read(*watch);  // the version and the scan see one snapshot
    const std::int64_t v = brain_data_version(*watch);
    index = build_index(*watch);
    read.commit();
    seen.assign(static_cast<std::size_t>(index.active), 0);
    stamp = 0;
    version = v;
    pending.reset();
    return true;
  }

  std::int64_t count(const std::string& word) {
    if (++stamp == 0) {  // wrapped: forget every old stamp
      std::fill(seen.begin(), seen.end(), 0);
      stamp = 1;
    }
    std::int64_t df = 0;
    for (std::size_t w = 0; w < index.words.size(); ++w) {
      if (index.words[w].find(word) == std::string::npos) continue;
      for (std::uint32_t p = index.offsets[w]; p < index.offsets[w + 1]; ++p) {
        std::uint32_t& mark = seen[index.postings[p]];
        if (mark != stamp) {
          mark = stamp;
          ++df;
        }
      }
    }
    return df;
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
    std::lock_guard guard(entry->lock);
    try {
      if (!entry->refresh(st)) return std::nullopt;
    } catch (...) {
      entry->reset();
      return std::nullopt;
    }
    CorpusCounts counts;
    counts.active = entry->index.active;
    counts.df.reserve(words.size());
    for (const std::string& word : words) counts.df.push_back(entry->count(word));
    return counts;
  } catch (...) {
    return std::nullopt;
  }
}

void clear_corpus_indexes() { cache().clear(); }

void sweep_corpus_indexes() { cache().sweep(); }

void set_corpus_index_clock(CorpusIndexClock clock) { cache().set_clock(std::move(clock)); }

}  // namespace morvane::retrieval
