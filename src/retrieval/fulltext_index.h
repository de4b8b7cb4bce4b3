// An in-memory copy of one FTS5 table of a brain that answers the prefix
// queries of retrieval ("word* OR word* ...") with the rows and the bm25()
// values SQLite itself would give, without ranking every match.
//
// Why it is exact:
// - The rows are tokenized by the table's own tokenizer (unicode61 with its
//   defaults, taken from the connection's FTS5 interface), so terms,
//   positions and row lengths are the ones FTS5 stored. A table declared in
//   any other way than the schema declares it is not indexed.
// - bm25 is computed with FTS5's formula, constants and order of double
//   operations: idf = ln((N - n + 0.5) / (n + 0.5)), floored to 1e-6 when not
//   positive; per phrase idf * (f * (k1 + 1)) / (f + k1 * (1 - b + b * D /
//   avgdl)) summed in phrase order; the value is the sum negated.
// - A bareword "old_string*" is the phrase "old" followed by a term starting
//   with "string", as FTS5's parser makes it; a bareword without a token is a
//   phrase that matches nothing.
// - Matches tie on bm25 in the order SQLite's sorter keeps them: the order in
//   which the full-text scan produced them, ascending rowid.
//
// Why it is fast: phrases are visited rarest first; every row met is scored
// in full from its token list, and the walk stops as soon as the phrases not
// yet visited, even at their largest possible weight, could not lift an
// unseen row into the top rows. Common words (the*, to*) weigh almost
// nothing and are rarely walked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brain/sqlite.h"
#include "retrieval/phrase_count_cache.h"

namespace morvane::retrieval {

// The two tables retrieval ranks by full text.
enum class FullTextTable { Memories, RepoFiles };

// Most rows one search may ask for; larger pages take the SQL road.
inline constexpr std::size_t FULLTEXT_INDEX_MAX_ROWS = 10000;

// Bytes of phrase row counts one index keeps (least recently used dropped).
inline constexpr std::size_t FULLTEXT_PHRASE_COUNTS_BYTES = 256 * 1024;

// Searches of one index that rank at once; more wait for a turn. Each holds
// scratch of about 13 bytes per row of the index.
inline constexpr std::size_t FULLTEXT_SEARCHES_AT_ONCE = 8;

// A match expression as fts_query writes it: barewords of [a-z0-9_] each
// followed by "*", joined by " OR ". Each bareword is one phrase: its
// non-empty "_"-separated parts, the last one a prefix.
struct PrefixQuery {
  std::vector<std::vector<std::string>> phrases;
};

// nullopt for any expression of another shape (the caller runs it in SQL).
// Pure; thread-safe.
std::optional<PrefixQuery> parse_prefix_query(std::string_view expression);

// One ranked row: the row to read (the memory's rowid in `memories`, or the
// rowid of `repo_files_fts`) and its bm25() value.
struct RankedRow {
  std::int64_t rowid = 0;
  double bm25 = 0.0;
};

// Restricts the rows that may be returned (statistics always cover the
// whole table). Memories: `first` is the memory's kind (compared exactly),
// `second` its scope as SQLite's lower() gives it. Files: `first` is the
// repo_root column. An absent field does not restrict.
struct RowFilter {
  std::optional<std::string> first;
  std::optional<std::string> second;
};

// The statistics bm25 takes over the whole table, when an index holds only
// part of its rows (the others in another index): rows, tokens, and per
// phrase of the query the rows holding it.
struct SharedStatistics {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
  std::vector<std::int64_t> phrase_rows;
};

// How rows of an index join now where that differs from when it was built:
// their memory was invalidated, superseded or deleted (the row is never
// returned), or made active again (the row is returned as the memory). The
// statistics bm25 takes stay those of the whole table: FTS5 counts every row
// of it, returned or not. Not thread-safe to change; once shared with
// searches it is read only, and a change is made on a copy.
class RejoinedRows {
 public:
  // For an index of `rows` rows, with every row joined as built.
  explicit RejoinedRows(std::size_t rows) : marked_((rows + 63) / 64, 0) {}

  bool contains(std::uint32_t ordinal) const { return (marked_[ordinal >> 6] >> (ordinal & 63)) & 1; }
  // The row to read for the row at `ordinal` (contained); -1: never returned.
  std::int64_t target(std::uint32_t ordinal) const;
  // A row that now joins as `target`; `built` is how it joined when the
  // index was built (the two agreeing, the row is no longer kept).
  struct Rejoin {
    std::uint32_t ordinal = 0;
    std::int64_t target = -1;
    std::int64_t built = -1;
  };
  // Applies `changes`, the later of two for one row winning. Costs one
  // pass over the rows kept, whatever the order of the changes.
  void set(std::vector<Rejoin> changes);
  // How many rows join otherwise than built.
  std::size_t size() const { return targets_.size(); }
  std::size_t memory_bytes() const;

 private:
  std::vector<std::uint64_t> marked_;                             // per ordinal: kept below
  std::vector<std::pair<std::uint32_t, std::int64_t>> targets_;  // ascending ordinal
};

class FullTextIndex {
 public:
  // Reads and tokenizes the whole table through `conn`; the caller holds a
  // read transaction so the rows form one snapshot. Throws morvane::Error
  // when the table is declared otherwise than the schema does, the
  // tokenizer cannot be had, or on any database error.
  // With `after_rowid`, only the table's rows of larger rowids are read.
  static std::unique_ptr<FullTextIndex> build(brain::Connection& conn, FullTextTable table,
                                              std::int64_t after_rowid = INT64_MIN);

  FullTextIndex(const FullTextIndex&) = delete;
  FullTextIndex& operator=(const FullTextIndex&) = delete;
  ~FullTextIndex();

  // The best `count` rows that match `query` and pass `filter`, best first,
  // as the table's ORDER BY bm25 LIMIT would give them (rows of memories
  // that are invalidated, superseded or without a memory row never pass).
  // Thread-safe: any number of searches may be called at once; up to
  // FULLTEXT_SEARCHES_AT_ONCE rank at a time, the others wait.
  // With `shared`, bm25 takes its statistics (and the phrases' row counts,
  // in the query's order) from there instead of this index. With
  // `rejoined`, its rows are returned as it tells instead of as built.
  std::vector<RankedRow> search(const PrefixQuery& query, std::size_t count, const RowFilter& filter,
                                const SharedStatistics* shared = nullptr,
                                const RejoinedRows* rejoined = nullptr) const;

  // Per phrase of `query`, in order, the rows of this index holding it.
  // Thread-safe.
  std::vector<std::int64_t> phrase_row_counts(const PrefixQuery& query) const;

  std::size_t row_count() const { return targets_.size(); }
  std::int64_t token_count() const { return total_tokens_; }
  // The largest rowid of the table in the index; INT64_MIN when empty.
  std::int64_t last_rowid() const { return fts_rowids_.empty() ? INT64_MIN : fts_rowids_.back(); }
  // The place of the table's row `fts_rowid` in the index, if it is there.
  std::optional<std::uint32_t> ordinal_of(std::int64_t fts_rowid) const;
  // The row to read for the row at `ordinal` (-1: never returned), as built
  // or, with `rejoined`, as it tells.
  std::int64_t target_of(std::uint32_t ordinal, const RejoinedRows* rejoined = nullptr) const {
    return rejoined != nullptr && rejoined->contains(ordinal) ? rejoined->target(ordinal) : targets_[ordinal];
  }
  // Whether the row at `ordinal` was built with these filter values
  // (memories: kind, lower(scope)).
  bool filters_as(std::uint32_t ordinal, const std::optional<std::string>& first,
                  const std::optional<std::string>& second) const;
  // The rows returned as any of `targets` (ascending), in ascending order,
  // as built or, with `rejoined`, as it tells. One pass over the rows.
  std::vector<std::uint32_t> ordinals_targeting(const std::vector<std::int64_t>& targets,
                                                const RejoinedRows* rejoined) const;
  // Bytes held by the index: its arrays and dictionary, and the bound of
  // its phrase counts. Fixed once built.
  std::size_t memory_bytes() const;
  // Bytes of ranking scratch the index holds now, lent or kept for the
  // next search. Thread-safe.
  std::size_t scratch_bytes() const;
  // Frees the scratch no search holds. Thread-safe.
  void release_idle_scratch() const;
  // Bytes of phrase counts kept now. Thread-safe.
  std::size_t phrase_count_bytes() const { return phrase_rows_cache_.bytes(); }

  FullTextIndex() = default;

 private:
  struct Phrase;
  struct Scratch;
  class ScratchLease;
  ScratchLease borrow_scratch() const;
  std::vector<Phrase> resolve(const PrefixQuery& query) const;
  std::int64_t phrase_rows(const Phrase& phrase, Scratch& s) const;
  double most_frequent(const Phrase& phrase) const;
  bool count_phrases(std::uint32_t row, const std::vector<Phrase>& phrases, double* freq, Scratch& s) const;
  std::uint32_t phrase_frequency(std::uint32_t row, const Phrase& phrase, Scratch& s) const;
  bool score_row(std::uint32_t row, const std::vector<Phrase>& phrases, const std::vector<double>& idf,
                 double avgdl, double& score, Scratch& s) const;
  std::string_view term(std::uint32_t lex) const;
  std::pair<std::uint32_t, std::uint32_t> prefix_range(std::string_view prefix) const;
  std::optional<std::uint32_t> exact_term(std::string_view word) const;


  std::int64_t total_tokens_ = 0;
  // Terms in byte order; a term's place in it is its lexical id.
  std::vector<char> term_bytes_;
  std::vector<std::uint32_t> term_offsets_;  // terms + 1
  // Per lexical id: the rows holding the term, as ascending row ordinals in
  // delta varints, each followed by the term's frequency in the row.
  std::vector<std::uint64_t> posting_offsets_;  // terms + 1
  std::vector<std::uint8_t> postings_;
  // Per lexical id, for bounds on what a term can add to a row: its most
  // occurrences in one row, and the shortest row holding it.
  std::vector<std::uint32_t> max_frequency_;
  std::vector<std::uint32_t> min_length_;
  // Row token lists use ids by descending frequency (short varints); this
  // maps them back to lexical ids.
  std::vector<std::uint32_t> lexical_of_;
  // Per row ordinal (ascending rowid of the FTS table): per indexed column,
  // a varint token count and the tokens' frequency ids.
  std::vector<std::uint64_t> forward_offsets_;  // rows + 1
  std::vector<std::uint8_t> forward_;
  std::vector<std::uint32_t> lengths_;  // tokens per row
  std::vector<std::int64_t> targets_;   // row to read; -1: never returned
  std::vector<std::int64_t> fts_rowids_;  // the table's rowid of each row, ascending
  std::vector<std::uint32_t> first_tag_;
  std::vector<std::uint32_t> second_tag_;
  std::unordered_map<std::string, std::uint32_t> first_tags_;
  std::unordered_map<std::string, std::uint32_t> second_tags_;
  int columns_ = 0;

  // Rows per phrase, by phrase text; a pure function of the index.
  mutable PhraseCountCache phrase_rows_cache_{FULLTEXT_PHRASE_COUNTS_BYTES};

  // Ranking scratch sized to this index: made when a search needs one and
  // none is free, at most FULLTEXT_SEARCHES_AT_ONCE; one is kept for the
  // next search, the others are freed when given back.
  mutable std::mutex scratch_lock_;
  mutable std::condition_variable scratch_returned_;
  mutable std::vector<std::unique_ptr<Scratch>> idle_scratch_;
  mutable std::size_t scratch_made_ = 0;  // lent and idle
};

}  // namespace morvane::retrieval
