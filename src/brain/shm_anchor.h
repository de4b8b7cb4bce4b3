// This process's hold on a database's wal-index file (the "-shm" beside it)
// that survives closing SQLite's own descriptors of that file.
//
// Why: SQLite's unix VFS takes process-associated POSIX locks on the
// "-shm" file, and closing any descriptor of a file drops every such lock
// the process holds on it. A connection to a file that was renamed over
// shares the "-shm" file with the connections to the file now at the
// name, through a descriptor of its own; closing it drops the locks those
// connections hold: the read locks of their open transactions, and the
// shared lock on the dead-man-switch byte by which other programs tell
// that a process still uses the wal-index (without it, the next program
// to open the database takes the index for abandoned and rebuilds it
// under this process's readers).
//
// An anchor holds an open file description lock (Linux's F_OFD_SETLK) on
// the dead-man-switch byte: such a lock belongs to the description, not
// the process, so closing other descriptors leaves it, and other programs
// see it as they see SQLite's own locks. With an anchor in place, a
// descriptor of the "-shm" file may be closed at a moment when no
// connection of any program holds any of the wal-index's transaction
// locks: quiesce() finds such a moment and keeps it while it is used.
//
// The byte offsets are those of SQLite's documented wal-index format for
// unix: eight lock bytes from 120 (write, checkpoint, recover, five read
// marks), the dead-man switch at 128.
//
// Closing an anchor closes a descriptor of the "-shm" file: it drops this
// process's POSIX locks on it like any other close (see ~ShmAnchor). Not
// thread-safe: its owner serialises its use.
#pragma once

#include <optional>
#include <string>

#include "brain/wal_index_claim.h"

namespace morvane::brain {

class ShmAnchor {
 public:
  // Opens the "-shm" file at `shm_path` (never through a symbolic link),
  // holding no lock yet: see hold(). nullopt when there is no such file,
  // it is no regular file, or it cannot be opened for writing (the locks
  // quiesce() takes need it). Never throws but on allocation failure.
  static std::optional<ShmAnchor> open(const std::string& shm_path);

  ShmAnchor(ShmAnchor&& other) noexcept;
  ShmAnchor& operator=(ShmAnchor&& other) noexcept;
  ShmAnchor(const ShmAnchor&) = delete;
  ShmAnchor& operator=(const ShmAnchor&) = delete;
  // Closes the descriptor: this process's POSIX locks on the file go with
  // it (see above). Destroy an anchor only when no connection of this
  // process uses the file, or while quiesced on it with the file no longer
  // at its name.
  ~ShmAnchor();

  // The file the anchor holds.
  const FileIdentity& file() const { return file_; }

  // Takes, once, the shared lock on the dead-man-switch byte, without
  // waiting: false while another program (or SQLite in this process) holds
  // it exclusively, which it does only while it rebuilds the index.
  bool hold();

  // Takes exclusive locks on the eight transaction lock bytes, without
  // waiting: true when no connection of any program (this one included)
  // held any of them, and then none can begin a transaction, a checkpoint
  // or a recovery on the file until release() (they retry as SQLite does
  // for a busy lock). false, holding nothing, otherwise.
  bool quiesce();
  void release();

 private:
  ShmAnchor(int fd, FileIdentity file) : fd_(fd), file_(file) {}
  int fd_ = -1;
  FileIdentity file_;
  bool held_ = false;
  bool quiesced_ = false;
};

}  // namespace morvane::brain
