/*
 * Exports, imports and scans skills between the folders of several coding tools and a registry
 * kept in the workspace. A test writes skill folders or registry entries into a temporary
 * workspace, calls `bridge_export_skill`, `bridge_sync` or `bridge_scan`, and then checks the
 * returned value and the files on disk. An export looks through the registry first and turns to
 * the skills discovered in the harness folders when no entry fits. Failures arrive as errors,
 * whose text is compared in full or by its beginning.
 */
#include "bridge/bridge_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bridge/skills/registry.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "bridge/bridge_test_support.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::write_file;
using morvane::testing::error_of;

namespace fs = std::filesystem;

// A workspace with skills in harness folders, isolated from the user's own
// harness homes.
class BridgeOpsTest : public ::testing::Test {
 protected:
  const fs::path& ws() const { return ws_.path(); }

  // `harness_dir` is relative to the workspace. The description is built from the name, so
  // `Review` and `review` leave different descriptions, which shows later which of two merged
  // skills supplied the text.
  void add_skill(const fs::path& harness_dir, const std::string& folder, const std::string& name,
                 const std::string& body = "Does things.") {
    write_file(ws() / harness_dir / "skills" / folder / "SKILL.md",
          "---\nname: " + name + "\ndescription: " + name + " skill\n---\n" + body + "\n");
  }
  // A registry entry written the way an import writes it.
  void add_entry(const std::string& id, const std::string& name) {
    const fs::path dir = ws() / ".morvane" / "extensions" / id;
    write_file(dir / "SKILL.md", "---\nname: " + name + "\n---\n");
    // The marker holds the id, so an exported copy tells which entry it came from.
    write_file(dir / "marker.txt", id);
    BridgeExtensionManifest m{id, name, "", "skill", "codex", "codex", 1, {"skill", "resources"}};
    write_file(dir / "manifest.json", bridge_manifest_json(m));
  }

  const SkillConfig config_{.extra_roots = {}, .enabled = true, .workspace_roots = true, .user_roots = false};
  morvane::testing::TempDir ws_;
  // Must stay above `home_env_`, whose initializer reads this path: members are built in the order
  // of their declaration. It also means that the folder outlives the variable that points to it.
  morvane::testing::TempDir home_;
  morvane::testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  morvane::testing::ScopedEnv profile_env_{"USERPROFILE", nullptr};
};

// The entry taken is the first in name order that fits by name, id or containment; an exact name
// further down does not win. The order here is `Differently Named`, `afoo`, `foo`, so the
// selection `foo` already stops at `afoo`. Text that is empty after trimming is contained in any
// name and takes the first entry.
TEST_F(BridgeOpsTest, ExportPicksRegistryEntriesByNameIdOrContainment) {
  add_entry("afoo", "afoo");
  add_entry("foo", "foo");
  add_entry("special-id", "Differently Named");
  struct Case {
    std::string selection;
    std::string exported;  // the marker of the entry that lands in .claude/skills
  };
  const Case cases[] = {
      {"foo", "afoo"},                 // afoo comes first and contains the text
      {"FOO", "afoo"},
      {"SPECIAL-ID", "special-id"},    // id, any capitalisation
      {" differently named ", "special-id"},  // blanks spoil the exact test, containment still holds
      {"   ", "special-id"},           // empty after trimming: the first entry ("D" sorts before "a")
  };
  for (const Case& c : cases) {
    // Forced, because several rows export the same entry: `afoo` lands in its folder twice and
    // `special-id` three times.
    const fs::path out = bridge_export_skill(ws(), config_, c.selection, BridgeTarget::ClaudeCode, true);
    // The folder is named after the id and not the name, as the entry `Differently Named` shows.
    EXPECT_EQ(out, ws() / ".claude" / "skills" / c.exported) << c.selection;
    EXPECT_EQ(util::read_file(out / "marker.txt"), c.exported) << c.selection;
  }
}

TEST_F(BridgeOpsTest, ExportFallsBackToDiscoveredSkillsAndNeedsForceToReplace) {
  add_skill(".codex", "deploy", "Deploy");
  // A file in a subfolder shows that the export copies the whole tree and not just `SKILL.md`.
  write_file(ws() / ".codex" / "skills" / "deploy" / "scripts" / "go.sh", "go");

  const fs::path out = bridge_export_skill(ws(), config_, "deploy", BridgeTarget::Gemini, false);
  EXPECT_EQ(out, ws() / ".gemini" / "skills" / "deploy");
  EXPECT_EQ(util::read_file(out / "scripts" / "go.sh"), "go");

  // Tells the two outcomes apart: the refused export must leave this file alone, while the forced
  // one replaces the folder as a whole instead of merging into it, so the file disappears.
  write_file(out / "local-edit.txt", "mine");
  EXPECT_EQ(error_of([&] { bridge_export_skill(ws(), config_, "deploy", BridgeTarget::Gemini, false); }),
            out.string() + " exists; pass --force to replace");
  EXPECT_TRUE(fs::exists(out / "local-edit.txt"));
  bridge_export_skill(ws(), config_, "deploy", BridgeTarget::Gemini, true);
  EXPECT_FALSE(fs::exists(out / "local-edit.txt"));
  EXPECT_TRUE(fs::exists(out / "SKILL.md"));

  EXPECT_EQ(error_of([&] { bridge_export_skill(ws(), config_, "nothing-like-it", BridgeTarget::Codex, false); }),
            "skill `nothing-like-it` not found; use `/skills list`");
}

TEST_F(BridgeOpsTest, ExportOfASkillOntoItselfIsRefused) {
  // The product's own folder is both where the skill lies and where the export would put it. Force
  // is on because that is the risky case: clearing the destination first would delete the source.
  add_skill(".morvane", "self", "Self");
  const std::string message =
      error_of([&] { bridge_export_skill(ws(), config_, "self", BridgeTarget::Morvane, true); });
  // Just the beginning is compared; the full message is printed on failure.
  EXPECT_EQ(message.rfind("refusing to copy ", 0), 0u) << message;
  EXPECT_TRUE(fs::is_regular_file(ws() / ".morvane" / "skills" / "self" / "SKILL.md"));
}

TEST_F(BridgeOpsTest, SyncImportsForeignSkillsOnceUnlessForced) {
  add_skill(".codex", "review", "Review");
  add_skill(".claude", "lint", "Lint");
  add_skill(".morvane", "own", "Own");

  // The count covers skills imported by this call: two of the three, as `own` already belongs to
  // the product.
  EXPECT_EQ(bridge_sync(ws(), config_, false), 2u);
  const fs::path registry = ws() / ".morvane" / "extensions";
  EXPECT_TRUE(fs::exists(registry / "review" / "manifest.json"));
  EXPECT_TRUE(fs::exists(registry / "lint" / "manifest.json"));
  EXPECT_FALSE(fs::exists(registry / "own"));  // the product's own skills are never synced

  // Entries already in the registry are skipped and not counted; with force both are imported
  // again and counted.
  EXPECT_EQ(bridge_sync(ws(), config_, false), 0u);
  EXPECT_EQ(bridge_sync(ws(), config_, true), 2u);
}

// Five skills and two entries become three rows, keyed by name without regard to case: `both`,
// `only ours` and `review`. The entry `ONLY OURS` joins the row of that name, while `Orphan Entry`
// gets no row and appears among the extensions alone.
TEST_F(BridgeOpsTest, ScanMergesHarnessesByNameIgnoringCase) {
  add_skill(".codex", "review", "Review");
  add_skill(".claude", "review", "review");
  add_skill(".morvane", "only-ours", "Only Ours");
  add_skill(".morvane", "both", "Both");
  add_skill(".codex", "both", "both");
  add_entry("only-ours", "ONLY OURS");
  add_entry("orphan", "Orphan Entry");

  const BridgeScan scan = bridge_scan(ws(), config_);
  // ASSERT, since the rows are read by index below. They come sorted by name, which is what the
  // indices 0 to 2 rely on.
  ASSERT_EQ(scan.skills.size(), 3u);
  EXPECT_EQ(scan.extensions.size(), 2u);

  const BridgeSkillStatus& both = scan.skills[0];
  EXPECT_EQ(both.name, "both");
  EXPECT_TRUE(both.morvane_skill);
  EXPECT_TRUE(both.codex_skill);
  EXPECT_FALSE(both.claude_skill);
  // origin and folder come from the last skill outside the product's folders
  EXPECT_EQ(both.origin, "codex");
  EXPECT_EQ(both.root, ws() / ".codex" / "skills" / "both");

  const BridgeSkillStatus& ours = scan.skills[1];
  EXPECT_EQ(ours.name, "Only Ours");
  EXPECT_TRUE(ours.morvane_skill);
  EXPECT_TRUE(ours.morvane_extension);
  EXPECT_FALSE(ours.codex_skill || ours.claude_skill);
  // No other harness has this skill, so the origin stays with the product.
  EXPECT_EQ(ours.origin, "morvane");

  const BridgeSkillStatus& review = scan.skills[2];
  EXPECT_TRUE(review.codex_skill);
  EXPECT_TRUE(review.claude_skill);
  EXPECT_FALSE(review.morvane_skill || review.morvane_extension);
  // The first skill of the name in registry order (".claude/..." sorts
  // before ".codex/...") names the row; the last one gives origin and folder.
  EXPECT_EQ(review.name, "review");
  // The description comes from the same skill as the name; the other one would have given `Review
  // skill`.
  EXPECT_EQ(review.description, "review skill");
  EXPECT_EQ(review.origin, "codex");
  EXPECT_EQ(review.root, ws() / ".codex" / "skills" / "review");
}

TEST_F(BridgeOpsTest, ScanAndExportFailOnABrokenRegistry) {
  add_skill(".codex", "review", "Review");
  const fs::path bad = ws() / ".morvane" / "extensions" / "bad" / "manifest.json";
  // An unfinished JSON object, so the parser must fail. The rest of the message is the parser's
  // own wording, which is why the checks stop after the path.
  write_file(bad, "{");
  EXPECT_EQ(error_of([&] { bridge_scan(ws(), config_); }).rfind("parse " + bad.string() + ": ", 0), 0u);
  // `review` is a sound skill outside the registry, yet the export fails as well: the registry is
  // read before the discovered skills are considered, and a broken entry is reported instead of
  // passed over.
  EXPECT_EQ(error_of([&] { bridge_export_skill(ws(), config_, "review", BridgeTarget::Codex, false); })
                .rfind("parse " + bad.string() + ": ", 0),
            0u);
}

TEST_F(BridgeOpsTest, ExportNeverWritesThroughALinkedHarnessFolder) {
  morvane::testing::TempDir outside;
  add_skill(".codex", "deploy", "Deploy");
  // The message starts with the path inside the workspace, as the user would write it, and names
  // the place it resolves to afterwards.
  const std::string destination = (ws() / ".claude" / "skills" / "deploy").string();
  struct Case {
    std::string what;
    bool existing;  // a folder of that name already outside
    bool force;
    std::string message_start;
  };
  const Case cases[] = {
      {"new folder", false, false, "create " + destination + ": resolves to "},
      {"existing folder, forced", true, true, "replace " + destination + ": resolves to "},
      {"existing folder, not forced", true, false, "replace " + destination + ": resolves to "},
  };
  // The harness folder itself is the link, so any path below it leads out of the workspace.
  fs::create_directory_symlink(outside.path(), ws() / ".claude");
  for (const Case& c : cases) {
    // Clears what the previous row set up, so that `existing` alone decides whether a folder is
    // there.
    fs::remove_all(outside.path() / "skills");
    if (c.existing) write_file(outside.path() / "skills" / "deploy" / "notes.txt", "theirs");
    const std::string message =
        error_of([&] { bridge_export_skill(ws(), config_, "deploy", BridgeTarget::ClaudeCode, c.force); });
    // The row without force matters for the order of checks: it must report where the path leads
    // and not the usual hint to pass `--force`, which would invite a retry that cannot work.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    if (c.existing) {
      EXPECT_EQ(util::read_file(outside.path() / "skills" / "deploy" / "notes.txt"), "theirs") << c.what;
      EXPECT_FALSE(fs::exists(outside.path() / "skills" / "deploy" / "SKILL.md")) << c.what;
    } else {
      // Not even the `skills` folder may be created on the other side, so the check has to come
      // before any directory is made.
      EXPECT_FALSE(fs::exists(outside.path() / "skills")) << c.what;
    }
  }

  // A harness folder linked within the workspace is followed.
  fs::remove(ws() / ".claude");
  // Here the link leads to a folder inside the workspace, and the returned path is the resolved
  // one under `dotfiles`, not the one through `.claude`.
  fs::create_directories(ws() / "dotfiles" / "claude");
  fs::create_directory_symlink(ws() / "dotfiles" / "claude", ws() / ".claude");
  EXPECT_EQ(bridge_export_skill(ws(), config_, "deploy", BridgeTarget::ClaudeCode, false),
            ws() / "dotfiles" / "claude" / "skills" / "deploy");
}

TEST_F(BridgeOpsTest, StagingLeftByAKilledExportIsNeverASkillAndIsReclaimed) {
  add_skill(".claude", "deploy", "Deploy");
  // What a forced export killed half-way leaves beside the folder it replaces.
  const fs::path stale = ws() / ".claude" / "skills" / ".deploy.new-0123456789abcdef";
  // The copy has a valid `SKILL.md`, so nothing but its folder name marks it as unfinished.
  // Without skipping such names, discovery would list `Deploy` twice.
  fs::copy(ws() / ".claude" / "skills" / "deploy", stale);

  const SkillRegistry registry = SkillRegistry::discover(ws(), config_);
  ASSERT_EQ(registry.skills.size(), 1u);
  EXPECT_EQ(registry.skills[0].root, ws() / ".claude" / "skills" / "deploy");

  // Selection by name finds the one skill, and a forced export into that
  // harness folder reclaims what the killed run left.
  EXPECT_EQ(bridge_export_skill(ws(), config_, "deploy", BridgeTarget::Codex, false),
            ws() / ".codex" / "skills" / "deploy");
  // By now two folders hold the skill, so the source is given by its path. Selecting by name could
  // pick the copy that already lies in the destination, and an export onto itself is refused.
  EXPECT_EQ(bridge_export_skill(ws(), config_, (ws() / ".codex" / "skills" / "deploy").string(),
                                BridgeTarget::ClaudeCode, true),
            ws() / ".claude" / "skills" / "deploy");
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace morvane::bridge
