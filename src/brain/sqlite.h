// A small RAII layer over SQLite: connections, statements and transactions,
// with strict typed column reads (the brain file is shared with other
// programs, so a column holding the wrong type is an error, never coerced).
// A Connection is used by one thread at a time; nothing here is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane::brain {

// A database error; its message is SQLite's text (with context where the
// caller adds it). `code` is the extended result code (SQLITE_MISMATCH for a
// strict column read of the wrong type, SQLITE_RANGE for an out-of-range
// integer). It is a morvane::Error, so callers that only report errors need
// not tell database errors apart.
class SqliteError : public morvane::Error {
 public:
  // SQLite's messages quote names and values from the database file, which
  // another program may have written as any bytes; invalid UTF-8 in them is
  // replaced, so the text can reach logs and JSON replies.
  SqliteError(int code, const std::string& message);
  int code() const { return code_; }

 private:
  int code_;
};

// SQLITE_BUSY, "database is locked", from Connection::open when the file's
// WAL index is being read read-only by connections of this process that met
// a full disk (Connection::open_without_room): at once when the opening
// thread holds one of them, else once the busy timeout has passed.
class WalIndexBusy : public SqliteError {
 public:
  using SqliteError::SqliteError;
};

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

class Statement;
class WalIndexClaim;

struct CommitRecorder;  // commit_journal.h
struct OpenFile;        // sqlite.cpp

// One connection. Move-only; closes on destruction.
class Connection {
 public:
  // Connections to files (but immutable ones) are closed one way: see
  // close() below.
  //
  // Every connection, whichever open made it, reads its database file with
  // read(), never through a memory map ("PRAGMA mmap_size" is 0 from the
  // open on, and capped at 0 for the process): another program may
  // truncate the file or copy over it in place at any moment, and a read
  // through a map past the file's new end would end the process with
  // SIGBUS. (SQLite still maps the "-shm" WAL index, which only SQLite's
  // own locking protocol writes.)
  //
  // Opens with sqlite3_open_v2, a 5-second busy timeout and extended result
  // codes. Pass absolute paths (a relative "file:" path would be a URI).
  // Takes an ordinary turn on the file (wal_index_claim.h): while a
  // connection of this process reads it through a read-only WAL index, the
  // open waits for that connection to close, at most the busy timeout, and
  // then throws WalIndexBusy; at once when the opening thread holds that
  // connection itself.
  static Connection open(const std::filesystem::path& path, OpenMode mode);
  static Connection open_memory();
  // Opens a file that nothing writes any more (a backup) read-only as
  // immutable: no locks, and no -wal or -shm file is ever created beside it.
  static Connection open_immutable(const std::filesystem::path& path);
  // Opens a database read-only for a file system with no room left for
  // SQLite's shared-memory WAL index (the -shm file, which every opener
  // after the last one closed rebuilds and may have to grow). It reads
  // exactly what is committed and writes nothing:
  //  - with no page in the -wal file, as open_immutable does (no locks,
  //    no -wal or -shm file created), which is sound because nothing can
  //    commit without room for the -wal file;
  //  - with pages in it, through the -shm file opened read-only: SQLite
  //    then reads the -wal file into a private index in memory, under its
  //    usual read lock, and checks it against the -wal file on every read
  //    transaction. Such a connection takes a read-only turn on the file
  //    (wal_index_claim.h): it waits until this process's other connections
  //    to the file have closed, at most the busy timeout, and they wait for
  //    it. Throws WalIndexBusy when the turn does not come, and
  //    SQLITE_CANTOPEN when there is no -shm file to open.
  // A write through it fails with SQLITE_FULL, "database or disk is full":
  // what stands in its way.
  static Connection open_without_room(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without results.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  void set_busy_timeout_ms(int ms);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  // The main database's file name; "" for an in-memory database.
  std::string filename() const;
  bool in_transaction() const;
  // Rolls back the open transaction, if any, ignoring errors: for clean-up
  // paths. SQLite may already have rolled back on its own (for example after
  // a full disk); only a transaction that is still open is rolled back.
  void rollback_quietly() noexcept;

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  static Connection open_uri(const std::string& uri);
  // Closes the connection, unless it is the last of this process to its
  // file while others are open to another file under the same name (one
  // renamed over it). POSIX locks belong to a process and a file, and
  // closing any descriptor of a file drops every lock the process holds on
  // it; SQLite keeps a "-shm" file's descriptor and locks per main file, so
  // connections to the old and the new file share one "brain.db-shm"
  // through two descriptors, and the old file's last connection closing its
  // descriptor would drop the locks of the new file's: other programs would
  // take this process for gone and rebuild the wal-index under its readers.
  // Such a connection is kept, idle, and closed at the first moment that
  // drops nothing the others rely on: with an anchor on the "-shm" file
  // holding the dead-man switch (shm_anchor.h), once no program holds a
  // transaction lock on it. That is tried at once, at every close of a
  // connection to the name and every 100 ms while any is kept; all go with
  // the last connection to the name. A close that would keep more than two
  // per name waits up to a second for one to go (then keeps it all the
  // same: a transaction stayed open on the file all along).
  void close() noexcept;
  void register_file(const std::string& name);
  sqlite3* db_ = nullptr;
  // This connection's turn on its file, ended after the connection closes.
  std::unique_ptr<WalIndexClaim> claim_;
  CommitRecorder* recorder_ = nullptr;  // read-write file connections: what their commits change
  std::unique_ptr<OpenFile> file_;      // connections with a -shm file: their name and file
};

// A prepared statement. Parameters are 1-based, columns 0-based.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind_null(int index);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind_null(index);
  }

  // Advances; true while a row is available. Throws SqliteError.
  bool step();
  // Runs to completion (for statements without rows); returns the number of
  // rows changed. Throws SqliteError.
  int run();
  // Rewinds for another execution; bindings are kept (see clear_bindings).
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int col) const;

  bool is_null(int col) const;
  // Strict reads: throw SqliteError naming the column when the stored type
  // differs (TEXT must be valid UTF-8; integer reads are range-checked).
  std::string text(int col) const;
  std::optional<std::string> optional_text(int col) const;
  std::int64_t int64(int col) const;
  std::optional<std::int64_t> optional_int64(int col) const;
  std::uint32_t uint32(int col) const;
  double real(int col) const;  // REAL or INTEGER
  std::optional<double> optional_real(int col) const;
  std::vector<unsigned char> blob(int col) const;
  std::optional<std::vector<unsigned char>> optional_blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class TransactionKind { Deferred, Immediate };

// BEGIN on construction; ROLLBACK on destruction unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& conn, TransactionKind kind = TransactionKind::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace morvane::brain
