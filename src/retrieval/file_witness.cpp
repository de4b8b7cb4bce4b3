#include "retrieval/file_witness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace morvane::retrieval {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileStamp stamp_of(const struct stat& st) { return stamp_of(brain::stamp_of_main_file(st)); }

FileStamp stamp_of(const brain::MainFileStamp& s) {
  return {true, s.device, s.inode, s.size, s.modified_ns, s.changed_ns};
}

FileWitness witness_files(const std::string& path, const struct stat& main, sqlite3* conn) {
  FileWitness w;
  w.main = stamp_of(main);
  // The index first: a commit landing between the reads then shows in the
  // log's times if not in the index.
  w.wal_index = brain::read_wal_index(conn, path);
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) == 0) {
    w.wal = stamp_of(wal);
    // SQLite run as root gives the log to the database's owner each time a
    // connection opens it, which moves its change time with no write.
    w.wal.changed_ns = 0;
  }
  return w;
}

FileChange compare_witnesses(const FileWitness& before, const FileWitness& after) {
  if (before == after) return FileChange::None;
  if (before.main.device != after.main.device || before.main.inode != after.main.inode) return FileChange::Content;
  if (!before.wal_index || !after.wal_index) return FileChange::Content;
  if (before.commits() != after.commits()) return FileChange::Content;
  // Same transactions. A checkpoint shows in the wal-index (frames copied,
  // or the log started over), and explains changes of both files; without
  // one, a file that changed was written by something else than SQLite.
  const bool checkpointed = before.wal_index != after.wal_index;
  if (!checkpointed) return FileChange::Content;
  if (before.main == after.main && before.wal.exists == after.wal.exists) return FileChange::Maintenance;
  // The main file was written. A checkpoint that emptied the log wrote it
  // before emptying the log; a main file written after the log was emptied
  // was written by something else. Any other checkpoint that wrote the main
  // file cannot be told from a write over it, and counts as a change.
  const bool emptied = after.wal.exists && after.wal.size == 0;
  if (emptied && after.main.modified_ns <= after.wal.modified_ns && after.main.changed_ns <= after.wal.modified_ns) {
    return FileChange::Maintenance;
  }
  return FileChange::Content;
}

bool main_file_written_only_by_checkpoints(const std::string& path, const FileWitness& before,
                                           const FileWitness& after) {
  if (before.main == after.main) return true;
  if (!after.main.exists || before.main.device != after.main.device || before.main.inode != after.main.inode) {
    return false;
  }
  const std::optional<brain::MainFileStamp> left = brain::last_checkpoint_left(path);
  return left && stamp_of(*left) == after.main;
}

std::optional<std::vector<brain::CommitChanges>> commits_explaining(const std::string& path, const FileWitness& before,
                                                                    const FileWitness& after) {
  if (!before.wal_index || !after.wal_index || !main_file_written_only_by_checkpoints(path, before, after)) {
    return std::nullopt;
  }
  // With no commit between, readers see the same content: frames past the
  // header's last commit belong to a commit under way (or one rolled back)
  // and are read by nobody. The log must still be the same file.
  if (before.wal_index->bytes == after.wal_index->bytes &&
      (before.wal.exists != after.wal.exists || before.wal.device != after.wal.device ||
       before.wal.inode != after.wal.inode)) {
    return std::nullopt;
  }
  auto commits = brain::commits_between(path, *before.wal_index, *after.wal_index);
  if (commits) {
    for (const brain::CommitChanges& c : *commits) {
      if (c.untold) return std::nullopt;  // more rows than the journal keeps: a build follows it
    }
  }
  return commits;
}

bool changed_too_recently(const FileStamp& stamp, std::int64_t margin_ns) {
  if (margin_ns <= 0) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - stamp.changed_ns < margin_ns;
}

}  // namespace morvane::retrieval
