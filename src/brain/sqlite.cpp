#include "brain/sqlite.h"

#include "brain/commit_journal.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "brain/shm_anchor.h"
#include "brain/wal_index_claim.h"
#include "core/util/utf8.h"

namespace morvane::brain {
namespace {

constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;

// A URI parameter of our own on connections opened by open_without_room:
// SQLite keeps unknown parameters and hands them back.
constexpr const char* NO_ROOM_PARAMETER = "morvane_no_room";

// The error of `db`: a write refused only because the connection was opened
// without room is reported as the full disk it is.
SqliteError db_error(sqlite3* db, int code, std::string msg) {
  if ((code & 0xff) == SQLITE_READONLY && db != nullptr &&
      sqlite3_uri_boolean(sqlite3_db_filename(db, "main"), NO_ROOM_PARAMETER, 0)) {
    return SqliteError(SQLITE_FULL, sqlite3_errstr(SQLITE_FULL));
  }
  return SqliteError(code, msg);
}

[[noreturn]] void throw_db(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  throw db_error(db, code, msg ? msg : sqlite3_errstr(rc));
}

// `path` made absolute; as it is when that fails.
std::filesystem::path absolute_or_as_is(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs;
}

// Turns off SQLite's allocation statistics before its first use. With them
// on (its default), every allocation SQLite makes, on any connection, goes
// through one process-wide mutex; requests on parallel threads, which
// allocate while parsing and stepping, then queue on it. Nothing here reads
// those statistics or sets a heap limit, which is all they serve.
//
// Also caps SQLite's memory map at 0 bytes for the whole process, so no
// "PRAGMA mmap_size" on any connection can map a database file (see
// open_database()). A process that started SQLite before this runs keeps
// its defaults: the calls then fail, harmlessly, and the pragma that every
// open runs is what keeps files unmapped.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64{0}, sqlite3_int64{0});
  });
}

// Opens `name` with `flags` and extended result codes on, the memory map
// off. Throws SqliteError with SQLite's message on failure, closing what
// the open left behind.
//
// Why never a map: other programs may truncate a brain or copy another file
// over it in place (`cp` truncates before it writes) at any moment. A read
// through a map of the part of the file that is gone is answered by the
// kernel with SIGBUS, which ends the whole process, every brain's service
// with it; a read() of it merely comes back short, which SQLite reports as
// an error of that one connection. The pragma runs before anything reads
// the file and reads nothing itself.
sqlite3* open_database(const char* name, int flags) {
  sqlite3* db = nullptr;
  configure_sqlite_once();
  int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA mmap_size = 0", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, msg);
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// A URI file name for `path`: every byte but the unreserved ones and "/" is
// percent-encoded, so no character of the path is read as URI syntax.
std::string file_uri(const std::filesystem::path& path) {
  const std::filesystem::path abs = absolute_or_as_is(path);
  std::string uri = "file:";
  static const char HEX[] = "0123456789ABCDEF";
  for (unsigned char c : abs.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 0xF];
    }
  }
  return uri;
}

// The file at `path` as the kernel tells files apart; nullopt when it
// cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// A turn of `use` on the database file at `path`, waited for at most as
// long as the busy timeout. Null for a file that cannot be looked at (the
// open fails on it, or it is gone). Throws WalIndexBusy when the turn does
// not come.
std::unique_ptr<WalIndexClaim> take_turn(const std::filesystem::path& path, WalIndexUse use) {
  const std::optional<FileIdentity> file = file_identity(path);
  if (!file) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEFAULT_BUSY_TIMEOUT_MS);
  std::optional<WalIndexClaim> claim = WalIndexClaim::take(*file, use, deadline);
  if (!claim) throw WalIndexBusy(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY));
  return std::make_unique<WalIndexClaim>(std::move(*claim));
}

// Whether committed pages may live in the -wal file beside `path`, where an
// immutable read would not see them.
bool wal_holds_pages(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path.string() + "-wal", ec);
  return !ec && size > 0;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// How many files renamed over this process keeps a connection to, per
// name, before a close that would keep one more waits for one to go (see
// Connection::close).
constexpr std::size_t MAX_REPLACED_KEPT = 2;
// How long such a close waits, trying every step, before it keeps its
// connection all the same: a program has kept a transaction open on the
// file all along, and the connections kept go once it ends.
constexpr auto REPLACED_WAIT_AT_BOUND = std::chrono::seconds(1);
constexpr auto REPLACED_WAIT_STEP = std::chrono::milliseconds(1);
// How often the connections kept are tried again while any is kept, besides
// at every close of a connection to the same name.
constexpr auto REPLACED_RETRY_INTERVAL = std::chrono::milliseconds(100);

// A connection kept open, idle, after the last connection of this process
// to its file closed (see Connection::close), with its turn on the file.
struct KeptConnection {
  sqlite3* db = nullptr;
  std::unique_ptr<WalIndexClaim> claim;
};

// The connections of this process to files opened under one name, by file,
// those kept open after the last of their file closed, and the anchors on
// the name's "-shm" file that let kept ones go while others are open (the
// last one on the file at the name when it was taken). Connections to one
// name open, close, are kept and let go under `lock`, so none opens between
// the decision to close a kept one and its close.
struct OpenName {
  explicit OpenName(std::string name) : path(std::move(name)) {}
  const std::string path;
  std::mutex lock;
  std::map<FileIdentity, int> open;
  std::vector<KeptConnection> kept;
  std::vector<ShmAnchor> anchors;
};

// Never destroyed: connections may close while the process exits.
struct OpenNames {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<OpenName>> by_name;
};

static OpenNames& open_names() {
  static auto* names = new OpenNames;
  return *names;
}

struct OpenFile {
  std::string name;
  std::shared_ptr<OpenName> open;
  FileIdentity file;
};

namespace {

// Closes what `name` keeps once no connection of this process to the name
// is open: nothing of this process uses its "-shm" file any more. Under
// name.lock.
void let_go_of_all(OpenName& name) {
  for (KeptConnection& k : name.kept) {
    sqlite3_close_v2(k.db);
    k.claim.reset();
  }
  name.kept.clear();
  name.anchors.clear();
}

// The anchor of `name` on its "-shm" file, which `st` describes, opened
// when there is none on that file yet; null when it cannot be opened.
// Under name.lock.
ShmAnchor* anchor_at_name(OpenName& name, const struct stat& st) {
  const FileIdentity at_name{st.st_dev, st.st_ino};
  if (name.anchors.empty() || name.anchors.back().file() != at_name) {
    std::optional<ShmAnchor> anchor = ShmAnchor::open(name.path + "-shm");
    if (!anchor) return nullptr;
    name.anchors.push_back(std::move(*anchor));
  }
  return &name.anchors.back();
}

// Anchors this process on the "-shm" file at `name` before a connection
// to a file that replaced the one the others are open to first reads it.
// Why: SQLite does not see its own process's locks when it opens a "-shm"
// file, so without another program on it, that connection would take the
// index for abandoned and rebuild it, truncating the file under the
// mapping of the connections to the replaced file. Under name.lock.
void anchor_replacement(OpenName& name) {
  struct stat st {};
  if (::stat((name.path + "-shm").c_str(), &st) != 0) return;
  if (ShmAnchor* anchor = anchor_at_name(name, st)) anchor->hold();
}

// Closes the kept connections of `name` at a moment when that drops no
// lock anything relies on, if this is one; those left are tried again
// later. Under name.lock, with connections to the name open.
//
// Why it is sound: an anchor on the "-shm" file at the name holds the
// dead-man switch for this process whatever descriptor closes, and while
// the anchor is quiesced no connection of any program holds, or can take,
// any transaction lock on the file, so closing a kept connection's
// descriptor of it drops nothing but this process's own copy of the
// switch. SQLite closes a connection to a file that was moved without a
// checkpoint and deletes neither the log nor the index (they are the
// file's now at the name).
void release_replaced(OpenName& name) {
  if (name.kept.empty()) return;
  const std::string shm = name.path + "-shm";
  struct stat st {};
  if (::stat(shm.c_str(), &st) != 0) {
    // No "-shm" file at the name: no program can meet this process's
    // locks on the one the connections use, and the next opener makes a
    // new one whatever they hold.
    if (errno != ENOENT) return;
  } else {
    if (anchor_at_name(name, st) == nullptr) return;
    // Anchors on files that are no longer at the name go once no
    // transaction is open on their file: closing them then drops only
    // locks no program that opens the name can meet.
    for (std::size_t i = 0; i + 1 < name.anchors.size();) {
      if (name.anchors[i].file() != name.anchors.back().file() && name.anchors[i].quiesce()) {
        name.anchors.erase(name.anchors.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        name.anchors[i].release();
        ++i;
      }
    }
    ShmAnchor& anchor = name.anchors.back();
    if (!anchor.hold() || !anchor.quiesce()) return;
  }
  std::erase_if(name.kept, [](KeptConnection& k) {
    // sqlite3_close, not _v2: a connection with a statement still open
    // stays open, whole, instead of closing later at a moment of its own.
    if (sqlite3_close(k.db) != SQLITE_OK) return false;
    k.claim.reset();
    return true;
  });
  if (!name.anchors.empty()) name.anchors.back().release();
}

// Tries the kept connections of every name again every retry interval, on
// a thread of its own started with the first connection kept, for as long
// as any is kept. Never destroyed: its thread runs until the process exits.
class ReplacedSweeper {
 public:
  void wake() {
    std::lock_guard guard(lock_);
    pending_ = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [&] { return pending_; });
        pending_ = false;
      }
      for (bool any = true; any;) {
        std::this_thread::sleep_for(REPLACED_RETRY_INTERVAL);
        std::vector<std::shared_ptr<OpenName>> names;
        {
          std::lock_guard guard(open_names().lock);
          for (const auto& [path, name] : open_names().by_name) names.push_back(name);
        }
        any = false;
        for (const auto& name : names) {
          std::lock_guard guard(name->lock);
          if (name->open.empty()) continue;  // its last close let go of everything
          release_replaced(*name);
          any = any || !name->kept.empty();
        }
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool started_ = false;
};

ReplacedSweeper& replaced_sweeper() {
  static auto* sweeper = new ReplacedSweeper;
  return *sweeper;
}

}  // namespace

SqliteError::SqliteError(int code, const std::string& message)
    : morvane::Error(util::to_utf8_lossy(message)), code_(code) {}

// ---------------------------------------------------------------- Connection

Connection Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = 0;
  switch (mode) {
    case OpenMode::ReadOnly: flags = SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX; break;
    case OpenMode::ReadWriteCreate:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
      break;
  }
  // An absolute path never begins with "file:", so it is never read as a URI.
  const std::filesystem::path abs = absolute_or_as_is(path);
  Connection conn(open_database(abs.c_str(), flags));
  sqlite3_busy_timeout(conn.db_, DEFAULT_BUSY_TIMEOUT_MS);
  // Taken once the file exists (a create has just made it), and before the
  // first read maps its WAL index.
  conn.claim_ = take_turn(abs, WalIndexUse::Ordinary);
  conn.register_file(abs.string());
  if (mode != OpenMode::ReadOnly) {
    const char* name = sqlite3_db_filename(conn.db_, "main");
    if (name != nullptr && *name != '\0') conn.recorder_ = install_commit_recorder(conn.db_, name);
  }
  return conn;
}

Connection Connection::open_immutable(const std::filesystem::path& path) {
  return open_uri(file_uri(path) + "?immutable=1");
}

Connection Connection::open_without_room(const std::filesystem::path& path) {
  if (!wal_holds_pages(path)) {
    Connection conn = open_uri(file_uri(path) + "?immutable=1&" + NO_ROOM_PARAMETER + "=1");
    sqlite3_busy_timeout(conn.db_, DEFAULT_BUSY_TIMEOUT_MS);
    return conn;
  }
  // The turn comes first: the connection must not meet a read-write index
  // of this process that another connection failed to grow.
  std::unique_ptr<WalIndexClaim> turn = take_turn(absolute_or_as_is(path), WalIndexUse::ReadOnly);
  Connection conn = open_uri(file_uri(path) + "?readonly_shm=1&" + NO_ROOM_PARAMETER + "=1");
  sqlite3_busy_timeout(conn.db_, DEFAULT_BUSY_TIMEOUT_MS);
  conn.claim_ = std::move(turn);
  conn.register_file(absolute_or_as_is(path).string());
  return conn;
}

Connection Connection::open_uri(const std::string& uri) {
  return Connection(open_database(uri.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
}

Connection Connection::open_memory() {
  sqlite3* db = open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(db, DEFAULT_BUSY_TIMEOUT_MS);
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      claim_(std::move(other.claim_)),
      recorder_(std::exchange(other.recorder_, nullptr)),
      file_(std::move(other.file_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    claim_ = std::move(other.claim_);
    recorder_ = std::exchange(other.recorder_, nullptr);
    file_ = std::move(other.file_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Counts the connection as one of those open under `name`, to the file the
// name stands for now. Before the connection's first read, which maps the
// "-shm" file.
void Connection::register_file(const std::string& name) {
  const std::optional<FileIdentity> file = file_identity(name);
  if (!file) return;  // gone already: the connection's first use fails
  std::shared_ptr<OpenName> open;
  {
    std::lock_guard guard(open_names().lock);
    std::shared_ptr<OpenName>& slot = open_names().by_name[name];
    if (!slot) slot = std::make_shared<OpenName>(name);
    open = slot;
  }
  std::lock_guard guard(open->lock);
  if (!open->open.empty() && open->open.count(*file) == 0) anchor_replacement(*open);
  ++open->open[*file];
  file_ = std::make_unique<OpenFile>(OpenFile{name, std::move(open), *file});
}

void Connection::close() noexcept {
  if (recorder_) {
    // The hooks go before their state: a statement outliving the connection
    // may still run.
    remove_commit_recorder(db_, std::exchange(recorder_, nullptr));
  }
  if (!file_) {
    // close_v2 defers the close until every statement is finalized, so a
    // statement outliving its connection cannot make the close fail.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
    claim_.reset();  // the turn ends once the connection has let go of the file
    return;
  }
  const std::unique_ptr<OpenFile> file = std::move(file_);
  OpenName& name = *file->open;
  bool keeps = false;
  {
    std::unique_lock guard(name.lock);
    auto mine = name.open.find(file->file);
    const bool last = mine != name.open.end() && --mine->second == 0;
    if (last) name.open.erase(mine);
    if (last && !name.open.empty()) {
      name.kept.push_back({std::exchange(db_, nullptr), std::move(claim_)});
    } else {
      sqlite3_close_v2(std::exchange(db_, nullptr));
      claim_.reset();
    }
    if (name.open.empty()) {
      let_go_of_all(name);
    } else {
      release_replaced(name);
      const auto deadline = std::chrono::steady_clock::now() + REPLACED_WAIT_AT_BOUND;
      while (name.kept.size() > MAX_REPLACED_KEPT && std::chrono::steady_clock::now() < deadline) {
        // Not under the lock: the transactions waited for may belong to
        // threads that open or close connections to the name meanwhile.
        guard.unlock();
        std::this_thread::sleep_for(REPLACED_WAIT_STEP);
        guard.lock();
        if (name.open.empty()) break;  // the last close let go of everything
        release_replaced(name);
      }
    }
    keeps = !name.kept.empty();
  }
  if (keeps) replaced_sweeper().wake();
  std::lock_guard guard(open_names().lock);
  auto it = open_names().by_name.find(file->name);
  // Forgotten once nothing is open under the name and no opener holds it.
  if (it != open_names().by_name.end() && it->second.get() == &name && it->second.use_count() == 2) {
    std::lock_guard name_guard(name.lock);
    if (name.open.empty() && name.kept.empty()) open_names().by_name.erase(it);
  }
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(db_);
    throw db_error(db_, code == SQLITE_OK ? rc : code, msg);
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw SqliteError(SQLITE_TOOBIG, "string or blob too big");
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  if (!stmt) throw SqliteError(SQLITE_MISUSE, "empty SQL statement");
  return Statement(db_, stmt);
}

void Connection::set_busy_timeout_ms(int ms) { sqlite3_busy_timeout(db_, ms); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

std::string Connection::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? std::string(name) : std::string();
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_quietly() noexcept {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ----------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob is still a blob, not NULL: give SQLite a valid pointer.
  static const unsigned char EMPTY = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, data ? data : &EMPTY, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Reset so the statement releases its locks before the error propagates.
  std::string msg = sqlite3_errmsg(db_);
  int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw db_error(db_, code == SQLITE_OK ? rc : code, msg);
}

int Statement::run() {
  while (step()) {
  }
  return sqlite3_changes(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? std::string(name) : std::string();
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

namespace {

[[noreturn]] void throw_type(sqlite3_stmt* stmt, int col, int type) {
  const char* name = sqlite3_column_name(stmt, col);
  throw SqliteError(SQLITE_MISMATCH, std::string("Invalid column type ") + type_name(type) + " at index: " +
                                         std::to_string(col) + ", name: " + (name ? name : ""));
}

void check_column(sqlite3_stmt* stmt, int col) {
  if (col < 0 || col >= sqlite3_column_count(stmt)) {
    throw SqliteError(SQLITE_RANGE, "Invalid column index: " + std::to_string(col));
  }
}

}  // namespace

std::string Statement::text(int col) const {
  check_column(stmt_, col);
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_TEXT) throw_type(stmt_, col, type);
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  std::string value(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")),
                    static_cast<std::size_t>(n));
  if (!util::is_valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, col);
    throw SqliteError(SQLITE_MISMATCH, "Conversion error from type Text at index: " + std::to_string(col) +
                                           ", name: " + (name ? name : "") + ", invalid utf-8 sequence");
  }
  return value;
}

std::optional<std::string> Statement::optional_text(int col) const {
  check_column(stmt_, col);
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Statement::int64(int col) const {
  check_column(stmt_, col);
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_INTEGER) throw_type(stmt_, col, type);
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Statement::optional_int64(int col) const {
  check_column(stmt_, col);
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::uint32_t Statement::uint32(int col) const {
  std::int64_t v = int64(col);
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw SqliteError(SQLITE_RANGE, "Integer " + std::to_string(v) + " out of range at index " + std::to_string(col));
  }
  return static_cast<std::uint32_t>(v);
}

double Statement::real(int col) const {
  check_column(stmt_, col);
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  throw_type(stmt_, col, type);
}

std::optional<double> Statement::optional_real(int col) const {
  check_column(stmt_, col);
  if (is_null(col)) return std::nullopt;
  return real(col);
}

std::vector<unsigned char> Statement::blob(int col) const {
  check_column(stmt_, col);
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_BLOB) throw_type(stmt_, col, type);
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  const auto* b = static_cast<const unsigned char*>(p);
  if (!b || n <= 0) return {};
  return std::vector<unsigned char>(b, b + n);
}

std::optional<std::vector<unsigned char>> Statement::optional_blob(int col) const {
  check_column(stmt_, col);
  if (is_null(col)) return std::nullopt;
  return blob(col);
}

// --------------------------------------------------------------- Transaction

Transaction::Transaction(Connection& conn, TransactionKind kind) : conn_(conn) {
  conn_.exec(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (!done_) conn_.rollback_quietly();
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  done_ = true;
}

}  // namespace morvane::brain
