// SQLite's wal-index header (the "-shm" file beside a database in
// write-ahead-log mode; a documented shared format, in native byte order):
// it changes with every commit of any connection of any process, and with
// every checkpoint that starts the log over.
//
// Why through SQLite's own mapping: opening and closing the "-shm" file
// here would drop every POSIX lock this process holds on it (closing any
// descriptor of a file does), the locks SQLite's connections rely on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace morvane::brain {

// The header's size (SQLite keeps two copies of it, one after the other,
// then the checkpoint information).
inline constexpr std::size_t WAL_INDEX_HEADER_BYTES = 48;

struct WalIndexHeader {
  std::array<unsigned char, WAL_INDEX_HEADER_BYTES> bytes{};
  std::uint32_t backfilled = 0;  // frames a checkpoint has copied into the main file

  // The count of committed transactions. SQLite starts it over at 0
  // whenever it rebuilds the index from the log (after every connection of
  // every process let go of it), so it names no state on its own.
  std::uint32_t commits() const;
  // Frames of the log that committed transactions wrote (mxFrame): 0 once
  // the log has been started over.
  std::uint32_t frames() const;
  // The database's size in pages as of the last commit (nPage).
  std::uint32_t pages() const;
  // The log's salts, new each time the log is started over.
  std::uint64_t salts() const;
  bool operator==(const WalIndexHeader&) const = default;
};

// The header of the main database of `db`, as the wal-index the connection
// has mapped holds it: when the database is in write-ahead-log mode (its log
// at `path` + "-wal" exists), the connection has read it since, and the
// header is initialised and read whole (a writer updates the two copies one
// after the other: a read finding them different is retried). Never throws.
std::optional<WalIndexHeader> read_wal_index(sqlite3* db, const std::string& path);

}  // namespace morvane::brain
