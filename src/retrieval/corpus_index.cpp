#include "retrieval/corpus_index.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "brain/schema.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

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

std::int64_t data_version(brain::Connection& conn) {
  brain::Statement s = conn.prepare("PRAGMA data_version");
  if (!s.step()) throw morvane::Error("PRAGMA data_version returned no row");
  return s.int64(0);
}

struct Entry {
  std::mutex lock;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<brain::Connection> watch;
  std::optional<std::int64_t> version;  // the version the index was built at
  std::optional<std::int64_t> pending;  // a version seen once and not indexed yet
  WordIndex index;
  std::vector<std::uint32_t> seen;  // per ordinal: the stamp of the last count that met it
  std::uint32_t stamp = 0;
  std::uint64_t last_use = 0;                       // registry order, for eviction
  std::chrono::steady_clock::time_point used_at{};  // registry clock, for idle closing

  void reset() {
    watch.reset();
    version.reset();
    pending.reset();
    index = WordIndex{};
    seen.clear();
    stamp = 0;
  }

  // Whether the index matches the file, rebuilding it when the file has not
  // changed since the previous call; false means "count on the caller's
  // connection this time". A brain written between every two retrievals
  // thus costs one scan per retrieval, as without an index, and a brain
  // read more often than written pays one build per change. Throws on any
  // failure.
  bool refresh(const struct stat& st) {
    if (!watch || st.st_dev != device || st.st_ino != inode) {
      reset();
      watch.emplace(brain::Connection::open(path, brain::OpenMode::ReadOnly));
      apply_pragmas(*watch);
      // Up to CORPUS_INDEX_MAX_BRAINS of these stay open: keep their page
      // caches small (the texts are read through the memory map anyway).
      watch->exec("PRAGMA cache_size = -8192");
      device = st.st_dev;
      inode = st.st_ino;
    }
    const std::int64_t now = data_version(*watch);
    if (version && now == *version) return true;
    if (!pending || *pending != now) {
      pending = now;
      return false;
    }
    version.reset();
    index = WordIndex{};
    brain::Transaction read(*watch);  // the version and the scan see one snapshot
    const std::int64_t v = data_version(*watch);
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

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Entry>> entries;
  std::uint64_t clock = 0;
  CorpusIndexClock now;  // empty: the steady clock
  bool sweeper_started = false;

  std::chrono::steady_clock::time_point time() const { return now ? now() : std::chrono::steady_clock::now(); }
};

// Never destroyed: request threads may still use it while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Whether the index of `entry` is of no more use: idle too long, or its file
// removed or replaced. Called with the registry lock held.
bool is_dead(const Entry& entry, std::chrono::steady_clock::time_point now) {
  if (now - entry.used_at >= CORPUS_INDEX_IDLE_CLOSE) return true;
  struct stat st {};
  if (::stat(entry.path.c_str(), &st) != 0) return true;
  // device and inode are written under the entry's own lock; an entry that
  // has not been opened yet (inode 0) is judged by its idle time alone.
  return entry.inode != 0 && (st.st_dev != entry.device || st.st_ino != entry.inode);
}

// Takes the dead entries out of the registry. They are handed back so that
// their connections close after the registry lock is released; an entry
// still in use closes when its user lets go of it.
std::vector<std::shared_ptr<Entry>> take_dead(Registry& r) {
  std::vector<std::shared_ptr<Entry>> dead;
  const auto now = r.time();
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    std::unique_lock<std::mutex> busy(it->second->lock, std::try_to_lock);
    if (busy.owns_lock() && is_dead(*it->second, now)) {
      busy.unlock();
      dead.push_back(std::move(it->second));
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
  return dead;
}

// Runs the sweep every CORPUS_INDEX_SWEEP_INTERVAL for the life of the
// process; started with the first index.
void start_sweeper(Registry& r) {
  if (r.sweeper_started) return;
  r.sweeper_started = true;
  std::thread([&r] {
    for (;;) {
      std::this_thread::sleep_for(CORPUS_INDEX_SWEEP_INTERVAL);
      std::vector<std::shared_ptr<Entry>> dead;
      {
        std::lock_guard guard(r.lock);
        dead = take_dead(r);
      }
    }
  }).detach();
}

std::shared_ptr<Entry> entry_for(const std::string& path) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  start_sweeper(r);
  auto it = r.entries.find(path);
  if (it == r.entries.end()) {
    if (r.entries.size() >= CORPUS_INDEX_MAX_BRAINS) {
      auto oldest = r.entries.begin();
      for (auto e = r.entries.begin(); e != r.entries.end(); ++e) {
        if (e->second->last_use < oldest->second->last_use) oldest = e;
      }
      r.entries.erase(oldest);  // users still holding it finish with their copy
    }
    auto entry = std::make_shared<Entry>();
    entry->path = path;
    it = r.entries.emplace(path, std::move(entry)).first;
  }
  it->second->last_use = ++r.clock;
  it->second->used_at = r.time();
  return it->second;
}

// Drops the index of a file that is gone, closing its connection.
void forget(const std::string& path) {
  Registry& r = registry();
  std::shared_ptr<Entry> gone;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(path);
  if (it == r.entries.end()) return;
  gone = std::move(it->second);
  r.entries.erase(it);
}

}  // namespace

std::optional<CorpusCounts> indexed_document_frequencies(brain::Connection& conn,
                                                         const std::vector<std::string>& words) {
  try {
    const std::string path = conn.filename();
    if (path.empty() || conn.in_transaction()) return std::nullopt;
    for (const std::string& word : words) {
      if (!is_index_word(word)) return std::nullopt;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      forget(path);
      return std::nullopt;
    }
    std::shared_ptr<Entry> entry = entry_for(path);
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

void clear_corpus_indexes() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.entries.clear();
}

void sweep_corpus_indexes() {
  Registry& r = registry();
  std::vector<std::shared_ptr<Entry>> dead;
  std::lock_guard guard(r.lock);
  dead = take_dead(r);
}

void set_corpus_index_clock(CorpusIndexClock clock) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.now = std::move(clock);
}

}  // namespace morvane::retrieval
