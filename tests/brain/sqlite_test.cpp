#include "brain/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace morvane::brain {
namespace {

using morvane::testing::TempDir;

Connection table_with_values() {
  Connection c = Connection::open_memory();
  c.exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v);"
      "INSERT INTO t (id, v) VALUES (1, 42), (2, 2.5), (3, 'text'), (4, x'00ff'), (5, NULL),"
      " (6, -1), (7, 4294967295), (8, 4294967296), (9, CAST(x'c328' AS TEXT)), (10, '');");
  return c;
}

// The stored type of each row against each strict read: true = value read,
// false = SqliteError.
TEST(SqliteStrictReads, TypeTable) {
  Connection c = table_with_values();
  struct Case {
    int id;
    bool text, int64, uint32, real, blob, opt_text, opt_int64;
  };
  const std::vector<Case> cases = {
      // id text  int64  uint32 real   blob   opt_text opt_int64
      {1, false, true, true, true, false, false, true},   // 42
      {2, false, false, false, true, false, false, false}, // 2.5
      {3, true, false, false, false, false, true, false},  // 'text'
      {4, false, false, false, false, true, false, false}, // blob
      {5, false, false, false, false, false, true, true},  // NULL: only optionals
      {6, false, true, false, true, false, false, true},   // -1: not a u32
      {7, false, true, true, true, false, false, true},    // u32 max
      {8, false, true, false, true, false, false, true},   // u32 max + 1
      {9, false, false, false, false, false, false, false}, // invalid UTF-8 text
      {10, true, false, false, false, false, true, false}, // empty text
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("row " + std::to_string(k.id));
    Statement s = c.prepare("SELECT v FROM t WHERE id = ?1");
    s.bind(1, k.id);
    ASSERT_TRUE(s.step());
    auto ok = [](auto&& f) {
      try {
        f();
        return true;
      } catch (const SqliteError&) {
        return false;
      }
    };
    EXPECT_EQ(ok([&] { s.text(0); }), k.text);
    EXPECT_EQ(ok([&] { s.int64(0); }), k.int64);
    EXPECT_EQ(ok([&] { s.uint32(0); }), k.uint32);
    EXPECT_EQ(ok([&] { s.real(0); }), k.real);
    EXPECT_EQ(ok([&] { s.blob(0); }), k.blob);
    EXPECT_EQ(ok([&] { s.optional_text(0); }), k.opt_text);
    EXPECT_EQ(ok([&] { s.optional_int64(0); }), k.opt_int64);
  }
}

TEST(SqliteStrictReads, ValuesAndMessages) {
  Connection c = table_with_values();
  Statement s = c.prepare("SELECT v AS value FROM t ORDER BY id");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), 42);
  EXPECT_EQ(s.real(0), 42.0);
  try {
    s.text(0);
    FAIL() << "text read of an integer";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "Invalid column type Integer at index: 0, name: value");
    EXPECT_EQ(e.code(), SQLITE_MISMATCH);
  }
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.real(0), 2.5);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "text");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.blob(0), (std::vector<unsigned char>{0x00, 0xff}));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.optional_text(0), std::nullopt);
  EXPECT_EQ(s.optional_real(0), std::nullopt);
  EXPECT_EQ(s.optional_blob(0), std::nullopt);
  EXPECT_THROW(s.int64(1), SqliteError);  // no such column
}

TEST(SqliteBinding, RoundTripsEveryKind) {
  Connection c = Connection::open_memory();
  c.exec("CREATE TABLE t (a, b, c, d, e, f)");
  const unsigned char bytes[] = {1, 2, 3};
  Statement ins = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  std::optional<std::string> none;
  ins.bind(1, std::int64_t{-7}).bind(2, 0.25).bind(3, std::string_view("h\0i", 3));
  ins.bind_blob(4, bytes, 3).bind(5, none).bind_blob(6, nullptr, 0);
  EXPECT_EQ(ins.run(), 1);
  EXPECT_EQ(c.last_insert_rowid(), 1);
  Statement s = c.prepare("SELECT a, b, c, d, e, f, typeof(f) FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), -7);
  EXPECT_EQ(s.real(1), 0.25);
  EXPECT_EQ(s.text(2), std::string("h\0i", 3));
  EXPECT_EQ(s.blob(3), (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_TRUE(s.is_null(4));
  EXPECT_TRUE(s.blob(5).empty());
  EXPECT_EQ(s.text(6), "blob");  // an empty blob stays a blob, not NULL
  EXPECT_FALSE(s.step());
  EXPECT_EQ(s.column_count(), 7);
  EXPECT_EQ(s.column_name(0), "a");
}

TEST(SqliteStatement, ErrorsCarrySqliteText) {
  Connection c = Connection::open_memory();
  try {
    c.prepare("SELECT * FROM missing");
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "no such table: missing");
  }
  c.exec("CREATE TABLE u (k TEXT PRIMARY KEY)");
  c.exec("INSERT INTO u VALUES ('a')");
  Statement dup = c.prepare("INSERT INTO u VALUES ('a')");
  try {
    dup.run();
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: u.k");
  }
  // The failed statement was reset: it can run again after the conflict is gone.
  c.exec("DELETE FROM u");
  EXPECT_EQ(dup.run(), 1);
  EXPECT_THROW(c.exec("NOT SQL"), morvane::Error);
}

// A damaged or hostile database names its objects with any bytes, and
// SQLite quotes them in its messages.
TEST(SqliteStatement, ErrorsQuotingInvalidUtf8AreValidText) {
  Connection c = Connection::open_memory();
  c.exec("CREATE TABLE \"t\xff\" (k)");
  struct Case {
    const char* sql;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM \"missing\xfe\"", "no such table: missing\xEF\xBF\xBD"},
      {"CREATE TABLE \"t\xff\" (k)", "table \"t\xEF\xBF\xBD\" already exists"},
      {"SELECT nope\xc3 FROM \"t\xff\"", "no such column: nope\xEF\xBF\xBD"},
  };
  for (const Case& k : cases) {
    try {
      c.exec(k.sql);
      ADD_FAILURE() << k.sql;
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), k.message) << k.sql;
    }
  }
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  Connection c = Connection::open_memory();
  c.exec("CREATE TABLE t (x)");
  {
    Transaction tx(c);
    c.exec("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  {
    Transaction tx(c, TransactionKind::Immediate);
    c.exec("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  try {
    Transaction tx(c);
    c.exec("INSERT INTO t VALUES (3)");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  Statement s = c.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "2");
  // A nested BEGIN fails: transactions here are never nested.
  Transaction outer(c);
  EXPECT_THROW(Transaction inner(c), SqliteError);
}

// SQLite keeps no allocation statistics in this process: with them, every
// allocation of every connection takes one process-wide mutex, and requests
// on parallel threads queue on it. The statistics stay at zero while
// connections of every kind allocate.
TEST(SqliteConnection, KeepsNoAllocationStatistics) {
  TempDir dir;
  Connection file = Connection::open(dir / "db.sqlite", OpenMode::ReadWriteCreate);
  Connection memory = Connection::open_memory();
  for (Connection* c : {&file, &memory}) {
    c->exec("CREATE TABLE t (x); INSERT INTO t SELECT zeroblob(1000) FROM (SELECT 1 UNION SELECT 2)");
    Statement s = c->prepare("SELECT count(*), sum(length(x)) FROM t");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.int64(1), 2000);
  }
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

TEST(SqliteConnection, OpenModes) {
  TempDir dir;
  auto path = dir / "db.sqlite";
  EXPECT_THROW(Connection::open(path, OpenMode::ReadOnly), SqliteError);
  EXPECT_THROW(Connection::open(path, OpenMode::ReadWrite), SqliteError);
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    Connection rw = Connection::open(path, OpenMode::ReadWriteCreate);
    rw.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    EXPECT_EQ(rw.filename(), path.string());
  }
  Connection ro = Connection::open(path, OpenMode::ReadOnly);
  EXPECT_THROW(ro.exec("INSERT INTO t VALUES (2)"), SqliteError);
  Statement s = ro.prepare("SELECT x FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), 1);
  EXPECT_EQ(Connection::open_memory().filename(), "");
}

TEST(SqliteConnection, MoveKeepsOneOwner) {
  Connection a = Connection::open_memory();
  a.exec("CREATE TABLE t (x)");
  Connection b = std::move(a);
  EXPECT_EQ(a.raw(), nullptr);
  b.exec("INSERT INTO t VALUES (1)");
  Statement s = b.prepare("SELECT count(*) FROM t");
  Statement moved = std::move(s);
  ASSERT_TRUE(moved.step());
  EXPECT_EQ(moved.int64(0), 1);
}

}  // namespace
}  // namespace morvane::brain
