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
//
// Why the headers too: the number alone does not name a commit. SQLite
// starts the count over whenever it rebuilds the wal-index (after every
// connection let go of it, or on a full disk), so two commits of one file
// can carry one number. Each commit keeps the wal-index header it found and
// the one it left; a reader's states must join them end to end.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brain/wal_index.h"

namespace morvane::brain {

struct CommitChanges {
  std::uint32_t commit = 0;                   // the wal-index number this commit made
  std::vector<std::int64_t> memories;         // rowids of `memories` inserted, updated or deleted
  std::vector<std::int64_t> memory_texts_added;  // rowids inserted into memories_fts
  bool other = false;  // any other change to memories_fts or repo_files_fts
  bool untold = false;  // changed more rows than are recorded: the rows above are not all of them
  WalIndexHeader before;                // as the commit found it, under the write lock
  std::optional<WalIndexHeader> after;  // as it left it; absent when another commit came first
};

// SQLite's default automatic checkpoint: a passive checkpoint once the log
// holds this many frames.
inline constexpr int AUTO_CHECKPOINT_FRAMES = 1000;

// Most commits kept per brain file, and for all files together, and most
// changed rows kept for all files together; the oldest commits are
// forgotten first. A commit that changes more rows than one may keep is
// kept as untold.
inline constexpr std::size_t COMMIT_JOURNAL_KEPT = 512;
inline constexpr std::size_t COMMIT_JOURNAL_KEPT_IN_ALL = 4096;
inline constexpr std::size_t COMMIT_JOURNAL_ROWS_IN_ALL = std::size_t{1} << 20;
inline constexpr std::size_t COMMIT_JOURNAL_ROWS_PER_COMMIT = std::size_t{1} << 16;

// The commits of this process that took the database file `path` from the
// state whose wal-index header is `from` to the one whose header is `upto`,
// in order; empty when both are the same state; nullopt unless every one of
// them is known and they join `from` to `upto` end to end (the headers of
// the two ends and between them match byte for byte). Thread-safe.
std::optional<std::vector<CommitChanges>> commits_between(const std::string& path, const WalIndexHeader& from,
                                                          const WalIndexHeader& upto);

// The main file's identity, size and times (ns), as a stat gives them.
struct MainFileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const MainFileStamp&) const = default;
};

MainFileStamp stamp_of_main_file(const struct stat& st);

// A checkpoint run by a connection of this process (the automatic one, or
// "PRAGMA wal_checkpoint"): the main file as it found it and as it left
// it, and the wal-index header when it began (absent when unreadable).
// Between the two stamps the main file was written by this checkpoint
// alone, copying frames of the log as that header counts them.
struct CheckpointLeft {
  MainFileStamp before;
  MainFileStamp after;
  std::optional<WalIndexHeader> at;
};

// Most checkpoints kept per brain file, newest last; a file's checkpoints
// are forgotten with its last kept commit.
inline constexpr std::size_t CHECKPOINTS_KEPT = 16;

// The checkpoints this process ran on the database file `path` that wrote
// its main file, oldest first. A reader that sees the main file changed
// may take the change as their work only when they join its stamps end to
// end, each starting from a state the reader accounts for: whatever else
// wrote the file (a copy written over it in place, another program's
// checkpoint, which may have copied frames over such a copy) is unknown
// content. Thread-safe.
std::vector<CheckpointLeft> checkpoints_left(const std::string& path);

// The points of a checkpoint of this process at which tests place another
// program's writes to the file: once the main file as the checkpoint found
// it is recorded, before anything is copied; and once the checkpoint is
// over, before the main file as it left it is recorded.
enum class CheckpointStage { Found, Copied };
using CheckpointObserver = std::function<void(CheckpointStage, const std::string& path)>;

// Calls `observer` on the checkpointing thread at each stage of every
// checkpoint recorded (empty: none). Thread-safe.
void set_checkpoint_observer(CheckpointObserver observer);

// Installs the recording hooks on a read-write connection to the file
// `path` and returns their state, which must outlive the connection's use
// (the connection owns it). Replaces SQLite's automatic checkpoint with an
// identical one (a passive checkpoint once the log holds 1000 frames),
// since both use the same hook, records the checkpoints it and "PRAGMA
// wal_checkpoint" statements run (checkpoints_left), and makes a DELETE without WHERE on the
// recorded tables delete row by row (else no hook sees its rows).
struct CommitRecorder;
// Takes the hooks off `db` (restoring SQLite's automatic checkpoint), then
// frees `recorder`.
void remove_commit_recorder(struct sqlite3* db, CommitRecorder* recorder);
CommitRecorder* install_commit_recorder(struct sqlite3* db, const std::string& path);

}  // namespace morvane::brain
