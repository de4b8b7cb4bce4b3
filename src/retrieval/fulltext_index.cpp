/*
 * Builds an in-memory index of one FTS5 table and ranks prefix queries over it with FTS5's own
 * bm25 arithmetic. The build tokenizes the rows of a scan once and leaves two views of the same
 * tokens: postings (term to rows) and forward lists (row to terms in text order). A search turns
 * each phrase into ids of the sorted dictionary, adds up partial scores from the postings, drops
 * rows that can no longer rank, and scores the rest exactly from the forward lists. Rows are known
 * by ordinals in ascending rowid, so comparing ordinals compares rowids. After the build only the
 * scratch pool and the phrase-count cache change, which is how several searches can share one
 * const index.
 */
#include "retrieval/fulltext_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <tuple>

#include "core/util/error.h"

namespace morvane::retrieval {
namespace {

// FTS5's bm25 constants, typed and spelled as FTS5 spells them so that every
// intermediate value rounds the same way.
constexpr double K1 = 1.2;
constexpr double B = 0.75;
// The floor for a phrase held by half of the rows or more, whose logarithm is zero or negative:
// with 10 rows and 6 hits, log(4.5 / 6.5) is below zero and this value is used. It keeps each
// weight positive, so partial sums only grow as phrases are added, which the pruning in search()
// relies on.
constexpr double MIN_IDF = 1e-6;
// FTS5 indexes at most this many bytes of a token.
constexpr int MAX_TOKEN_BYTES = 32768;
// Room for rounding when comparing a sum of upper bounds with a score.
constexpr double BOUND_SLACK = 1e-9;
// Phrases are added until what the others could add is below this share of
// the K-th best partial score.
constexpr double NEGLIGIBLE_REST = 0.01;
// The tag of a row whose value is not text (null, for one), and in search() the sign that a filter
// was not given. intern() never hands it out for a real value.
constexpr std::uint32_t NO_TAG = UINT32_MAX;
// Most phrases one search ranks (fts_query writes at most 12).
constexpr std::size_t MAX_PHRASES = 32;

// The declared column lists (white space removed) the index understands: the
// tokenizer and options are the defaults only when nothing else is declared.
constexpr const char* MEMORIES_COLUMNS = "memory_idUNINDEXED,text,kind,scope";
// Compared as a whole string, so a declaration with anything more, such as a tokenize or prefix
// option, differs and the build throws instead of splitting text by other rules than the table's.
constexpr const char* REPO_FILES_COLUMNS = "repo_root,path,snippet,language_guess";

// Every FTS row with the values of its indexed columns and what it joins to,
// in ascending rowid: the order in which a full-text scan yields matches.
// Rows after a given rowid only, for an index of the rows added since
// another was built.
constexpr const char* MEMORIES_SCAN_SQL =
    "SELECT f.text, f.kind, f.scope, m.rowid, m.kind, lower(m.scope), "
    "m.rowid IS NOT NULL AND m.invalidated_at IS NULL AND m.superseded_by IS NULL, f.rowid "
    "FROM memories_fts f LEFT JOIN memories m ON m.memory_id = f.memory_id WHERE f.rowid > ?1 ORDER BY f.rowid";
// The columns after the four indexed ones stand where build() reads them: the target, the filter
// value, the full-text rowid. A file row joins to nothing, so its own rowid is the target and
// repo_root is selected a second time as the filter value.
constexpr const char* REPO_FILES_SCAN_SQL =
    "SELECT repo_root, path, snippet, language_guess, rowid, repo_root, rowid FROM repo_files_fts "
    "WHERE rowid > ?1 ORDER BY rowid";

// Writes groups of 7 bits, the lowest first, with the high bit set on each byte but the last: 300
// becomes 0xAC 0x02. This is the reverse of the group order in SQLite's own varints, so the two
// readers are not interchangeable.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The bytes put_varint would write: 1 up to 127, 2 from 128, 3 from 16384. The build lays out the
// postings by these sizes before writing them, so the two must agree to the byte.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Moves `p` past the value. There is no end to check against: callers start at an offset the build
// recorded and test for the end only between whole entries.
inline std::uint64_t get_varint(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  int shift = 0;
  while (*p & 0x80) {
    v |= static_cast<std::uint64_t>(*p++ & 0x7f) << shift;
    shift += 7;
  }
  v |= static_cast<std::uint64_t>(*p++) << shift;
  return v;
}

// Drops the blanks inside the declaration too, so "memory_id UNINDEXED, text" and the same list
// spread over several lines both become "memory_idUNINDEXED,text".
std::string strip_blanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  }
  return out;
}

// The column list of the table's CREATE statement, white space removed.
std::string declared_columns(brain::Connection& conn, const char* table) {
  brain::Statement s = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  s.bind(1, table);
  if (!s.step()) throw morvane::Error(std::string("no table ") + table);
  // The match below is by exact case: "CREATE VIRTUAL TABLE t USING fts5(a, b)" yields "a,b",
  // while a statement spelling the module "FTS5" is refused like any other table, and the build
  // fails.
  const std::string sql = strip_blanks(s.text(0));
  const std::string head = "USINGfts5(";
  const auto at = sql.find(head);
  if (at == std::string::npos || sql.empty() || sql.back() != ')') {
    throw morvane::Error(std::string("not an fts5 table: ") + table);
  }
  return sql.substr(at + head.size(), sql.size() - at - head.size() - 1);
}

// SQLite hands out the FTS5 interface through a function call: the address of `api` is bound as a
// typed pointer and fts5() writes through it while the statement steps. The type string must be
// exactly "fts5_api_ptr", or the pointer reads as null there and `api` stays null.
fts5_api* fts5_interface(brain::Connection& conn) {
  fts5_api* api = nullptr;
  brain::Statement s = conn.prepare("SELECT fts5(?1)");
  sqlite3_bind_pointer(s.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  s.step();
  if (api == nullptr || api->iVersion < 2) throw morvane::Error("fts5 interface unavailable");
  return api;
}

// The default tokenizer of an FTS5 table, created with no arguments as a
// table declared without a tokenize option gets it.
class DefaultTokenizer {
 public:
  explicit DefaultTokenizer(brain::Connection& conn) {
    fts5_api* api = fts5_interface(conn);
    void* user = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &user, &module_) != SQLITE_OK) {
      throw morvane::Error("fts5 tokenizer unicode61 unavailable");
    }
    // No arguments means the defaults of unicode61. That equals the table's own tokenizer only
    // because build() has already refused tables that declare options.
    if (module_.xCreate(user, nullptr, 0, &tokenizer_) != SQLITE_OK) {
      throw morvane::Error("fts5 tokenizer unicode61 failed to start");
    }
  }
  DefaultTokenizer(const DefaultTokenizer&) = delete;
  DefaultTokenizer& operator=(const DefaultTokenizer&) = delete;
  ~DefaultTokenizer() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
  }

  // Hands each token to sink.token(text, bytes) in text order. A null or empty value yields no
  // tokens and counts as a column of length zero.
  template <typename Sink>
  void tokenize(const char* text, int bytes, Sink& sink) {
    if (text == nullptr || bytes <= 0) return;
    auto callback = [](void* ctx, int flags, const char* token, int n, int, int) -> int {
      if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_ERROR;  // never from unicode61
      // Cut as FTS5 cuts it, so that two long tokens sharing their first 32768 bytes are one term
      // here as they are in the table.
      static_cast<Sink*>(ctx)->token(token, std::min(n, MAX_TOKEN_BYTES));
      return SQLITE_OK;
    };
    // The callback's error code comes back as the result here, so a colocated token ends in this
    // exception, and with it the build, instead of shifting the positions that phrases are matched
    // by.
    if (module_.xTokenize(tokenizer_, &sink, FTS5_TOKENIZE_DOCUMENT, text, bytes, callback) != SQLITE_OK) {
      throw morvane::Error("fts5 tokenizer failed");
    }
  }

 private:
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

// Together with std::equal_to<> this lets the map be searched by a string_view, so a std::string
// is made only for a token not seen before and not for each occurrence.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Collects the tokens of all rows under provisional ids.
struct TokenSink {
  // Ids are given in order of first sight, and `tokens` runs on through columns and rows without
  // separators; build() cuts it up by its column counts. The text "red red fox" gives red 0 and
  // fox 1, counts {2, 1} and tokens {0, 0, 1}.
  std::unordered_map<std::string, std::uint32_t, ViewHash, std::equal_to<>> ids;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint32_t> tokens;

  void token(const char* text, int n) {
    const std::string_view t(text, static_cast<std::size_t>(n));
    auto it = ids.find(t);
    if (it == ids.end()) {
      it = ids.emplace(std::string(t), static_cast<std::uint32_t>(counts.size())).first;
      counts.push_back(0);
    }
    ++counts[it->second];
    tokens.push_back(it->second);
  }
};

// Gives equal texts equal small numbers, so a filter compares integers per row instead of strings.
// The text is fetched before its byte count, since the count must be that of the UTF-8 form.
std::uint32_t intern(std::unordered_map<std::string, std::uint32_t>& tags, sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return NO_TAG;
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  const std::string value(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  auto [it, inserted] = tags.try_emplace(value, static_cast<std::uint32_t>(tags.size()));
  // The largest tag given out is NO_TAG - 2. That leaves NO_TAG - 1 free for filters_as() to stand
  // for a value no row has.
  if (tags.size() >= NO_TAG) throw morvane::Error("too many distinct values");
  return it->second;
}

struct Scored {
  double score;
  std::uint32_t row;
};

// a ranks before b: the larger score, then the earlier row.
bool ranks_before(const Scored& a, const Scored& b) {
  // Ordinals differ between rows, so this is a total order: the cut at `count` picks the same rows
  // whatever order they were met in, and equal scores fall in ascending rowid.
  return a.score > b.score || (a.score == b.score && a.row < b.row);
}

}  // namespace

// Scratch of one search, sized to the index: per row, the frequency of the
// phrase being added, the partial score and whether the row was met; the
// rows met so far. All per-row values are zero between searches.
struct FullTextIndex::Scratch {
  explicit Scratch(std::size_t rows)
      : seen((rows + 63) / 64, 0), frequency(rows, 0), partial(rows, 0.0), met_flag(rows, 0) {}

  // One bit per row, 64 to a word, so 100 rows take 2 words. Used only to count a phrase's
  // distinct rows, and cleared by reset_seen() before each count, not by finish().
  std::vector<std::uint64_t> seen;
  // The decoded tokens of the column being matched, kept here so that the allocation is reused
  // from row to row.
  std::vector<std::uint32_t> column;
  std::vector<std::uint32_t> frequency;
  std::vector<double> partial;
  std::vector<std::uint8_t> met_flag;
  std::vector<std::uint32_t> met_rows;
  std::vector<std::uint32_t> phrase_rows;

  // Covers the arrays sized at construction, 13 bytes and one bit per row: about 1.3 MB for
  // 100,000 rows. The lists that grow during a search are not part of the figure.
  static std::size_t bytes_for(std::size_t rows) {
    return sizeof(Scratch) + (rows + 63) / 64 * sizeof(std::uint64_t) +
           rows * (sizeof(std::uint32_t) + sizeof(double) + sizeof(std::uint8_t));
  }

  // Marks the row and tells whether it was marked before. On false the caller must add the row to
  // met_rows, because finish() clears only rows listed there.
  bool met(std::uint32_t row) {
    if (met_flag[row]) return true;
    met_flag[row] = 1;
    return false;
  }
  // Leaves every per-row value zero again (also after an exception).
  void finish() {
    // Walks the touched rows rather than whole arrays, so cleaning up after a narrow query on a
    // large index stays cheap.
    for (std::uint32_t r : met_rows) {
      partial[r] = 0.0;
      met_flag[r] = 0;
    }
    // After a finished phrase these are zero already; the loop matters when an exception leaves a
    // phrase half gathered.
    for (std::uint32_t r : phrase_rows) frequency[r] = 0;
    met_rows.clear();
    phrase_rows.clear();
  }

  void reset_seen() { std::fill(seen.begin(), seen.end(), 0); }
  // Returns whether the row was already seen. Row 70 is bit 6 of word 1.
  bool test_and_set(std::uint32_t row) {
    std::uint64_t& word = seen[row >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (row & 63);
    if (word & bit) return true;
    word |= bit;
    return false;
  }
};

// A scratch lent to one search, given back (clean) when the search ends.
class FullTextIndex::ScratchLease {
 public:
  ScratchLease(const FullTextIndex& index, std::unique_ptr<Scratch> scratch)
      : index_(&index), scratch_(std::move(scratch)) {}
  ScratchLease(ScratchLease&& other) noexcept = default;
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ScratchLease& operator=(ScratchLease&&) = delete;
  ~ScratchLease() {
    // Moved from: the scratch went to another lease, which gives it back.
    if (!scratch_) return;
    scratch_->finish();
    std::lock_guard guard(index_->scratch_lock_);
    // One idle scratch is enough for searches that follow each other; the extra ones made for
    // overlapping searches go away when these end. Both branches make the wait condition in
    // borrow_scratch() true, so one waiter is woken either way.
    if (index_->idle_scratch_.empty()) {
      index_->idle_scratch_.push_back(std::move(scratch_));
    } else {
      --index_->scratch_made_;  // one is kept; this one is freed
    }
    index_->scratch_returned_.notify_one();
  }
  Scratch& operator*() const { return *scratch_; }

 private:
  const FullTextIndex* index_;
  std::unique_ptr<Scratch> scratch_;
};

FullTextIndex::~FullTextIndex() = default;

// Takes the idle scratch if there is one, else makes a new one up to FULLTEXT_SEARCHES_AT_ONCE,
// else waits for a lease to end. A caller must hold no other lease on this index: with the limit
// reached, holders waiting for a second one would wait for each other. The helpers of a search
// therefore take the scratch as a parameter.
FullTextIndex::ScratchLease FullTextIndex::borrow_scratch() const {
  std::unique_lock guard(scratch_lock_);
  scratch_returned_.wait(guard, [&] { return !idle_scratch_.empty() || scratch_made_ < FULLTEXT_SEARCHES_AT_ONCE; });
  if (!idle_scratch_.empty()) {
    std::unique_ptr<Scratch> s = std::move(idle_scratch_.back());
    idle_scratch_.pop_back();
    return ScratchLease(*this, std::move(s));
  }
  // The place is taken before the lock is released, so other threads cannot pass the limit while
  // the arrays are allocated outside it. If the allocation fails, the place is given back and a
  // waiter may try.
  ++scratch_made_;
  guard.unlock();
  try {
    return ScratchLease(*this, std::make_unique<Scratch>(targets_.size()));
  } catch (...) {
    guard.lock();
    --scratch_made_;
    scratch_returned_.notify_one();
    throw;
  }
}

std::size_t FullTextIndex::scratch_bytes() const {
  std::lock_guard guard(scratch_lock_);
  return scratch_made_ * Scratch::bytes_for(targets_.size());
}

void FullTextIndex::release_idle_scratch() const {
  // Declared before the guard and so destroyed after it: the memory is freed once the lock is
  // released. Scratch lent to running searches is not touched.
  std::vector<std::unique_ptr<Scratch>> idle;
  std::lock_guard guard(scratch_lock_);
  scratch_made_ -= idle_scratch_.size();
  idle.swap(idle_scratch_);
}

// A parsed phrase in terms of this index. For "foo_ba*", `leading` holds the id of "foo" and [lo,
// hi) spans the terms that start with "ba"; `hi` itself is outside the range.
struct FullTextIndex::Phrase {
  std::string key;                     // the bareword, for the row-count cache
  bool never = false;                  // no row can hold it
  std::vector<std::uint32_t> leading;  // lexical ids of all terms but the last
  std::uint32_t lo = 0;                // lexical range of the last term's prefix
  std::uint32_t hi = 0;
};

// Accepts barewords of a-z, 0-9 and underscore, each ending in '*', joined by " OR "; anything
// else gives nullopt. An underscore parts terms: "red* OR foo_ba*" becomes {{"red"}, {"foo",
// "ba"}}, and repeated or outer underscores add no empty terms.
std::optional<PrefixQuery> parse_prefix_query(std::string_view expression) {
  PrefixQuery q;
  constexpr std::string_view SEPARATOR = " OR ";
  while (true) {
    const std::size_t end = expression.find(SEPARATOR);
    std::string_view word = expression.substr(0, end);
    if (word.size() < 2 || word.back() != '*') return std::nullopt;
    word.remove_suffix(1);
    std::vector<std::string> terms;
    std::string part;
    for (char c : word) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        part += c;
      } else if (c == '_') {
        if (!part.empty()) terms.push_back(std::move(part));
        part.clear();
      } else {
        return std::nullopt;
      }
    }
    if (!part.empty()) terms.push_back(std::move(part));
    // A word of underscores alone adds an empty phrase instead of being dropped. It matches
    // nothing, but keeps its position, by which counts and weights are looked up later.
    q.phrases.push_back(std::move(terms));
    if (end == std::string_view::npos) break;
    expression.remove_prefix(end + SEPARATOR.size());
  }
  return q;
}

// Indexes the rows with rowids above `after_rowid` as `conn` sees them and throws on whatever it
// cannot reproduce. It works in steps: scan and tokenize, sort the dictionary, renumber the terms
// by frequency, write the forward lists while sizing the postings, then write the postings. The
// caller supplies the read transaction if several tables must agree.
std::unique_ptr<FullTextIndex> FullTextIndex::build(brain::Connection& conn, FullTextTable table,
                                                    std::int64_t after_rowid) {
  const bool memories = table == FullTextTable::Memories;
  const char* name = memories ? "memories_fts" : "repo_files_fts";
  if (declared_columns(conn, name) != (memories ? MEMORIES_COLUMNS : REPO_FILES_COLUMNS)) {
    throw morvane::Error(std::string("unexpected declaration of ") + name);
  }
  auto index = std::make_unique<FullTextIndex>();
  FullTextIndex& ix = *index;
  // Only indexed columns count: memory_id is declared UNINDEXED, so it adds neither tokens nor row
  // length.
  ix.columns_ = memories ? 3 : 4;
  DefaultTokenizer tokenizer(conn);
  TokenSink sink;
  std::vector<std::uint32_t> column_counts;  // rows * columns

  brain::Statement scan = conn.prepare(memories ? MEMORIES_SCAN_SQL : REPO_FILES_SCAN_SQL);
  scan.bind(1, after_rowid);
  sqlite3_stmt* st = scan.raw();
  while (scan.step()) {
    std::uint32_t length = 0;
    for (int col = 0; col < ix.columns_; ++col) {
      const auto before = sink.tokens.size();
      // The value as FTS5 tokenized it: its text form, every byte of it.
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      tokenizer.tokenize(text, sqlite3_column_bytes(st, col), sink);
      const auto n = static_cast<std::uint32_t>(sink.tokens.size() - before);
      column_counts.push_back(n);
      length += n;
    }
    ix.lengths_.push_back(length);
    const int target_col = ix.columns_;
    ix.fts_rowids_.push_back(sqlite3_column_int64(st, memories ? target_col + 4 : target_col + 2));
    if (memories) {
      const bool eligible = sqlite3_column_int(st, target_col + 3) != 0;
      // A row whose memory is missing, invalidated or superseded stays in the index with target
      // -1. bm25 takes its statistics from the whole table, so leaving the row out would shift the
      // scores of the others; the search only refuses to return it.
      ix.targets_.push_back(eligible ? sqlite3_column_int64(st, target_col) : -1);
      ix.first_tag_.push_back(intern(ix.first_tags_, st, target_col + 1));
      ix.second_tag_.push_back(intern(ix.second_tags_, st, target_col + 2));
    } else {
      ix.targets_.push_back(sqlite3_column_int64(st, target_col));
      ix.first_tag_.push_back(intern(ix.first_tags_, st, target_col + 1));
      // Repo files have a single filter value. As second_tags_ stays empty for them, a search
      // given a second filter returns no rows.
      ix.second_tag_.push_back(NO_TAG);
    }
  }
  if (ix.targets_.size() >= UINT32_MAX) throw morvane::Error("too many rows");

  // Dictionary in byte order; frequency ids for the row token lists.
  const std::size_t terms = sink.counts.size();
  // Points at the keys inside sink.ids, so it may be used only until that map is emptied below.
  std::vector<const std::string*> by_id(terms);
  for (const auto& [text, id] : sink.ids) by_id[id] = &text;
  std::vector<std::uint32_t> order(terms);
  std::iota(order.begin(), order.end(), 0u);
  // In byte order the terms sharing a prefix stand side by side, so a prefix query is one range of
  // ids.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return *by_id[a] < *by_id[b]; });
  std::vector<std::uint32_t> lexical(terms);
  ix.term_offsets_.reserve(terms + 1);
  for (std::uint32_t lex = 0; lex < terms; ++lex) {
    lexical[order[lex]] = lex;
    ix.term_offsets_.push_back(static_cast<std::uint32_t>(ix.term_bytes_.size()));
    ix.term_bytes_.insert(ix.term_bytes_.end(), by_id[order[lex]]->begin(), by_id[order[lex]]->end());
  }
  ix.term_offsets_.push_back(static_cast<std::uint32_t>(ix.term_bytes_.size()));
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return sink.counts[a] != sink.counts[b] ? sink.counts[a] > sink.counts[b] : a < b;
  });
  // Terms now have three numbers: provisional (first seen), lexical (dictionary place) and
  // frequency (most used first). The forward lists store the last, since the 128 commonest terms
  // then take one byte each. For the text "b a b", provisional ids are b 0, a 1; lexical a 0, b 1;
  // frequency b 0, a 1; and lexical_of_ is {1, 0}.
  std::vector<std::uint32_t> frequency(terms);
  ix.lexical_of_.resize(terms);
  for (std::uint32_t f = 0; f < terms; ++f) {
    frequency[order[f]] = f;
    ix.lexical_of_[f] = lexical[order[f]];
  }
  sink.ids = {};

  // Row token lists; postings of (row delta, frequency in the row) in two
  // passes (sizes, then bytes).
  const std::size_t rows = ix.targets_.size();
  // Starting at -1 makes the first delta the row plus one: rows 4 and 9 are stored as 5 and 5.
  // Each reader of the postings starts from -1 too.
  std::vector<std::int64_t> previous(terms, -1);
  std::vector<std::uint64_t> posting_bytes(terms, 0);
  ix.max_frequency_.assign(terms, 0);
  ix.min_length_.assign(terms, UINT32_MAX);
  ix.forward_offsets_.reserve(rows + 1);
  std::vector<std::uint32_t> row_terms;
  // Calls `each(lex, frequency)` for the distinct terms of `row`, whose
  // tokens start at `at`.
  auto distinct_terms = [&](std::size_t row, std::size_t at, auto&& each) {
    // Sorting the row's ids brings equal terms together, and the length of each run is the term's
    // frequency across the row's columns. The token count is returned so the caller can step to
    // the next row.
    std::size_t n = 0;
    for (int col = 0; col < ix.columns_; ++col) n += column_counts[row * static_cast<std::size_t>(ix.columns_) + col];
    row_terms.clear();
    for (std::size_t k = 0; k < n; ++k) row_terms.push_back(lexical[sink.tokens[at + k]]);
    std::sort(row_terms.begin(), row_terms.end());
    for (std::size_t k = 0; k < row_terms.size();) {
      std::size_t j = k;
      while (j < row_terms.size() && row_terms[j] == row_terms[k]) ++j;
      each(row_terms[k], static_cast<std::uint32_t>(j - k));
      k = j;
    }
    return n;
  };
  std::size_t at = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    // A row's forward list is, per column, the token count and then the ids in text order: columns
    // of 2, 0 and 1 tokens are written as 2 x y 0 1 z. Phrase matching needs both the order and
    // the column borders.
    ix.forward_offsets_.push_back(ix.forward_.size());
    std::size_t k = at;
    for (int col = 0; col < ix.columns_; ++col) {
      const std::uint32_t n = column_counts[row * static_cast<std::size_t>(ix.columns_) + col];
      put_varint(ix.forward_, n);
      for (std::uint32_t t = 0; t < n; ++t) put_varint(ix.forward_, frequency[sink.tokens[k++]]);
    }
    at += distinct_terms(row, at, [&](std::uint32_t lex, std::uint32_t tf) {
      posting_bytes[lex] += varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(row) - previous[lex]));
      posting_bytes[lex] += varint_size(tf);
      previous[lex] = static_cast<std::int64_t>(row);
      // The term's largest frequency and the shortest row holding it; search() derives from them
      // the most a phrase can add to a row's score.
      ix.max_frequency_[lex] = std::max(ix.max_frequency_[lex], tf);
      ix.min_length_[lex] = std::min(ix.min_length_[lex], ix.lengths_[row]);
    });
  }
  ix.forward_offsets_.push_back(ix.forward_.size());
  ix.posting_offsets_.resize(terms + 1);
  std::uint64_t total = 0;
  for (std::size_t lex = 0; lex < terms; ++lex) {
    // Running sums of the sizes, with the total as one extra entry so that each list ends where
    // the next begins: sizes {3, 5} give offsets {0, 3, 8}.
    ix.posting_offsets_[lex] = total;
    total += posting_bytes[lex];
  }
  ix.posting_offsets_[terms] = total;
  ix.postings_.resize(total);
  std::vector<std::uint64_t> cursor(ix.posting_offsets_.begin(), ix.posting_offsets_.end() - 1);
  // The second pass must see the same deltas as the first, or the bytes written would not fill the
  // places measured for them.
  std::fill(previous.begin(), previous.end(), -1);
  // The encoding of put_varint, but written at the term's own cursor, since the lists of different
  // terms are filled side by side.
  auto put = [&](std::uint32_t lex, std::uint64_t v) {
    while (v >= 0x80) {
      ix.postings_[cursor[lex]++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    ix.postings_[cursor[lex]++] = static_cast<std::uint8_t>(v);
  };
  at = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    at += distinct_terms(row, at, [&](std::uint32_t lex, std::uint32_t tf) {
      put(lex, static_cast<std::uint64_t>(static_cast<std::int64_t>(row) - previous[lex]));
      put(lex, tf);
      previous[lex] = static_cast<std::int64_t>(row);
    });
  }
  for (std::uint32_t n : ix.lengths_) ix.total_tokens_ += n;
  // This vector grew by appending, and memory_bytes() counts capacity, so its spare room would
  // otherwise be charged to the cache.
  ix.forward_.shrink_to_fit();
  return index;
}

std::string_view FullTextIndex::term(std::uint32_t lex) const {
  return std::string_view(term_bytes_.data() + term_offsets_[lex], term_offsets_[lex + 1] - term_offsets_[lex]);
}

// The half-open range of lexical ids whose terms start with `prefix`, by two binary searches: the
// first term not below the prefix, then the end of the run that starts with it. For ba, bar, bat,
// cat and the prefix "ba" the range is [0, 3). With no match both ends are equal.
std::pair<std::uint32_t, std::uint32_t> FullTextIndex::prefix_range(std::string_view prefix) const {
  const auto terms = static_cast<std::uint32_t>(term_offsets_.size() - 1);
  std::uint32_t lo = 0, hi = terms;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (term(mid) < prefix) lo = mid + 1; else hi = mid;
  }
  std::uint32_t end = lo;
  hi = terms;
  while (end < hi) {
    const std::uint32_t mid = end + (hi - end) / 2;
    if (term(mid).substr(0, prefix.size()) == prefix) end = mid + 1; else hi = mid;
  }
  return {lo, end};
}

std::optional<std::uint32_t> FullTextIndex::exact_term(std::string_view word) const {
  const auto [lo, hi] = prefix_range(word);
  // A term equal to the prefix sorts before its extensions, so it can only be the first of the
  // range.
  if (lo < hi && term(lo) == word) return lo;
  return std::nullopt;
}

// Gives one Phrase for each phrase of the query, in the same order, even for those that match
// nothing, so that positions keep agreeing with the weights and shared counts.
std::vector<FullTextIndex::Phrase> FullTextIndex::resolve(const PrefixQuery& query) const {
  std::vector<Phrase> out;
  for (const auto& terms : query.phrases) {
    Phrase p;
    for (const std::string& t : terms) {
      // Terms from the parser hold no underscore, so the joined key is unambiguous and equals that
      // of any other spelling with the same terms.
      if (!p.key.empty()) p.key += '_';
      p.key += t;
    }
    if (terms.empty()) {
      p.never = true;
    } else {
      for (std::size_t i = 0; i + 1 < terms.size(); ++i) {
        auto lex = exact_term(terms[i]);
        if (!lex) {
          // A leading term must match in full, so one absent from the dictionary rules the phrase
          // out. `leading` is then incomplete; users of a phrase check `never` before reading it.
          p.never = true;
          break;
        }
        p.leading.push_back(*lex);
      }
      std::tie(p.lo, p.hi) = prefix_range(terms.back());
      if (p.lo == p.hi) p.never = true;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// How many rows hold the phrase, rows never returned included, because the weight is taken over
// the whole table. The index does not change after its build, so a cached count stays right.
std::int64_t FullTextIndex::phrase_rows(const Phrase& phrase, Scratch& s) const {
  if (phrase.never) return 0;
  if (auto known = phrase_rows_cache_.find(phrase.key)) return *known;
  std::int64_t count = 0;
  if (phrase.leading.empty()) {
    // A row holding both "bar" and "bat" is in two posting lists but is one hit for "ba*", hence
    // the bits.
    s.reset_seen();
    for (std::uint32_t lex = phrase.lo; lex < phrase.hi; ++lex) {
      const std::uint8_t* p = postings_.data() + posting_offsets_[lex];
      const std::uint8_t* end = postings_.data() + posting_offsets_[lex + 1];
      std::int64_t row = -1;
      while (p < end) {
        row += static_cast<std::int64_t>(get_varint(p));
        get_varint(p);  // the frequency
        if (!s.test_and_set(static_cast<std::uint32_t>(row))) ++count;
      }
    }
  } else {
    // A row with the phrase must hold its first term, so that term's postings give the candidates.
    // Postings carry no positions, so each candidate is checked in its forward list.
    const std::uint8_t* p = postings_.data() + posting_offsets_[phrase.leading[0]];
    const std::uint8_t* end = postings_.data() + posting_offsets_[phrase.leading[0] + 1];
    std::int64_t row = -1;
    while (p < end) {
      row += static_cast<std::int64_t>(get_varint(p));
      get_varint(p);  // the frequency
      if (phrase_frequency(static_cast<std::uint32_t>(row), phrase, s) > 0) ++count;
    }
  }
  phrase_rows_cache_.put(phrase.key, count);
  return count;
}

// An upper bound of what a phrase adds to the score of a row of `length`
// tokens or more, holding it at most `frequency` times: its contribution
// grows with the frequency and falls with the row's length.
static double phrase_bound(double frequency, double idf, double length, double avgdl) {
  // The formula of score_row() at its most favourable values, raised a little for rounding. With
  // frequency 1, weight 1 and a row of average length it is 2.2 / 2.2 = 1 before the slack.
  const double value = idf * ((frequency * (K1 + 1.0)) / (frequency + K1 * (1 - B + B * length / avgdl)));
  return value * (1.0 + BOUND_SLACK);
}

// The most times `phrase` can occur in one row.
double FullTextIndex::most_frequent(const Phrase& phrase) const {
  if (phrase.never) return 0.0;
  // A phrase cannot occur more often than its first term. A lone prefix may match several terms of
  // one row, so their maxima are added: 2 for "bar" and 3 for "bat" allow 5, even if no row
  // reaches it.
  if (!phrase.leading.empty()) return max_frequency_[phrase.leading[0]];
  double f = 0.0;
  for (std::uint32_t lex = phrase.lo; lex < phrase.hi; ++lex) f += max_frequency_[lex];
  return f;
}

// Adds each phrase's occurrences in the row to freq[i], which the caller must have zeroed, and
// tells whether any phrase occurs. Columns are matched one at a time, so a phrase cannot run from
// the end of one column into the next.
bool FullTextIndex::count_phrases(std::uint32_t row, const std::vector<Phrase>& phrases, double* freq,
                                  Scratch& s) const {
  const std::size_t n_phrases = phrases.size();
  bool matched = false;
  std::vector<std::uint32_t>& column = s.column;
  const std::uint8_t* p = forward_.data() + forward_offsets_[row];
  for (int col = 0; col < columns_; ++col) {
    const auto n = static_cast<std::size_t>(get_varint(p));
    column.resize(n);
    for (std::size_t k = 0; k < n; ++k) column[k] = lexical_of_[get_varint(p)];
    for (std::size_t i = 0; i < n_phrases; ++i) {
      const Phrase& ph = phrases[i];
      if (ph.never) continue;
      const std::size_t lead = ph.leading.size();
      if (n <= lead) continue;
      std::size_t hits = 0;
      // Tries each start that leaves room for the whole phrase: leading terms must be equal, the
      // last need only fall in the prefix range. The column "foo bar foo bat" holds foo_ba* at 0
      // and 2, so 2 hits.
      for (std::size_t k = 0; k + lead < n; ++k) {
        bool ok = true;
        for (std::size_t j = 0; j < lead; ++j) {
          if (column[k + j] != ph.leading[j]) {
            ok = false;
            break;
          }
        }
        const std::uint32_t last = column[k + lead];
        if (ok && last >= ph.lo && last < ph.hi) ++hits;
      }
      if (hits > 0) {
        freq[i] += static_cast<double>(hits);
        matched = true;
      }
    }
  }
  return matched;
}

// Overwrites only s.column, so it may be called while a count or a search is using the other parts
// of the same scratch.
std::uint32_t FullTextIndex::phrase_frequency(std::uint32_t row, const Phrase& phrase, Scratch& s) const {
  double freq[1] = {0.0};
  count_phrases(row, std::vector<Phrase>{phrase}, freq, s);
  return static_cast<std::uint32_t>(freq[0]);
}

bool FullTextIndex::score_row(std::uint32_t row, const std::vector<Phrase>& phrases, const std::vector<double>& idf,
                              double avgdl, double& score, Scratch& s) const {
  // A fixed array, which is why search() turns away queries of more than MAX_PHRASES phrases.
  double freq[MAX_PHRASES] = {};
  if (!count_phrases(row, phrases, freq, s)) return false;
  // FTS5's arithmetic, term for term.
  const double D = static_cast<double>(lengths_[row]);
  double sum = 0.0;
  // Sums in query order, since floating-point addition depends on order. The partial sums of
  // search() add the same parts in another order, so they serve only to choose rows, not as
  // results. A phrase the row lacks adds zero.
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    sum += idf[i] * ((freq[i] * (K1 + 1.0)) / (freq[i] + K1 * (1 - B + B * D / avgdl)));
  }
  score = sum;
  return true;
}

std::vector<std::int64_t> FullTextIndex::phrase_row_counts(const PrefixQuery& query) const {
  std::vector<std::int64_t> counts;
  // Still one count per phrase, so a caller adding the counts of two indexes can go by position.
  if (targets_.empty()) return std::vector<std::int64_t>(query.phrases.size(), 0);
  const std::vector<Phrase> phrases = resolve(query);
  ScratchLease lease = borrow_scratch();
  for (const Phrase& p : phrases) counts.push_back(phrase_rows(p, *lease));
  return counts;
}

std::optional<std::uint32_t> FullTextIndex::ordinal_of(std::int64_t fts_rowid) const {
  // The build scanned in ascending rowid, so the list is sorted and the position found is the
  // ordinal.
  auto it = std::lower_bound(fts_rowids_.begin(), fts_rowids_.end(), fts_rowid);
  if (it == fts_rowids_.end() || *it != fts_rowid) return std::nullopt;
  return static_cast<std::uint32_t>(it - fts_rowids_.begin());
}

// Whether the row was built with these filter values. An absent value equals only a row whose
// value was not text, since both are NO_TAG.
bool FullTextIndex::filters_as(std::uint32_t ordinal, const std::optional<std::string>& first,
                               const std::optional<std::string>& second) const {
  auto tag = [](const std::unordered_map<std::string, std::uint32_t>& tags, const std::optional<std::string>& v) {
    if (!v) return NO_TAG;
    auto it = tags.find(*v);
    return it == tags.end() ? NO_TAG - 1 : it->second;  // a value never seen matches no row's
  };
  return first_tag_[ordinal] == tag(first_tags_, first) && second_tag_[ordinal] == tag(second_tags_, second);
}

// The ordinals, ascending, of rows now returned as one of `targets`, which must be sorted. Targets
// are read through `rejoined`, so a row changed earlier is found by what it became, not by what
// was built. This passes over the whole index once; the range test spares most rows the binary
// search when the targets lie close together.
std::vector<std::uint32_t> FullTextIndex::ordinals_targeting(const std::vector<std::int64_t>& targets,
                                                             const RejoinedRows* rejoined) const {
  std::vector<std::uint32_t> out;
  if (targets.empty()) return out;
  const std::int64_t lo = targets.front(), hi = targets.back();
  for (std::size_t o = 0; o < targets_.size(); ++o) {
    const std::int64_t t = target_of(static_cast<std::uint32_t>(o), rejoined);
    if (t >= lo && t <= hi && std::binary_search(targets.begin(), targets.end(), t)) {
      out.push_back(static_cast<std::uint32_t>(o));
    }
  }
  return out;
}

// Precondition: the ordinal has an entry here, which is what its bit in marked_ says.
std::int64_t RejoinedRows::target(std::uint32_t ordinal) const {
  auto it = std::lower_bound(targets_.begin(), targets_.end(), ordinal,
                             [](const auto& entry, std::uint32_t o) { return entry.first < o; });
  return it->second;
}

// Merges the changes into the sorted list. The sort is stable, so of several changes to one row
// the last given wins, which follow_memories() relies on when it first sets rows to -1 and then to
// what they now are. Changes of row 7 to -1 and then to its built target 42 leave no entry for it.
void RejoinedRows::set(std::vector<Rejoin> changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const Rejoin& a, const Rejoin& b) { return a.ordinal < b.ordinal; });
  std::vector<std::pair<std::uint32_t, std::int64_t>> merged;
  merged.reserve(targets_.size() + changes.size());
  auto kept = targets_.begin();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Rejoin& c = changes[i];
    if (i + 1 < changes.size() && changes[i + 1].ordinal == c.ordinal) continue;  // a later one wins
    for (; kept != targets_.end() && kept->first < c.ordinal; ++kept) merged.push_back(*kept);
    // The old entry is passed over: the change replaces it, or removes it when the row is back to
    // its built target.
    if (kept != targets_.end() && kept->first == c.ordinal) ++kept;
    std::uint64_t& word = marked_[c.ordinal >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (c.ordinal & 63);
    if (c.target == c.built) {
      word &= ~bit;
    } else {
      word |= bit;
      merged.emplace_back(c.ordinal, c.target);
    }
  }
  merged.insert(merged.end(), kept, targets_.end());
  merged.shrink_to_fit();
  targets_ = std::move(merged);
}

std::size_t RejoinedRows::memory_bytes() const {
  return sizeof(*this) + marked_.capacity() * sizeof(std::uint64_t) + targets_.capacity() * sizeof(targets_[0]);
}

// Ranks the rows passing the filter and returns at most `count`, best first. `shared` replaces
// this index's own totals, so that scores from two indexes can be compared; `rejoined` replaces
// the built targets of changed rows. Partial sums choose the candidates and score_row() gives the
// values returned.
std::vector<RankedRow> FullTextIndex::search(const PrefixQuery& query, std::size_t count, const RowFilter& filter,
                                             const SharedStatistics* shared, const RejoinedRows* rejoined) const {
  std::vector<RankedRow> out;
  const auto rows = static_cast<std::int64_t>(targets_.size());
  if (count == 0 || rows == 0 || query.phrases.empty() || query.phrases.size() > MAX_PHRASES) return out;
  std::uint32_t want_first = NO_TAG, want_second = NO_TAG;
  if (filter.first) {
    auto it = first_tags_.find(*filter.first);
    // No row was built with this value, so none can pass.
    if (it == first_tags_.end()) return out;
    want_first = it->second;
  }
  if (filter.second) {
    auto it = second_tags_.find(*filter.second);
    if (it == second_tags_.end()) return out;
    want_second = it->second;
  }

  const std::vector<Phrase> phrases = resolve(query);
  const std::size_t n = phrases.size();
  ScratchLease lease = borrow_scratch();
  Scratch& s = *lease;
  std::vector<double> idf(n);
  const std::int64_t nRow = shared ? shared->rows : rows;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t nHit = shared ? shared->phrase_rows[i] : phrase_rows(phrases[i], s);
    // Rare phrases weigh more: 9 hits in 1000 rows give log(991.5 / 9.5), about 4.65.
    double v = std::log((nRow - nHit + 0.5) / (nHit + 0.5));
    if (v <= 0.0) v = MIN_IDF;
    idf[i] = v;
  }
  const double avgdl = static_cast<double>(shared ? shared->tokens : total_tokens_) / static_cast<double>(nRow);

  // Visit the phrases by falling bound: what each can add to any row, at
  // its largest frequency in a row and in its shortest row.
  std::vector<std::size_t> visit;
  std::vector<double> most(n, 0.0), frequency(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (phrases[i].never) continue;
    visit.push_back(i);
    // A part of the score falls as the row gets longer, so the shortest row holding the term gives
    // the bound. For a longer phrase the first term stands in, since its rows include those of the
    // phrase.
    std::uint32_t shortest = UINT32_MAX;
    const std::uint32_t first = phrases[i].leading.empty() ? phrases[i].lo : phrases[i].leading[0];
    const std::uint32_t last = phrases[i].leading.empty() ? phrases[i].hi : phrases[i].leading[0] + 1;
    for (std::uint32_t lex = first; lex < last; ++lex) shortest = std::min(shortest, min_length_[lex]);
    frequency[i] = most_frequent(phrases[i]);
    most[i] = phrase_bound(frequency[i], idf[i], static_cast<double>(shortest), avgdl);
  }
  std::stable_sort(visit.begin(), visit.end(), [&](std::size_t a, std::size_t b) { return most[a] > most[b]; });
  std::vector<double> rest(visit.size() + 1, 0.0);
  // rest[k] is the most that phrases k and later can add together: bounds 5, 2 and 1 give 8, 3, 1
  // and 0, slack aside.
  for (std::size_t k = visit.size(); k-- > 0;) rest[k] = (rest[k + 1] + most[visit[k]]) * (1.0 + BOUND_SLACK);

  // Add up, phrase by phrase in falling bound, what each phrase adds to the
  // rows holding it: a lower bound of their scores. Once the K-th best of
  // these sums exceeds what the phrases left could give a row at most, only
  // rows already met can rank, and only those whose sum plus that rest
  // reaches the K-th sum. Those are scored exactly.
  auto eligible = [&](std::uint32_t row) {
    // Tested before any score is added up, so rows that may not be returned cannot raise the
    // threshold and push out rows that may.
    return target_of(row, rejoined) >= 0 && (want_first == NO_TAG || first_tag_[row] == want_first) &&
           (want_second == NO_TAG || second_tag_[row] == want_second);
  };
  std::size_t k = 0;
  double threshold = 0.0;  // the K-th best partial sum, once K rows are met
  std::vector<double> sums;
  for (; k < visit.size(); ++k) {
    const Phrase& ph = phrases[visit[k]];
    const double w = idf[visit[k]];
    s.phrase_rows.clear();
    if (ph.leading.empty()) {
      for (std::uint32_t lex = ph.lo; lex < ph.hi; ++lex) {
        const std::uint8_t* p = postings_.data() + posting_offsets_[lex];
        const std::uint8_t* end = postings_.data() + posting_offsets_[lex + 1];
        std::int64_t row = -1;
        while (p < end) {
          row += static_cast<std::int64_t>(get_varint(p));
          const auto tf = static_cast<std::uint32_t>(get_varint(p));
          const auto r = static_cast<std::uint32_t>(row);
          if (!eligible(r)) continue;
          // A zero frequency means the row is new to this phrase. A row holding "bar" once and
          // "bat" twice is listed once for "ba*", with frequency 3.
          if (s.frequency[r] == 0) s.phrase_rows.push_back(r);
          s.frequency[r] += tf;
        }
      }
    } else {
      const std::uint8_t* p = postings_.data() + posting_offsets_[ph.leading[0]];
      const std::uint8_t* end = postings_.data() + posting_offsets_[ph.leading[0] + 1];
      std::int64_t row = -1;
      while (p < end) {
        row += static_cast<std::int64_t>(get_varint(p));
        get_varint(p);
        const auto r = static_cast<std::uint32_t>(row);
        std::uint32_t f = 0;
        if (eligible(r) && (f = phrase_frequency(r, ph, s)) > 0) {
          s.phrase_rows.push_back(r);
          s.frequency[r] = f;
        }
      }
    }
    for (std::uint32_t r : s.phrase_rows) {
      const double f = s.frequency[r];
      // Back to zero for the next phrase, which uses the same test for new rows.
      s.frequency[r] = 0;
      const double D = static_cast<double>(lengths_[r]);
      const double part = w * ((f * (K1 + 1.0)) / (f + K1 * (1 - B + B * D / avgdl)));
      if (!s.met(r)) s.met_rows.push_back(r);
      s.partial[r] += part;
    }
    // Each row gained at most this phrase's bound, so the K-th best sum
    // did too: recount only when the stop could now hold.
    const bool may_stop = threshold == 0.0 || rest[k + 1] < (threshold + most[visit[k]]) * NEGLIGIBLE_REST;
    // With fewer than `count` rows met there is no K-th sum yet, and a row not met so far could
    // still be among the results.
    if (s.met_rows.size() >= count && may_stop) {
      sums.clear();
      for (std::uint32_t r : s.met_rows) sums.push_back(s.partial[r]);
      std::nth_element(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(count - 1), sums.end(),
                       std::greater<double>());
      threshold = sums[count - 1] * (1.0 - BOUND_SLACK);
      // Adding a phrase costs a pass over its postings; scoring a row in
      // full costs a pass over its tokens, many times more. So phrases are
      // added until the rest is negligible next to the threshold, which
      // leaves few rows to score: only near-zero weights (words in most
      // rows, such as "the") are never walked.
      if (rest[k + 1] < threshold * NEGLIGIBLE_REST) {
        // This phrase is already in the sums; stepping past it makes rest[k] the bound of only
        // those left out.
        ++k;
        break;
      }
    }
  }
  const double left = k < rest.size() ? rest[k] : 0.0;
  // The threshold may be older than the last phrases, as recounts are skipped when they could not
  // stop the loop.
  if (s.met_rows.size() >= count && k == visit.size()) {
    // Every phrase added: the K-th best sum is the K-th best score.
    sums.clear();
    for (std::uint32_t r : s.met_rows) sums.push_back(s.partial[r]);
    std::nth_element(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(count - 1), sums.end(),
                     std::greater<double>());
    threshold = sums[count - 1] * (1.0 - BOUND_SLACK);
  }

  std::vector<Scored> best;
  for (std::uint32_t r : s.met_rows) {
    // Skips a row that falls short even with the whole rest added. With a threshold of 10 and 0.05
    // left, a sum of 9.96 is scored in full and one of 9.90 is not. With fewer than `count` rows
    // met, none is skipped.
    if (s.met_rows.size() >= count && (s.partial[r] + left) * (1.0 + BOUND_SLACK) < threshold) continue;
    double score = 0.0;
    if (score_row(r, phrases, idf, avgdl, score, s)) best.push_back(Scored{score, r});
  }
  if (best.size() > count) {
    // Cuts to the best `count` before sorting, so only the rows returned are put in order.
    std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(count - 1), best.end(), ranks_before);
    best.resize(count);
  }
  std::sort(best.begin(), best.end(), ranks_before);
  out.reserve(best.size());
  // FTS5's bm25 is negative, with the best match smallest; the sign is turned here so that callers
  // can order and merge these values like those from SQL.
  for (const Scored& item : best) out.push_back(RankedRow{target_of(item.row, rejoined), -1.0 * item.score});
  return out;
}

std::size_t FullTextIndex::memory_bytes() const {
  std::size_t bytes = sizeof(*this);
  // Capacities are counted rather than sizes, since that is the memory actually held.
  bytes += term_bytes_.capacity() + term_offsets_.capacity() * sizeof(std::uint32_t);
  bytes += posting_offsets_.capacity() * sizeof(std::uint64_t) + postings_.capacity();
  bytes += (max_frequency_.capacity() + min_length_.capacity()) * sizeof(std::uint32_t);
  bytes += lexical_of_.capacity() * sizeof(std::uint32_t);
  bytes += forward_offsets_.capacity() * sizeof(std::uint64_t) + forward_.capacity();
  bytes += lengths_.capacity() * sizeof(std::uint32_t) + targets_.capacity() * sizeof(std::int64_t);
  bytes += fts_rowids_.capacity() * sizeof(std::int64_t);
  bytes += (first_tag_.capacity() + second_tag_.capacity()) * sizeof(std::uint32_t);
  for (const auto* tags : {&first_tags_, &second_tags_}) {
    for (const auto& [text, id] : *tags) bytes += sizeof(text) + text.size() + 16;
  }
  return bytes + phrase_rows_cache_.max_bytes();
}

}  // namespace morvane::retrieval
