// Opening brains on a full disk: reads keep working, writes say why they
// cannot.
#include <gtest/gtest.h>

#include <filesystem>

#include "brain/citations.h"
#include "brain/listing.h"
#include "brain/memory_add.h"
#include "brain/project.h"
#include "brain/schema.h"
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

  EXPECT_EQ(list_memories(root_).size(), 1u);
  EXPECT_EQ(search_memories(root_, "walrus", 0, 0, std::nullopt, std::nullopt).size(), 1u);
  {
    ProjectHandle readonly = load_project_readonly_at_root(root_);
    Statement s = readonly.conn.prepare("SELECT count(*) FROM memories");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.int64(0), 1);
  }
  try {
    record_mcp_citation(root_, "m1", std::nullopt);
    ADD_FAILURE() << "a write succeeded on a full disk";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("database or disk is full"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace morvane::brain
