// Document frequencies of query words over the active memories of a brain
// file, answered from a process-wide index of the memories' words instead
// of a table scan per retrieval.
//
// Why it is exact: a query word holds only [a-z0-9_], so it occurs in an
// ASCII-lower-cased text exactly when it occurs inside one maximal run of
// ASCII letters, digits and "_" of that text. The index keeps, per distinct
// lower-cased run, the memories that contain it; the memories containing a
// word are the union over the runs that contain it.
//
// Why it is current: each indexed brain keeps one read-only connection of
// its own and a witness of the file (file_witness.h), which any commit, of
// this process or another, changes. Commits of this process are recorded
// with the rows they changed (brain/commit_journal.h): the index is brought
// forward by reading the changed memories again, at once and exactly, on
// top of the snapshot it was built of. After any other change (a commit of
// another program, a schema change, a write over the file) the first use
// declines (the caller counts on its own connection, one scan); a second
// use at the same content asks for a build, which runs on a thread of its
// own, inside one read transaction, while callers keep counting on their
// connections; later uses are served from it. Past a share of changed
// memories the index is built anew the same way, counting from the old one
// brought forward meanwhile. A file replaced at the same path (another
// device or inode) is reopened.
//
// Why connections close: an open connection keeps its brain's files (and
// their disk blocks) alive after the brain is removed. A brain's index and
// connection are dropped after CORPUS_INDEX_IDLE_CLOSE without use, and as
// soon as its file is found removed or replaced, whether by a use or by the
// sweep that a background thread runs every CORPUS_INDEX_SWEEP_INTERVAL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brain/sqlite.h"

namespace morvane::retrieval {

// Most brain files indexed at once; the least recently used is dropped.
inline constexpr std::size_t CORPUS_INDEX_MAX_BRAINS = 16;
// A brain's index and its connection are dropped after this long unused.
inline constexpr std::chrono::seconds CORPUS_INDEX_IDLE_CLOSE{60};
// How often the background sweep looks for idle, removed and replaced brains.
inline constexpr std::chrono::seconds CORPUS_INDEX_SWEEP_INTERVAL{10};

struct CorpusCounts {
  std::int64_t active = 0;       // active memories (invalidated_at IS NULL)
  std::vector<std::int64_t> df;  // per word: active memories whose text contains it
};

// The counts for `words` over the database file of `conn`, from the index.
// nullopt when the index cannot serve the request (a word that is empty or
// holds a byte other than [a-z0-9_], an in-memory or nameless database, a
// connection inside a transaction, whose uncommitted rows another
// connection would not see, a change this process did not make until the
// index is built again, or any failure to open, check or build the index);
// the caller then counts on its own connection. Thread-safe: callers of one
// file check (or bring forward) that file's index one at a time and then
// count in parallel; callers of other files run in parallel throughout.
// Never throws.
std::optional<CorpusCounts> indexed_document_frequencies(brain::Connection& conn,
                                                         const std::vector<std::string>& words);

// Drops every index (for tests and memory pressure). Thread-safe.
void clear_corpus_indexes();

// Returns once no build is queued or running (for tests and benchmarks).
void wait_for_corpus_index_builds();

// Drops, now, every index unused for CORPUS_INDEX_IDLE_CLOSE or longer and
// every index whose file is gone or is another file than the one it was
// built from. An index in use is kept until its user is done. The
// background sweep calls this; tests call it directly. Thread-safe.
void sweep_corpus_indexes();

using CorpusIndexClock = std::function<std::chrono::steady_clock::time_point()>;

// Replaces the clock that idle times are measured with (an empty function
// restores the steady clock), so that idle closing can be tested without
// waiting. Thread-safe.
void set_corpus_index_clock(CorpusIndexClock clock);

}  // namespace morvane::retrieval
