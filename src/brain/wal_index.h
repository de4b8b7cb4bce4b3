// SQLite's wal-index header (the "-shm" file beside a database in
// write-ahead-log mode; a documented shared format, in native byte order):
// its transaction counter moves with every commit of any connection of any
// process, and nothing else moves it.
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

  // The count of committed transactions.
  std::uint32_t commits() const;
  bool operator==(const WalIndexHeader&) const = default;
};

// The header of the main database of `db`, as the wal-index the connection
// has mapped holds it: when the database is in write-ahead-log mode (its log
// at `path` + "-wal" exists), the connection has read it since, and the
// header is initialised and read whole (a writer updates the two copies one
// after the other: a read finding them different is retried). Never throws.
std::optional<WalIndexHeader> read_wal_index(sqlite3* db, const std::string& path);

}  // namespace morvane::brain
