#include "retrieval/file_witness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace morvane::retrieval {
namespace {

// The wal-index layout (SQLite's "-shm" file, native byte order): the
// header at 0 and its copy at 48 (iVersion, unused, iChange, isInit, ...),
// then the checkpoint information, whose first word is nBackfill.
constexpr std::size_t VERSION_AT = 0;
constexpr std::size_t COMMITS_AT = 8;
constexpr std::size_t IS_INIT_AT = 12;
constexpr std::size_t BACKFILL_AT = 2 * WAL_INDEX_HEADER_BYTES;
constexpr std::uint32_t WAL_INDEX_VERSION = 3007000;
// A writer updates the two copies one after the other: a read that finds
// them different retries.
constexpr int WAL_INDEX_READS = 4;

std::uint32_t word_at(const unsigned char* bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes + at, sizeof v);
  return v;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void read_wal_index(const std::string& path, FileWitness& w) {
  const int fd = ::open((path + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  unsigned char bytes[BACKFILL_AT + sizeof(std::uint32_t)];
  for (int attempt = 0; attempt < WAL_INDEX_READS; ++attempt) {
    if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) break;
    if (std::memcmp(bytes, bytes + WAL_INDEX_HEADER_BYTES, WAL_INDEX_HEADER_BYTES) != 0) continue;
    if (word_at(bytes, VERSION_AT) != WAL_INDEX_VERSION || bytes[IS_INIT_AT] == 0) break;
    std::memcpy(w.wal_index.data(), bytes, WAL_INDEX_HEADER_BYTES);
    w.backfilled = word_at(bytes, BACKFILL_AT);
    w.has_wal_index = true;
    break;
  }
  ::close(fd);
}

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modified_ns = nanoseconds(st.st_mtim);
  s.changed_ns = nanoseconds(st.st_ctim);
  return s;
}

std::uint32_t FileWitness::commits() const { return word_at(wal_index.data(), COMMITS_AT); }

FileWitness witness_files(const std::string& path, const struct stat& main) {
  FileWitness w;
  w.main = stamp_of(main);
  // The index first: a commit landing between the reads then shows in the
  // log's times if not in the index.
  read_wal_index(path, w);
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
  if (!before.has_wal_index || !after.has_wal_index) return FileChange::Content;
  if (before.commits() != after.commits()) return FileChange::Content;
  // Same transactions. A checkpoint shows in the wal-index (frames copied,
  // or the log started over), and explains changes of both files; without
  // one, a file that changed was written by something else than SQLite.
  const bool checkpointed = before.wal_index != after.wal_index || before.backfilled != after.backfilled;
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

bool changed_too_recently(const FileStamp& stamp, std::int64_t margin_ns) {
  if (margin_ns <= 0) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - stamp.changed_ns < margin_ns;
}

}  // namespace morvane::retrieval
