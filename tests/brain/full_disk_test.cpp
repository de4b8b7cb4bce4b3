// Opening brains on a full disk: reads keep working, writes say why they
// cannot.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "brain/citations.h"
#include "brain/listing.h"
#include "brain/memory_add.h"
#include "brain/project.h"
#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/paths.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

namespace morvane::brain {
namespace {

using morvane::testing::ScopedEnv;
using morvane::testing::SmallFileSystem;
using morvane::testing::TempDir;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << disk_.why_not();
    std::filesystem::create_directories(root_);
    init_project_at_root(root_, false);
  }
  std::filesystem::path db() const { return root_ / ".morvane" / "brain.db"; }

  // Every road of reading counts `n` memories: the listing, the search and
  // a read-only open.
  void expect_reads_see(std::size_t n) {
    EXPECT_EQ(list_memories(root_).size(), n);
    EXPECT_EQ(search_memories(root_, "walrus", 0, 0, std::nullopt, std::nullopt).size(), n);
    ProjectHandle readonly = load_project_readonly_at_root(root_);
    Statement s = readonly.conn.prepare("SELECT count(*) FROM memories");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.int64(0), static_cast<std::int64_t>(n));
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv user_brain_{"MORVANE_USER_BRAIN", "0"};
  ScopedEnv embedder_{"MORVANE_BRAIN_EMBEDDER", "none"};
  TempDir dir_;
  SmallFileSystem disk_{dir_ / "disk", 2u << 20};
  std::filesystem::path root_ = dir_ / "disk" / "repo";
};

// All pages in the main file (every connection closed): both opening roads
// read, and a write reports the full disk.
TEST_F(FullDisk, ReadsWorkAndAWriteSaysTheDiskIsFull) {
  add_memory(root_, core::MemoryScope::Project, core::MemoryKind::Fact, "the walrus builds with cmake");
  ASSERT_FALSE(std::filesystem::exists(db().string() + "-shm"));
  ASSERT_TRUE(disk_.fill());

  expect_reads_see(1);
  try {
    record_mcp_citation(root_, "m1", std::nullopt);
    ADD_FAILURE() << "a write succeeded on a full disk";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("database or disk is full"), std::string::npos) << e.what();
  }
}

// Committed pages left in the -wal file (the last connection could not move
// them into the brain), and the -shm file cut short as the next opener cuts
// it before growing it again, its room taken by another file: reads see
// every committed memory without growing the index, a write reports the
// full disk, and once room is freed writes go through again.
TEST_F(FullDisk, ReadsSeeThePagesLeftInTheWalFileWhenItsIndexCannotGrow) {
  {
    // Kept open across the adds so that their connections leave the pages
    // in the -wal file, and closed without moving them into the brain.
    Connection holder = Connection::open(db(), OpenMode::ReadOnly);
    ASSERT_EQ(sqlite3_db_config(holder.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    validate(holder);
    add_memory(root_, core::MemoryScope::Project, core::MemoryKind::Fact, "the walrus builds with cmake");
    add_memory(root_, core::MemoryScope::Repo, core::MemoryKind::Command, "run the walrus tests with ctest");
  }
  ASSERT_GT(std::filesystem::file_size(db().string() + "-wal"), 0u);
  std::filesystem::resize_file(db().string() + "-shm", 3);
  ASSERT_TRUE(disk_.fill());

  expect_reads_see(2);
  try {
    add_memory(root_, core::MemoryScope::Project, core::MemoryKind::Fact, "a walrus fact with no room");
    ADD_FAILURE() << "a write succeeded on a full disk";
  } catch (const Error& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.find("database or disk is full") != std::string::npos ||
                what.find("No space left on device") != std::string::npos)
        << what;
  }

  std::filesystem::remove(dir_ / "disk" / "filler");
  add_memory(root_, core::MemoryScope::Project, core::MemoryKind::Fact, "the walrus fact written with room");
  expect_reads_see(3);
}

}  // namespace
}  // namespace morvane::brain
