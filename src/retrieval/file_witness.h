// What a cache can see of a brain file cheaply, to tell whether the content
// it holds state of is still the file's content, however the file changed.
//
// Why these parts:
// - A commit, by any connection of any process, moves the wal-index
//   header (the "-shm" file, SQLite's documented shared format); SQLite's
//   own readers rely on that header. Its transaction counter alone names
//   no state: SQLite starts it over whenever it rebuilds the index from the
//   log, and another program that takes this process for gone (see
//   brain/sqlite.h on a file renamed over) rebuilds it. The whole header
//   (counter, frames, database size, checksums, salts) does: two states are
//   taken as one only when their headers match byte for byte, or when the
//   second is the first's log started over and nothing else changed.
// - A checkpoint copies committed pages into the main file and may start
//   the log over: the files' times and sizes and the wal-index change, but
//   not the content. Nothing in the files tells a checkpoint's writes to
//   the main file from a copy written over it in place just before: a
//   change of the main file is taken as a checkpoint's only when this
//   process ran that checkpoint and recorded the file as it found and left
//   it (brain/commit_journal.h), starting from the file the state was of
//   and from a log state the state accounts for. A checkpoint by another
//   program that wrote the main file counts as a change of content; one
//   that wrote nothing to it (the log already copied, or empty) does not.
//   Even this process's records cannot show the content kept: a write by
//   another program that lands while the checkpoint runs (a copy written
//   over the file in place) leaves stamps no different from the
//   checkpoint's own, and a new connection reads the file as it is then.
//   So no state is kept across a write to the main file, whoever made it
//   (brain_cache.h); the records tell only that a build is worth starting
//   at once, and let a build read while commits and checkpoints of this
//   process go on be installed.
// - A program that writes over the file in place (a copy of a backup onto
//   the same inode) changes no wal-index at all, only the files. Their
//   change times (ctime) move on every write and cannot be set back by a
//   program, even one that restores the size and the modification time.
//   So a change of either file that no checkpoint explains is a change of
//   content. (The log's change time is left out: SQLite moves it whenever a
//   connection of a root process opens the log. Its size and modification
//   time stay, and the log is read only through the wal-index anyway.)
// - Without a wal-index (a brain not in write-ahead-log mode), every change
//   of the files counts as a change of content.
#pragma once

#include <sys/stat.h>

#include <array>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "brain/commit_journal.h"
#include "brain/wal_index.h"

struct sqlite3;

namespace morvane::retrieval {

// The identity and times of one file; all zero when it does not exist.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // ctime

  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st);
FileStamp stamp_of(const brain::MainFileStamp& stamp);

// A change of a file less than this long ago may be followed by another
// that carries the same time stamp (file systems stamp times with a coarse
// clock, a few milliseconds on Linux).
inline constexpr std::int64_t RECENT_CHANGE_NS = 20'000'000;

struct FileWitness {
  FileStamp main;
  FileStamp wal;
  std::optional<brain::WalIndexHeader> wal_index;  // absent: none, or not readable whole
  std::int64_t data_version = 0;  // "PRAGMA data_version" of the cache's own connection

  // The wal-index's count of committed transactions (0 without one).
  std::uint32_t commits() const { return wal_index ? wal_index->commits() : 0; }
  bool operator==(const FileWitness&) const = default;
};

// How the file's content relates between two witnesses of it.
enum class FileChange {
  None,         // nothing moved
  Maintenance,  // only checkpoints: the same content
  Content,      // the content may differ
};

// Of the database file at `path`.
FileChange compare_witnesses(const std::string& path, const FileWitness& before, const FileWitness& after);

// Whether the main file at `path` is as `before` saw it, or as checkpoints
// of this process left it since, each begun at a wal-index state for which
// `known` holds (a state whose content the caller's state accounts for).
bool main_file_written_only_by_checkpoints(const std::string& path, const FileWitness& before,
                                           const FileWitness& after,
                                           const std::function<bool(const brain::WalIndexHeader&)>& known);

// Whether `after` holds exactly the content `before` did: the main file
// untouched, and the log changed by nothing but checkpoints that copied
// nothing into it, or frames of a commit still under way.
bool holds_same_content(const std::string& path, const FileWitness& before, const FileWitness& after);

// The commits of this process (brain/commit_journal.h) that explain every
// change of the file at `path` from `before` to `after`, in order; nullopt
// when anything else may have changed it: a commit of another program, a
// wal-index that counted otherwise, a main file written by anything but
// this process's checkpoints, a log replaced. Frames written to the log by
// a commit under way change nothing readers see; checkpoints of this
// process between them are followed (main_file_written_only_by_
// checkpoints), each begun at `before` or at a state one of these commits
// found or left. A state of `before` brought forward by these commits is
// exact for `after`.
std::optional<std::vector<brain::CommitChanges>> commits_explaining(const std::string& path, const FileWitness& before,
                                                                    const FileWitness& after);

// The log, the wal-index (as `conn`, a connection to it that has read it
// since its last commit, maps it) and the main file of the database at
// `path`, the main file described by `main` (a stat of `path`).
// `data_version` is left for the caller. Never throws on a missing or
// unreadable log or index (they are recorded as absent).
FileWitness witness_files(const std::string& path, const struct stat& main, struct sqlite3* conn);

// Whether `stamp`'s last change is so recent (within the coarse clock the
// file system stamps times with) that a later write could carry the same
// time: state read now must not be trusted to be the state those times
// stand for.
bool changed_too_recently(const FileStamp& stamp, std::int64_t margin_ns = RECENT_CHANGE_NS);

}  // namespace morvane::retrieval
