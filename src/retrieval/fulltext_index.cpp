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
constexpr double MIN_IDF = 1e-6;
// FTS5 indexes at most this many bytes of a token.
constexpr int MAX_TOKEN_BYTES = 32768;
// Room for rounding when comparing a sum of upper bounds with a score.
constexpr double BOUND_SLACK = 1e-9;
constexpr std::uint32_t NO_TAG = UINT32_MAX;

// The declared column lists (white space removed) the index understands: the
// tokenizer and options are the defaults only when nothing else is declared.
constexpr const char* MEMORIES_COLUMNS = "memory_idUNINDEXED,text,kind,scope";
constexpr const char* REPO_FILES_COLUMNS = "repo_root,path,snippet,language_guess";

// Every FTS row with the values of its indexed columns and what it joins to,
// in ascending rowid: the order in which a full-text scan yields matches.
constexpr const char* MEMORIES_SCAN_SQL =
    "SELECT f.text, f.kind, f.scope, m.rowid, m.kind, lower(m.scope), "
    "m.rowid IS NOT NULL AND m.invalidated_at IS NULL AND m.superseded_by IS NULL "
    "FROM memories_fts f LEFT JOIN memories m ON m.memory_id = f.memory_id ORDER BY f.rowid";
constexpr const char* REPO_FILES_SCAN_SQL =
    "SELECT repo_root, path, snippet, language_guess, rowid, repo_root FROM repo_files_fts ORDER BY rowid";

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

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
  const std::string sql = strip_blanks(s.text(0));
  const std::string head = "USINGfts5(";
  const auto at = sql.find(head);
  if (at == std::string::npos || sql.empty() || sql.back() != ')') {
    throw morvane::Error(std::string("not an fts5 table: ") + table);
  }
  return sql.substr(at + head.size(), sql.size() - at - head.size() - 1);
}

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
    if (module_.xCreate(user, nullptr, 0, &tokenizer_) != SQLITE_OK) {
      throw morvane::Error("fts5 tokenizer unicode61 failed to start");
    }
  }
  DefaultTokenizer(const DefaultTokenizer&) = delete;
  DefaultTokenizer& operator=(const DefaultTokenizer&) = delete;
  ~DefaultTokenizer() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
  }

  template <typename Sink>
  void tokenize(const char* text, int bytes, Sink& sink) {
    if (text == nullptr || bytes <= 0) return;
    auto callback = [](void* ctx, int flags, const char* token, int n, int, int) -> int {
      if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_ERROR;  // never from unicode61
      static_cast<Sink*>(ctx)->token(token, std::min(n, MAX_TOKEN_BYTES));
      return SQLITE_OK;
    };
    if (module_.xTokenize(tokenizer_, &sink, FTS5_TOKENIZE_DOCUMENT, text, bytes, callback) != SQLITE_OK) {
      throw morvane::Error("fts5 tokenizer failed");
    }
  }

 private:
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Collects the tokens of all rows under provisional ids.
struct TokenSink {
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

std::uint32_t intern(std::unordered_map<std::string, std::uint32_t>& tags, sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return NO_TAG;
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  const std::string value(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  auto [it, inserted] = tags.try_emplace(value, static_cast<std::uint32_t>(tags.size()));
  if (tags.size() >= NO_TAG) throw morvane::Error("too many distinct values");
  return it->second;
}

struct Scored {
  double score;
  std::uint32_t row;
};

// a ranks before b: the larger score, then the earlier row.
bool ranks_before(const Scored& a, const Scored& b) {
  return a.score > b.score || (a.score == b.score && a.row < b.row);
}

// Per-thread scratch space reused across searches.
struct Scratch {
  std::vector<std::uint64_t> seen;
  std::vector<std::uint32_t> column;

  void reset_seen(std::size_t rows) {
    seen.assign((rows + 63) / 64, 0);
  }
  bool test_and_set(std::uint32_t row) {
    std::uint64_t& word = seen[row >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (row & 63);
    if (word & bit) return true;
    word |= bit;
    return false;
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

struct FullTextIndex::Phrase {
  std::string key;                     // the bareword, for the row-count cache
  bool never = false;                  // no row can hold it
  std::vector<std::uint32_t> leading;  // lexical ids of all terms but the last
  std::uint32_t lo = 0;                // lexical range of the last term's prefix
  std::uint32_t hi = 0;
};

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
    q.phrases.push_back(std::move(terms));
    if (end == std::string_view::npos) break;
    expression.remove_prefix(end + SEPARATOR.size());
  }
  return q;
}

std::unique_ptr<FullTextIndex> FullTextIndex::build(brain::Connection& conn, FullTextTable table) {
  const bool memories = table == FullTextTable::Memories;
  const char* name = memories ? "memories_fts" : "repo_files_fts";
  if (declared_columns(conn, name) != (memories ? MEMORIES_COLUMNS : REPO_FILES_COLUMNS)) {
    throw morvane::Error(std::string("unexpected declaration of ") + name);
  }
  auto index = std::make_unique<FullTextIndex>();
  FullTextIndex& ix = *index;
  ix.columns_ = memories ? 3 : 4;
  DefaultTokenizer tokenizer(conn);
  TokenSink sink;
  std::vector<std::uint32_t> column_counts;  // rows * columns

  brain::Statement scan = conn.prepare(memories ? MEMORIES_SCAN_SQL : REPO_FILES_SCAN_SQL);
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
    if (memories) {
      const bool eligible = sqlite3_column_int(st, target_col + 3) != 0;
      ix.targets_.push_back(eligible ? sqlite3_column_int64(st, target_col) : -1);
      ix.first_tag_.push_back(intern(ix.first_tags_, st, target_col + 1));
      ix.second_tag_.push_back(intern(ix.second_tags_, st, target_col + 2));
    } else {
      ix.targets_.push_back(sqlite3_column_int64(st, target_col));
      ix.first_tag_.push_back(intern(ix.first_tags_, st, target_col + 1));
      ix.second_tag_.push_back(NO_TAG);
    }
  }
  if (ix.targets_.size() >= UINT32_MAX) throw morvane::Error("too many rows");

  // Dictionary in byte order; frequency ids for the row token lists.
  const std::size_t terms = sink.counts.size();
  std::vector<const std::string*> by_id(terms);
  for (const auto& [text, id] : sink.ids) by_id[id] = &text;
  std::vector<std::uint32_t> order(terms);
  std::iota(order.begin(), order.end(), 0u);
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
  std::vector<std::uint32_t> frequency(terms);
  ix.lexical_of_.resize(terms);
  for (std::uint32_t f = 0; f < terms; ++f) {
    frequency[order[f]] = f;
    ix.lexical_of_[f] = lexical[order[f]];
  }
  sink.ids = {};

  // Row token lists, and the postings in two passes (sizes, then bytes).
  const std::size_t rows = ix.targets_.size();
  std::vector<std::int64_t> previous(terms, -1);
  std::vector<std::uint64_t> posting_bytes(terms, 0);
  ix.forward_offsets_.reserve(rows + 1);
  std::size_t at = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    ix.forward_offsets_.push_back(ix.forward_.size());
    for (int col = 0; col < ix.columns_; ++col) {
      const std::uint32_t n = column_counts[row * static_cast<std::size_t>(ix.columns_) + col];
      put_varint(ix.forward_, n);
      for (std::uint32_t k = 0; k < n; ++k, ++at) {
        const std::uint32_t id = sink.tokens[at];
        put_varint(ix.forward_, frequency[id]);
        const std::uint32_t lex = lexical[id];
        if (previous[lex] != static_cast<std::int64_t>(row)) {
          posting_bytes[lex] += varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(row) - previous[lex]));
          previous[lex] = static_cast<std::int64_t>(row);
        }
      }
    }
  }
  ix.forward_offsets_.push_back(ix.forward_.size());
  ix.posting_offsets_.resize(terms + 1);
  std::uint64_t total = 0;
  for (std::size_t lex = 0; lex < terms; ++lex) {
    ix.posting_offsets_[lex] = total;
    total += posting_bytes[lex];
  }
  ix.posting_offsets_[terms] = total;
  ix.postings_.resize(total);
  std::vector<std::uint64_t> cursor(ix.posting_offsets_.begin(), ix.posting_offsets_.end() - 1);
  std::fill(previous.begin(), previous.end(), -1);
  at = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    std::size_t n = 0;
    for (int col = 0; col < ix.columns_; ++col) n += column_counts[row * static_cast<std::size_t>(ix.columns_) + col];
    for (std::size_t k = 0; k < n; ++k, ++at) {
      const std::uint32_t lex = lexical[sink.tokens[at]];
      if (previous[lex] == static_cast<std::int64_t>(row)) continue;
      std::uint64_t delta = static_cast<std::uint64_t>(static_cast<std::int64_t>(row) - previous[lex]);
      previous[lex] = static_cast<std::int64_t>(row);
      while (delta >= 0x80) {
        ix.postings_[cursor[lex]++] = static_cast<std::uint8_t>(delta | 0x80);
        delta >>= 7;
      }
      ix.postings_[cursor[lex]++] = static_cast<std::uint8_t>(delta);
    }
  }
  for (std::uint32_t n : ix.lengths_) ix.total_tokens_ += n;
  ix.forward_.shrink_to_fit();
  return index;
}

std::string_view FullTextIndex::term(std::uint32_t lex) const {
  return std::string_view(term_bytes_.data() + term_offsets_[lex], term_offsets_[lex + 1] - term_offsets_[lex]);
}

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
  if (lo < hi && term(lo) == word) return lo;
  return std::nullopt;
}

std::vector<FullTextIndex::Phrase> FullTextIndex::resolve(const PrefixQuery& query) const {
  std::vector<Phrase> out;
  for (const auto& terms : query.phrases) {
    Phrase p;
    for (const std::string& t : terms) {
      if (!p.key.empty()) p.key += '_';
      p.key += t;
    }
    if (terms.empty()) {
      p.never = true;
    } else {
      for (std::size_t i = 0; i + 1 < terms.size(); ++i) {
        auto lex = exact_term(terms[i]);
        if (!lex) {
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

std::int64_t FullTextIndex::phrase_rows(const Phrase& phrase, const std::string& key) const {
  if (phrase.never) return 0;
  {
    std::lock_guard guard(phrase_rows_lock_);
    auto it = phrase_rows_cache_.find(key);
    if (it != phrase_rows_cache_.end()) return it->second;
  }
  std::int64_t count = 0;
  const std::size_t rows = targets_.size();
  if (phrase.leading.empty()) {
    Scratch& s = scratch();
    s.reset_seen(rows);
    for (std::uint32_t lex = phrase.lo; lex < phrase.hi; ++lex) {
      const std::uint8_t* p = postings_.data() + posting_offsets_[lex];
      const std::uint8_t* end = postings_.data() + posting_offsets_[lex + 1];
      std::int64_t row = -1;
      while (p < end) {
        row += static_cast<std::int64_t>(get_varint(p));
        if (!s.test_and_set(static_cast<std::uint32_t>(row))) ++count;
      }
    }
  } else {
    std::vector<Phrase> one{phrase};
    const std::vector<double> idf{0.0};
    const std::uint8_t* p = postings_.data() + posting_offsets_[phrase.leading[0]];
    const std::uint8_t* end = postings_.data() + posting_offsets_[phrase.leading[0] + 1];
    std::int64_t row = -1;
    double unused = 0.0;
    while (p < end) {
      row += static_cast<std::int64_t>(get_varint(p));
      if (score_row(static_cast<std::uint32_t>(row), one, idf, 1.0, unused)) ++count;
    }
  }
  std::lock_guard guard(phrase_rows_lock_);
  phrase_rows_cache_.emplace(key, count);
  return count;
}

bool FullTextIndex::score_row(std::uint32_t row, const std::vector<Phrase>& phrases, const std::vector<double>& idf,
                              double avgdl, double& score) const {
  double freq[32] = {};
  const std::size_t n_phrases = std::min<std::size_t>(phrases.size(), 32);
  bool matched = false;
  std::vector<std::uint32_t>& column = scratch().column;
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
  if (!matched) return false;
  // FTS5's arithmetic, term for term.
  const double D = static_cast<double>(lengths_[row]);
  double sum = 0.0;
  for (std::size_t i = 0; i < n_phrases; ++i) {
    sum += idf[i] * ((freq[i] * (K1 + 1.0)) / (freq[i] + K1 * (1 - B + B * D / avgdl)));
  }
  score = sum;
  return true;
}

std::vector<RankedRow> FullTextIndex::search(const PrefixQuery& query, std::size_t count,
                                             const RowFilter& filter) const {
  std::vector<RankedRow> out;
  const auto rows = static_cast<std::int64_t>(targets_.size());
  if (count == 0 || rows == 0 || query.phrases.empty() || query.phrases.size() > 32) return out;
  std::uint32_t want_first = NO_TAG, want_second = NO_TAG;
  if (filter.first) {
    auto it = first_tags_.find(*filter.first);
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
  std::vector<double> idf(n);
  const std::int64_t nRow = rows;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t nHit = phrase_rows(phrases[i], phrases[i].key);
    double v = std::log((nRow - nHit + 0.5) / (nHit + 0.5));
    if (v <= 0.0) v = MIN_IDF;
    idf[i] = v;
  }
  const double avgdl = static_cast<double>(total_tokens_) / static_cast<double>(nRow);

  // Visit the phrases by falling weight; a phrase adds less than
  // idf * (k1 + 1) to any row.
  std::vector<std::size_t> visit;
  for (std::size_t i = 0; i < n; ++i) {
    if (!phrases[i].never) visit.push_back(i);
  }
  std::stable_sort(visit.begin(), visit.end(), [&](std::size_t a, std::size_t b) { return idf[a] > idf[b]; });
  std::vector<double> rest(visit.size() + 1, 0.0);
  for (std::size_t k = visit.size(); k-- > 0;) {
    rest[k] = rest[k + 1] + idf[visit[k]] * (K1 + 1.0) * (1.0 + BOUND_SLACK);
  }

  Scratch& s = scratch();
  s.reset_seen(targets_.size());
  std::vector<Scored> heap;
  heap.reserve(std::min<std::size_t>(count, targets_.size()) + 1);
  auto consider = [&](std::uint32_t row) {
    if (s.test_and_set(row)) return;
    if (targets_[row] < 0) return;
    if (want_first != NO_TAG && first_tag_[row] != want_first) return;
    if (want_second != NO_TAG && second_tag_[row] != want_second) return;
    double score = 0.0;
    if (!score_row(row, phrases, idf, avgdl, score)) return;
    const Scored item{score, row};
    if (heap.size() < count) {
      heap.push_back(item);
      std::push_heap(heap.begin(), heap.end(), ranks_before);
    } else if (ranks_before(item, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), ranks_before);
      heap.back() = item;
      std::push_heap(heap.begin(), heap.end(), ranks_before);
    }
  };
  for (std::size_t k = 0; k < visit.size(); ++k) {
    // Rows not met yet hold only the phrases from k on.
    if (heap.size() == count && rest[k] * (1.0 + BOUND_SLACK) < heap.front().score) break;
    const Phrase& ph = phrases[visit[k]];
    const std::uint32_t first = ph.leading.empty() ? ph.lo : ph.leading[0];
    const std::uint32_t last = ph.leading.empty() ? ph.hi : ph.leading[0] + 1;
    for (std::uint32_t lex = first; lex < last; ++lex) {
      const std::uint8_t* p = postings_.data() + posting_offsets_[lex];
      const std::uint8_t* end = postings_.data() + posting_offsets_[lex + 1];
      std::int64_t row = -1;
      while (p < end) {
        row += static_cast<std::int64_t>(get_varint(p));
        consider(static_cast<std::uint32_t>(row));
      }
    }
  }
  std::sort(heap.begin(), heap.end(), ranks_before);
  out.reserve(heap.size());
  for (const Scored& item : heap) out.push_back(RankedRow{targets_[item.row], -1.0 * item.score});
  return out;
}

std::size_t FullTextIndex::memory_bytes() const {
  std::size_t bytes = sizeof(*this);
  bytes += term_bytes_.capacity() + term_offsets_.capacity() * sizeof(std::uint32_t);
  bytes += posting_offsets_.capacity() * sizeof(std::uint64_t) + postings_.capacity();
  bytes += lexical_of_.capacity() * sizeof(std::uint32_t);
  bytes += forward_offsets_.capacity() * sizeof(std::uint64_t) + forward_.capacity();
  bytes += lengths_.capacity() * sizeof(std::uint32_t) + targets_.capacity() * sizeof(std::int64_t);
  bytes += (first_tag_.capacity() + second_tag_.capacity()) * sizeof(std::uint32_t);
  for (const auto* tags : {&first_tags_, &second_tags_}) {
    for (const auto& [text, id] : *tags) bytes += sizeof(text) + text.size() + 16;
  }
  return bytes;
}

}  // namespace morvane::retrieval
