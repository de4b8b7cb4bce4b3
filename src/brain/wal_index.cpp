#include "brain/wal_index.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

namespace morvane::brain {
namespace {

// Header fields: iVersion at 0, iChange (the commit counter) at 8, isInit at
// 12; the checkpoint information after the two copies starts with nBackfill.
constexpr std::size_t VERSION_AT = 0;
constexpr std::size_t COMMITS_AT = 8;
constexpr std::size_t IS_INIT_AT = 12;
constexpr std::size_t FRAMES_AT = 16;
constexpr std::size_t PAGES_AT = 20;
constexpr std::size_t SALTS_AT = 32;
constexpr std::size_t BACKFILL_AT = 2 * WAL_INDEX_HEADER_BYTES;
constexpr std::uint32_t WAL_INDEX_VERSION = 3007000;
constexpr int READS = 4;
// The size of a wal-index region, as SQLite maps them.
constexpr int REGION_BYTES = 32768;

std::uint32_t word_at(const unsigned char* bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes + at, sizeof v);
  return v;
}

}  // namespace

std::uint32_t WalIndexHeader::commits() const { return word_at(bytes.data(), COMMITS_AT); }
std::uint32_t WalIndexHeader::frames() const { return word_at(bytes.data(), FRAMES_AT); }
std::uint32_t WalIndexHeader::pages() const { return word_at(bytes.data(), PAGES_AT); }
std::uint64_t WalIndexHeader::salts() const {
  return (std::uint64_t{word_at(bytes.data(), SALTS_AT)} << 32) | word_at(bytes.data(), SALTS_AT + 4);
}

std::optional<WalIndexHeader> read_wal_index(sqlite3* db, const std::string& path) {
  // Without a log the database is not in write-ahead-log mode, and mapping
  // would make a "-shm" file for nothing.
  struct stat st {};
  if (::stat((path + "-wal").c_str(), &st) != 0) return std::nullopt;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return std::nullopt;
  }
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, REGION_BYTES, 0, &region) != SQLITE_OK || region == nullptr) {
    return std::nullopt;
  }
  const volatile unsigned char* shared = static_cast<const volatile unsigned char*>(region);
  unsigned char raw[BACKFILL_AT + sizeof(std::uint32_t)];
  for (int attempt = 0; attempt < READS; ++attempt) {
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = shared[i];
    if (std::memcmp(raw, raw + WAL_INDEX_HEADER_BYTES, WAL_INDEX_HEADER_BYTES) != 0) continue;
    if (word_at(raw, VERSION_AT) != WAL_INDEX_VERSION || raw[IS_INIT_AT] == 0) return std::nullopt;
    WalIndexHeader header;
    std::memcpy(header.bytes.data(), raw, WAL_INDEX_HEADER_BYTES);
    header.backfilled = word_at(raw, BACKFILL_AT);
    return header;
  }
  return std::nullopt;
}

}  // namespace morvane::brain
