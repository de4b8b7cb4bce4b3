#include "retrieval/file_witness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Whether `after` is the log of `before` started over, with no commit and
// no change of the database's size between: what a checkpoint that
// restarts or truncates the log leaves, and a write transaction that began
// a new log and was rolled back.
bool log_started_over(const brain::WalIndexHeader& before, const brain::WalIndexHeader& after) {
  return after.commits() == before.commits() && after.frames() == 0 && after.pages() == before.pages() &&
         after.salts() != before.salts();
}

}  // namespace

FileChange compare_witnesses(const std::string& path, const FileWitness& before, const FileWitness& after) {
  if (before == after) return FileChange::None;
  if (!after.main.exists || before.main.device != after.main.device || before.main.inode != after.main.inode) {
    return FileChange::Content;
  }
  if (!before.wal_index || !after.wal_index) return FileChange::Content;
  const brain::WalIndexHeader& b = *before.wal_index;
  const brain::WalIndexHeader& a = *after.wal_index;
  // A checkpoint shows in the wal-index: frames copied, or the log started
  // over. Without one, a file that changed was written by something else
  // than SQLite (or a commit under way wrote frames: catch-ups tell).
  const bool same_log = a.bytes == b.bytes;
  if (same_log ? a.backfilled == b.backfilled : !log_started_over(b, a)) return FileChange::Content;
  if (before.main == after.main) {
    // Nothing written to the main file: the content is the same unless the
    // log started over while frames of it were not in the main file yet.
    return same_log || b.backfilled >= b.frames() ? FileChange::Maintenance : FileChange::Content;
  }
  const auto known = [&b](const brain::WalIndexHeader& h) { return h.bytes == b.bytes; };
  return main_file_written_only_by_checkpoints(path, before, after, known) ? FileChange::Maintenance
                                                                           : FileChange::Content;
}

bool main_file_written_only_by_checkpoints(const std::string& path, const FileWitness& before,
                                           const FileWitness& after,
                                           const std::function<bool(const brain::WalIndexHeader&)>& known) {
  if (before.main == after.main) return true;
  if (!after.main.exists || before.main.device != after.main.device || before.main.inode != after.main.inode) {
    return false;
  }
  // The checkpoints must join the two stamps end to end: each found the
  // main file exactly as the one before left it.
  const std::vector<brain::CheckpointLeft> checkpoints = brain::checkpoints_left(path);
  FileStamp at = before.main;
  for (std::size_t step = 0; step < checkpoints.size(); ++step) {
    auto next = std::find_if(checkpoints.rbegin(), checkpoints.rend(),
                             [&](const brain::CheckpointLeft& c) { return stamp_of(c.before) == at; });
    if (next == checkpoints.rend() || !next->at || !known(*next->at)) return false;
    at = stamp_of(next->after);
    if (at == after.main) return true;
  }
  return false;
}

std::optional<std::vector<brain::CommitChanges>> commits_explaining(const std::string& path, const FileWitness& before,
                                                                    const FileWitness& after) {
  if (!before.wal_index || !after.wal_index) return std::nullopt;
  // With no commit between, readers see the same content: frames past the
  // header's last commit belong to a commit under way (or one rolled back)
  // and are read by nobody. The log must still be the same file.
  if (before.wal_index->bytes == after.wal_index->bytes &&
      (before.wal.exists != after.wal.exists || before.wal.device != after.wal.device ||
       before.wal.inode != after.wal.inode)) {
    return std::nullopt;
  }
  auto commits = brain::commits_between(path, *before.wal_index, *after.wal_index);
  if (!commits) return std::nullopt;
  for (const brain::CommitChanges& c : *commits) {
    if (c.untold) return std::nullopt;  // more rows than the journal keeps: a build follows it
  }
  // A checkpoint of this process copied frames of these commits, or of the
  // content before them, into the main file.
  const auto known = [&](const brain::WalIndexHeader& h) {
    if (h.bytes == before.wal_index->bytes) return true;
    return std::any_of(commits->begin(), commits->end(), [&](const brain::CommitChanges& c) {
      return c.before.bytes == h.bytes || (c.after && c.after->bytes == h.bytes);
    });
  };
  if (!main_file_written_only_by_checkpoints(path, before, after, known)) return std::nullopt;
  return commits;
}

bool holds_same_content(const std::string& path, const FileWitness& before, const FileWitness& after) {
  // A write to the main file, even by this process's checkpoint, cannot be
  // shown to have left the content as it was (file_witness.h).
  if (before.main != after.main) return false;
  if (compare_witnesses(path, before, after) != FileChange::Content) return true;
  const auto commits = commits_explaining(path, before, after);
  return commits && commits->empty();
}

bool changed_too_recently(const FileStamp& stamp, std::int64_t margin_ns) {
  if (margin_ns <= 0) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - stamp.changed_ns < margin_ns;
}

}  // namespace morvane::retrieval
