// Turns for the connections of this process to one database file, by how
// they use its WAL index (the "-shm" file beside it).
//
// SQLite maps a file's WAL index once per process: every connection to the
// file shares that one mapping, and it is read-write or read-only as the
// connection that made it opened it. A connection that reads a brain on a
// full disk maps it read-only (there is no room to rebuild it), and every
// connection opened while that mapping lives would share it: none of them
// could write, however much room was freed meanwhile, and one that stays
// open (a cache's) would keep the mapping read-only for as long as it does.
// So the two kinds take turns on a file: an ordinary connection waits while
// read-only ones are open, and a read-only one waits until no ordinary one
// is open or waiting (writers go first, so freed room is used at once).
//
// A thread never waits for a turn that it holds itself: a claim that the
// calling thread's own connections stand in the way of fails at once.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <thread>

namespace morvane::brain {

// A file as the kernel and SQLite tell files apart.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

enum class WalIndexUse {
  Ordinary,  // may map the index read-write; may write, may stay open
  ReadOnly,  // maps it read-only; reads only, closes with its request
};

// One connection's turn on a file. Move-only; the turn ends when it goes.
class WalIndexClaim {
 public:
  WalIndexClaim() = default;
  WalIndexClaim(WalIndexClaim&& other) noexcept;
  WalIndexClaim& operator=(WalIndexClaim&& other) noexcept;
  WalIndexClaim(const WalIndexClaim&) = delete;
  WalIndexClaim& operator=(const WalIndexClaim&) = delete;
  ~WalIndexClaim();

  // Waits until `use` may begin on `file`, at most until `deadline`. Returns
  // nullopt when the deadline passed first, or at once when connections of
  // the calling thread stand in the way.
  static std::optional<WalIndexClaim> take(const FileIdentity& file, WalIndexUse use,
                                           std::chrono::steady_clock::time_point deadline);

 private:
  WalIndexClaim(const FileIdentity& file, WalIndexUse use) : file_(file), use_(use), held_(true) {}
  void release() noexcept;

  FileIdentity file_;
  WalIndexUse use_ = WalIndexUse::Ordinary;
  bool held_ = false;
  std::thread::id thread_;  // the thread that took the turn
};

}  // namespace morvane::brain
