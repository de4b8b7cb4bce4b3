// What the commits of this process changed in the tables the in-memory
// full-text indexes are built of, by the wal-index number of each commit.
//
// Why: a reader that holds state of a brain as of commit N, and sees the
// file at commit M, needs to know what commits N+1..M changed to bring its
// state forward without reading the whole brain again. The commits of this
// process are recorded here as they happen (hooks on every read-write
// connection: the rows each transaction touched; its number, read from the
// wal-index while it holds the write lock, so no other commit can come
// between; kept only once SQLite reports it committed). A commit of another
// process leaves a gap in the numbers, which readers take as "unknown".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::brain {

struct CommitChanges {
  std::uint32_t commit = 0;                   // the wal-index number this commit made
  std::vector<std::int64_t> memories;         // rowids of `memories` inserted, updated or deleted
  std::vector<std::int64_t> memory_texts_added;  // rowids inserted into memories_fts
  bool other = false;  // any other change to memories_fts or repo_files_fts
};

// SQLite's default automatic checkpoint: a passive checkpoint once the log
// holds this many frames.
inline constexpr int AUTO_CHECKPOINT_FRAMES = 1000;

// Most commits kept per brain file; older ones are forgotten.
inline constexpr std::size_t COMMIT_JOURNAL_KEPT = 512;

// The commits of this process to the database file `path` numbered after
// `after` up to `upto`, in order; nullopt unless every one of them is known.
// Thread-safe.
std::optional<std::vector<CommitChanges>> commits_between(const std::string& path, std::uint32_t after,
                                                          std::uint32_t upto);

// Installs the recording hooks on a read-write connection to the file
// `path` and returns their state, which must outlive the connection's use
// (the connection owns it). Replaces SQLite's automatic checkpoint with an
// identical one (a passive checkpoint once the log holds 1000 frames),
// since both use the same hook, and makes a DELETE without WHERE on the
// recorded tables delete row by row (else no hook sees its rows).
struct CommitRecorder;
void delete_commit_recorder(CommitRecorder* recorder);
CommitRecorder* install_commit_recorder(struct sqlite3* db, const std::string& path);

}  // namespace morvane::brain
