// The process-wide cache of full-text indexes (fulltext_index.h), one per
// brain file, that retrieval and memory search rank with instead of running
// bm25 over every match in SQL.
//
// Why it is current: each cached brain keeps one read-only connection of its
// own, and "PRAGMA data_version" on it changes whenever any connection, of
// this process or another, commits to the file. The first use after a
// change declines (the caller runs its SQL, which is exact); a second use at
// the same version builds the indexes on a connection of its own inside one
// read transaction, and installs them only when the version has not moved
// meanwhile. While one caller builds, the others decline. So a brain written
// between every two searches costs what it would cost without the cache, and
// a brain read more often than written pays one build per change.
//
// Why connections close: an open connection keeps its brain's files (and
// their disk blocks) alive after the brain is removed. A brain's indexes and
// connection are dropped after FULLTEXT_CACHE_IDLE_CLOSE without use, and as
// soon as its file is found removed or replaced (another device or inode),
// whether by a use or by the sweep that a background thread runs every
// FULLTEXT_CACHE_SWEEP_INTERVAL.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "brain/sqlite.h"
#include "retrieval/fulltext_index.h"

namespace morvane::retrieval {

// Most brain files cached at once; the least recently used is dropped.
inline constexpr std::size_t FULLTEXT_CACHE_MAX_BRAINS = 8;
inline constexpr std::chrono::seconds FULLTEXT_CACHE_IDLE_CLOSE{60};
inline constexpr std::chrono::seconds FULLTEXT_CACHE_SWEEP_INTERVAL{10};

// The best `count` matches of `match_expression` in `table` of the database
// file of `conn`, passing `filter`, best first, exactly as the table's
// "ORDER BY bm25 LIMIT count" would give them. nullopt when the cache cannot
// answer: an expression of another shape than fts_query's, a count above
// FULLTEXT_INDEX_MAX_ROWS, an in-memory or nameless database, a connection
// inside a transaction (its uncommitted rows are invisible to the cache),
// the first use after the file changed, a build in progress, or any failure;
// the caller then runs its SQL. Thread-safe; never throws.
std::optional<std::vector<RankedRow>> indexed_fulltext_search(brain::Connection& conn, FullTextTable table,
                                                               std::string_view match_expression, std::size_t count,
                                                               const RowFilter& filter);

// Drops every cached index and connection. Thread-safe.
void clear_fulltext_indexes();

// Drops, now, every brain unused for FULLTEXT_CACHE_IDLE_CLOSE or longer and
// every brain whose file is gone or replaced; one in use is kept until its
// user is done. The background sweep calls this; tests call it directly.
void sweep_fulltext_indexes();

// How many brains the cache holds (for tests). Thread-safe.
std::size_t cached_fulltext_brains();

// How many searches the cache has answered since the process started (for
// tests and benchmarks, to tell its answers from the SQL road's).
std::uint64_t fulltext_cache_answers();

// Switches the cache on or off for the whole process (on by default);
// benchmarks switch it off to time the SQL road. Thread-safe.
void set_fulltext_cache_enabled(bool enabled);

using FullTextCacheClock = std::function<std::chrono::steady_clock::time_point()>;

// Replaces the clock idle times are measured with (empty: the steady
// clock), so idle closing can be tested without waiting. Thread-safe.
void set_fulltext_cache_clock(FullTextCacheClock clock);

}  // namespace morvane::retrieval
