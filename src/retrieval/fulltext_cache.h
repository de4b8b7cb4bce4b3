// The process-wide cache of full-text indexes (fulltext_index.h), one per
// brain file, that retrieval and memory search rank with instead of running
// bm25 over every match in SQL.
//
// Why it is current: each cached brain keeps one read-only connection of its
// own and compares, at every use, a witness of the file (file_witness.h)
// with the one its indexes were built at: a commit from any connection of
// any process, and a copy written over the file in place, make the indexes
// stale; a checkpoint does only when it wrote the main file, since no
// checkpoint's writes can be told from a copy landing while it runs
// (file_witness.h). Commits of this process that only added
// memories or changed whether memories are returned (invalidated,
// superseded, deleted, made active again: brain/commit_journal.h tells) are
// applied at the next use: the added rows are read into a second index,
// searched with the first under statistics of both, and the rows built
// whose memory changed are marked as joined otherwise (bm25 still counts
// them, as FTS5 counts every row of its table). After any other change the
// first use declines (the caller runs its SQL, which is exact); a second
// use at the same content asks for a build, which runs on a thread of its
// own inside one read transaction while the callers keep answering by SQL,
// and is installed when the file has not changed meanwhile or changed only
// by commits the next use can apply. So a brain written between every two
// searches costs what it would cost without the cache, and a brain read
// more often than written pays one build per change, never on a request's
// thread.
//
// Why it is bounded in bytes: the indexes, the ranking scratch their
// searches hold and the phrase counts they keep are counted together
// against FULLTEXT_CACHE_MAX_BYTES (brain_cache.h tells which brains keep
// their indexes when more are used than fit).
//
// Why connections close: an open connection keeps its brain's files (and
// their disk blocks) alive after the brain is removed. A brain's indexes and
// connection are dropped after FULLTEXT_CACHE_IDLE_CLOSE without use, and as
// soon as its file is found removed or replaced (another device or inode),
// whether by a use or by the sweep that a background thread runs every
// FULLTEXT_CACHE_SWEEP_INTERVAL; the sweep also frees the scratch of brains
// unused since the sweep before.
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

// Most brain files watched at once (each with an open connection); the
// least recently used is dropped.
inline constexpr std::size_t FULLTEXT_CACHE_MAX_BRAINS = 64;
// Bytes the cached indexes, their scratch and their phrase counts may take
// together (about 16 MiB for a brain of 100,000 memories).
inline constexpr std::size_t FULLTEXT_CACHE_MAX_BYTES = std::size_t{512} << 20;
inline constexpr std::chrono::seconds FULLTEXT_CACHE_IDLE_CLOSE{60};
inline constexpr std::chrono::seconds FULLTEXT_CACHE_SWEEP_INTERVAL{10};

// The best `count` matches of `match_expression` in `table` of the database
// file of `conn`, passing `filter`, best first, exactly as the table's
// "ORDER BY bm25 LIMIT count" would give them. nullopt when the cache cannot
// answer: an expression of another shape than fts_query's, a count above
// FULLTEXT_INDEX_MAX_ROWS, an in-memory or nameless database, a connection
// inside a transaction (its uncommitted rows are invisible to the cache),
// the first uses after the file changed, a build in progress, a brain whose
// indexes do not fit, or any failure; the caller then runs its SQL.
// Thread-safe; never throws.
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

// The bytes the cache accounts for now (for tests and benchmarks).
std::size_t fulltext_cache_bytes();

// Returns once no build is asked for or running (for tests and benchmarks).
void wait_for_fulltext_builds();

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

// The points of a build at which writes to the file are placed in tests:
// before the build reads its snapshot (the snapshot holds them), and after
// (it does not).
enum class FullTextBuildStage { BeforeSnapshot, AfterSnapshot };
using FullTextBuildObserver = std::function<void(FullTextBuildStage)>;

// Calls `observer` on the build thread at each stage of every build (empty:
// none), so tests can write to a brain while it is being built. Thread-safe.
void set_fulltext_build_observer(FullTextBuildObserver observer);

}  // namespace morvane::retrieval
