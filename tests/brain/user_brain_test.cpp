#include "brain/user_brain.h"

#include <gtest/gtest.h>

#include "brain/memory_test_support.h"
#include "brain/schema.h"
#include "core/util/error.h"

namespace morvane::brain {
namespace {

using core::MemoryKind;
using testing::count;
using testing::MemoryBrainTest;
using testing::text_of;

class UserBrainTest : public MemoryBrainTest {
 protected:
  // Which of the three openers give a connection (write, for_config(false),
  // read-only(true)).
  struct Openers {
    bool write_default_true;
    bool write_config_false;
    bool readonly_default_true;
    friend bool operator==(const Openers&, const Openers&) = default;
  };
  Openers probe() {
    Openers o{};
    o.write_default_true = open_user_brain().has_value();
    o.write_config_false = open_user_brain_for_config(false).has_value();
    o.readonly_default_true = open_user_brain_readonly_for_config(true).has_value();
    return o;
  }
};

TEST_F(UserBrainTest, FirstWriterCreatesDirectoryAndSchema) {
  ASSERT_FALSE(std::filesystem::exists(user_dir()));
  EXPECT_FALSE(open_user_brain_readonly_for_config(true).has_value());
  EXPECT_FALSE(std::filesystem::exists(user_dir()));  // readers create nothing
  {
    std::optional<Connection> conn = open_user_brain();
    ASSERT_TRUE(conn.has_value());
  }
  EXPECT_TRUE(std::filesystem::is_directory(user_dir()));
  EXPECT_EQ(std::filesystem::status(user_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::optional<Connection> ro = open_user_brain_readonly_for_config(true);
  ASSERT_TRUE(ro.has_value());
  EXPECT_NO_THROW(validate(*ro));
}

TEST_F(UserBrainTest, SwitchAndLocation) {
  struct Case {
    const char* label;
    const char* user_dir;  // MORVANE_USER_BRAIN_DIR (nullptr unset)
    const char* home;      // HOME (nullptr unset)
    const char* sw;        // MORVANE_USER_BRAIN (nullptr unset)
    Openers expected;
  };
  const std::string dir = user_dir().string();
  const std::string home = (dir_.path() / "home").string();
  const Case cases[] = {
      {"unset switch follows the default", dir.c_str(), nullptr, nullptr, {true, false, true}},
      {"blank switch is on", dir.c_str(), nullptr, "  ", {true, true, true}},
      {"off", dir.c_str(), nullptr, "off", {false, false, false}},
      {"0", dir.c_str(), nullptr, "0", {false, false, false}},
      {"No with blanks", dir.c_str(), nullptr, " No ", {false, false, false}},
      {"FALSE", dir.c_str(), nullptr, "FALSE", {false, false, false}},
      {"any other word is on", dir.c_str(), nullptr, "yes", {true, true, true}},
      {"blank dir, no HOME", "  ", nullptr, nullptr, {false, false, false}},
      {"blank dir, blank HOME", "", " ", "1", {false, false, false}},
      {"HOME fallback", nullptr, home.c_str(), nullptr, {true, false, true}},
  };
  for (const Case& c : cases) {
    morvane::testing::ScopedEnv d("MORVANE_USER_BRAIN_DIR", c.user_dir);
    morvane::testing::ScopedEnv h("HOME", c.home);
    morvane::testing::ScopedEnv s("MORVANE_USER_BRAIN", c.sw);
    EXPECT_EQ(probe(), c.expected) << c.label;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "home" / ".morvane" / "brain.db"));
}

TEST_F(UserBrainTest, OlderFileIsIgnoredByReadersAndMigratedByTheNextWriter) {
  { open_user_brain(); }
  {
    Connection c = user_brain_db();
    c.exec("UPDATE schema_info SET value = '2' WHERE key = 'morvane_schema_version'");
  }
  EXPECT_FALSE(open_user_brain_readonly_for_config(true).has_value());
  { open_user_brain(); }
  EXPECT_TRUE(open_user_brain_readonly_for_config(true).has_value());
  // A newer file is an error for readers, not an absent brain.
  {
    Connection c = user_brain_db();
    c.exec("UPDATE schema_info SET value = '9' WHERE key = 'morvane_schema_version'");
  }
  EXPECT_THROW(open_user_brain_readonly_for_config(true), morvane::Error);
}

TEST_F(UserBrainTest, AddWritesOneRowPerNormalisedText) {
  std::optional<Connection> conn = open_user_brain();
  ASSERT_TRUE(conn);
  const std::string id = add_user_memory(*conn, MemoryKind::Preference, "Prefer rg over grep.", 0.25f);
  EXPECT_EQ(add_user_memory(*conn, MemoryKind::Preference, "  prefer RG over grep ", 0.9f), id);
  EXPECT_NE(add_user_memory(*conn, MemoryKind::Fact, "Prefer rg over grep.", 0.9f), id);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM memories WHERE kind = 'preference'"), 1);
  EXPECT_EQ(text_of(*conn, "SELECT scope || '|' || kind || '|' || confidence || '|' || use_count || '|' || "
                           "usefulness_score || '|' || json_extract(provenance_snapshot_json, '$.source') || '|' || "
                           "(source_event_id IS NULL) || '|' || embedding_model FROM memories WHERE memory_id = '" +
                               id + "'"),
            "global_user|preference|0.25|0|0.0|user_brain|1|bge-small-en-v1.5");
  EXPECT_EQ(text_of(*conn, "SELECT scope || '|' || text FROM memories_fts WHERE memory_id = '" + id + "'"),
            "global_user|Prefer rg over grep.");
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM runs"), 0);
}

TEST_F(UserBrainTest, AddRedactsAndReports) {
  std::optional<Connection> conn = open_user_brain();
  ASSERT_TRUE(conn);
  std::string err = testing::capture_stderr(
      [&] { add_user_memory(*conn, MemoryKind::Fact, "key AKIAIOSFODNN7EXAMPLE here", 1.0f); });
  EXPECT_EQ(err, "morvane-brain (user): redacted 1 secret: aws_access_key\n");
  EXPECT_EQ(text_of(*conn, "SELECT text FROM memories"), "key [REDACTED:aws_access_key] here");
  EXPECT_EQ(text_of(*conn, "SELECT text FROM memories_fts"), "key [REDACTED:aws_access_key] here");
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM memories WHERE provenance_snapshot_json LIKE '%AKIA%'"), 0);
}

TEST_F(UserBrainTest, ConflictsAreAlwaysScanned) {
  // Even with conflict detection switched off: the per-user brain consults no switch.
  morvane::testing::ScopedEnv off("MORVANE_DETECT_CONFLICTS", "off");
  testing::VectorTable::instance().set("prefer small commits", testing::axis_vector());
  testing::VectorTable::instance().set("prefer tiny commits", testing::vector_at_cosine(0.9f));
  std::optional<Connection> conn = open_user_brain();
  ASSERT_TRUE(conn);
  const std::string first = add_user_memory(*conn, MemoryKind::Preference, "prefer small commits", 1.0f);
  std::string id;
  std::string err = testing::capture_stderr(
      [&] { id = add_user_memory(*conn, MemoryKind::Preference, "prefer tiny commits", 1.0f); });
  EXPECT_EQ(err, "morvane-brain (user): memory " + id +
                     " conflicts with 1 existing memory (run `morvane brain memory conflicts` to review)\n");
  EXPECT_EQ(text_of(*conn, "SELECT new_memory_id || '|' || existing_memory_id || '|' || scope FROM memory_conflicts"),
            id + "|" + first + "|global_user");
}

TEST_F(UserBrainTest, ListingShowsTheHundredNewestActive) {
  std::optional<Connection> conn = open_user_brain();
  ASSERT_TRUE(conn);
  for (int i = 0; i < 103; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    testing::insert_row(*conn, {.id = "m" + std::to_string(i), .text = "t", .scope = "global_user",
                                .created_at = ts, .invalidated = (i == 102)});
  }
  conn->exec("UPDATE memories SET superseded_by = 'm0' WHERE memory_id = 'm101'");
  std::vector<MemoryRow> rows = list_user_memories(*conn);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().memory_id, "m100");
  EXPECT_EQ(rows.back().memory_id, "m1");
}

}  // namespace
}  // namespace morvane::brain
