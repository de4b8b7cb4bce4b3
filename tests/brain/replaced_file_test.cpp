// A database renamed over, again and again, while this process keeps using
// the name: a long-lived reader (as a cache keeps one) reopened on each new
// file, a connection per request. The connections to the files renamed
// over are let go while the name stays in use, so descriptors and disk
// space stay bounded, and other programs still see this process on the
// shared "-shm" file: they never rebuild the wal-index under its readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brain/sqlite.h"
#include "brain/wal_index.h"
#include "core/util/process.h"
#include "support/removed_files.h"
#include "support/sqlite_shell.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace morvane::brain {
namespace {

namespace fs = std::filesystem;
using morvane::testing::TempDir;

// What a close may keep per name before it waits for one to go.
constexpr std::size_t MAX_REPLACED_HELD = 2;

using morvane::testing::removed_files_held;

// Another program: the sqlite3 shell, in a process of its own.
void shell(const fs::path& db, const std::string& sql) { morvane::testing::run_sqlite_shell(db, sql); }

// Another program that holds a read transaction open on `db` from its
// construction until stop(). Its output is unbuffered: the answer of its
// first read shows once the transaction is open.
class HeldReader {
 public:
  HeldReader(const fs::path& db, const fs::path& out) : out_(out) {
    const std::string command = "stdbuf -o0 sqlite3 -batch '" + db.string() + "' > '" + out.string() + "' 2>&1";
    pipe_ = ::popen(command.c_str(), "w");
    if (pipe_ == nullptr) return;
    std::fputs("BEGIN; SELECT 'reading', count(*) FROM t;\n", pipe_);
    std::fflush(pipe_);
  }
  ~HeldReader() { stop(); }
  bool reading() const {
    std::error_code ec;
    return pipe_ != nullptr && fs::file_size(out_, ec) > 0 && !ec;
  }
  void stop() {
    if (pipe_ == nullptr) return;
    std::fputs("COMMIT;\n.quit\n", pipe_);
    ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  fs::path out_;
  FILE* pipe_ = nullptr;
};

// The wal-index's count of commits, as a new connection reads it.
std::uint32_t commit_count(const fs::path& db) {
  Connection conn = Connection::open(db, OpenMode::ReadOnly);
  conn.exec("SELECT count(*) FROM t");  // maps the wal-index
  const auto header = read_wal_index(conn.raw(), db.string());
  return header ? header->commits() : 0;
}

std::int64_t rows(Connection& conn) {
  Statement s = conn.prepare("SELECT count(*) FROM t");
  s.step();
  return s.int64(0);
}

struct Pattern {
  const char* name;
  int renames;
  bool server_writes;     // a write and a checkpoint by this process before each rename
  bool another_reads;     // the sqlite3 shell reads after each rename
  bool another_holds;     // the sqlite3 shell holds a read transaction across the renames
};

TEST(ReplacedFile, ConnectionsToFilesRenamedOverAreLetGoWhileTheNameStaysInUse) {
  const std::vector<Pattern> patterns = {
      {"a request and the reader reopened after each rename", 40, false, false, false},
      {"the same with this process writing between", 25, true, false, false},
      {"the same with another program reading after each rename", 12, true, true, false},
      {"another program holding a read transaction across the renames", 3, false, false, true},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    const fs::path db = dir.path() / "brain.db";
    const fs::path copy = dir.path() / "brain.db.new";
    {
      Connection setup = Connection::open(db, OpenMode::ReadWriteCreate);
      setup.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    }
    std::int64_t expected = 1;
    Connection reader = Connection::open(db, OpenMode::ReadOnly);
    ASSERT_EQ(rows(reader), expected);
    std::optional<HeldReader> held;
    if (p.another_holds) {
      held.emplace(db, dir.path() / "held.out");
      ASSERT_TRUE(morvane::testing::wait_until([&] { return held->reading(); }));
    }
    for (int i = 0; i < p.renames; ++i) {
      if (p.server_writes) {
        Connection server = Connection::open(db, OpenMode::ReadWrite);
        server.exec("INSERT INTO t VALUES (1); PRAGMA wal_checkpoint(TRUNCATE);");
        ++expected;
      }
      // The copy holds every commit: the log was copied into the file.
      fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
      fs::rename(copy, db);
      Connection request = Connection::open(db, OpenMode::ReadWrite);
      ASSERT_EQ(rows(request), expected);
      reader = Connection::open(db, OpenMode::ReadOnly);  // the reader on the old file closes
      ASSERT_EQ(rows(reader), expected);
      if (p.another_reads) shell(db, "SELECT count(*) FROM t;");
      EXPECT_LE(removed_files_held(dir.path()).size(), p.another_holds ? MAX_REPLACED_HELD + 1 : MAX_REPLACED_HELD)
          << "after rename " << i;
    }
    if (held) held->stop();
    // Let go while the reader stays open on the file at the name.
    EXPECT_TRUE(morvane::testing::wait_until([&] { return removed_files_held(dir.path()).empty(); }))
        << removed_files_held(dir.path()).size() << " files renamed over still held";
    // And the other programs still see this process on the wal-index:
    // one that opens the database keeps the index instead of rebuilding it.
    {
      Connection server = Connection::open(db, OpenMode::ReadWrite);
      server.exec("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3);");
    }
    const std::uint32_t commits = commit_count(db);
    ASSERT_GE(commits, 2u);
    shell(db, "SELECT count(*) FROM t;");
    EXPECT_EQ(commit_count(db), commits) << "another program rebuilt the wal-index";
    EXPECT_EQ(rows(reader), expected + 2);
  }
}

}  // namespace
}  // namespace morvane::brain
