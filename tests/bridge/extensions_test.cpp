/*
 * Checks the registry of imported skills kept under .morvane/extensions in a workspace. An import
 * turns the skill's name into a folder id, copies the skill there, and writes manifest.json and
 * origin.json, which loading later reads back as a sorted list. The first tests take the id rule
 * and the manifest format by themselves. The rest share a fixture with one sample skill and follow
 * imports through refusals, failed copies, forced replacement and leftover staging folders.
 * Throughout, an entry must be wholly there or not there at all.
 */
#include "bridge/extensions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bridge/bridge_ops.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/json.h"
#include "core/util/utf8.h"
#include "bridge/bridge_test_support.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::error_as_nobody;
using testing::give_to_nobody;
using testing::write_file;
using morvane::testing::error_of;

namespace fs = std::filesystem;

// Letters become lower case, and a run of white space, "-" and "_" becomes one dash, with none
// kept at either end. Other characters vanish without leaving a dash, so "2.0" gives "20" and
// "v2/api:client" gives "v2apiclient". If nothing remains, the id is "extension". Different names
// can therefore share an id, and the second import then finds the folder taken.
TEST(ExtensionId, FoldsNamesIntoFolderIds) {
  struct Case {
    const char* name;
    const char* id;
  };
  const Case cases[] = {
      {"Release Notes 2.0", "release-notes-20"},
      {"Release Notes", "release-notes"},
      {"  --Hello__World--  ", "hello-world"},
      {"a - b", "a-b"},
      {"tab\tand\xC2\xA0nbsp", "tab-and-nbsp"},  // Unicode white space separates too
      {"Caf\xC3\xA9 Bar", "caf-bar"},            // non-ASCII letters are dropped
      {"\xC3\x84\xC3\x96\xC3\x9C", "extension"},
      {"- _ !? .", "extension"},
      {"", "extension"},
      {"v2/api:client", "v2apiclient"},
  };
  for (const Case& c : cases) EXPECT_EQ(extension_id(c.name), c.id) << c.name;
}

// The values are given by position, in the same order as the JSON keys and the array form below.
// Changing the order of the fields would break all three together.
BridgeExtensionManifest sample_manifest() {
  return {"release-notes", "Release Notes", "Writes notes", "skill", "codex", "codex marketplace m/p",
          1700000000,      {"skill", "resources"}};
}

TEST(BridgeManifest, WritesKeysInFieldOrderAndReadsBothForms) {
  const std::string text = bridge_manifest_json(sample_manifest());
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"release-notes\",\n"
            "  \"name\": \"Release Notes\",\n"
            "  \"description\": \"Writes notes\",\n"
            "  \"kind\": \"skill\",\n"
            "  \"source\": \"codex\",\n"
            "  \"origin\": \"codex marketplace m/p\",\n"
            "  \"imported_at_unix\": 1700000000,\n"
            "  \"capabilities\": [\n"
            "    \"skill\",\n"
            "    \"resources\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(parse_bridge_manifest(text), sample_manifest());
  // The array form has no keys, so a value's place decides its field, and all eight must be
  // present.
  EXPECT_EQ(parse_bridge_manifest(R"(["release-notes","Release Notes","Writes notes","skill","codex",)"
                                  R"("codex marketplace m/p",1700000000,["skill","resources"]])"),
            sample_manifest());
  // Keys outside the manifest are ignored, even when repeated.
  util::Json with_extra = util::parse_json(text).value();
  with_extra["extra"] = 1;
  // The compact layout and the trailing newline show that reading does not depend on the
  // indentation the writer uses.
  EXPECT_EQ(parse_bridge_manifest(util::json_compact(with_extra) + "\n"), sample_manifest());
}

TEST(BridgeManifest, RejectsMalformedDocuments) {
  // Holds six of the eight fields and no braces. Each case adds the outer braces and the rest, so
  // that exactly one thing is wrong with it.
  const std::string valid = R"("id":"a","name":"A","description":"d","kind":"skill","source":"codex","origin":"codex")";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{" + valid + R"(,"imported_at_unix":1})", "missing field `capabilities`"},
      {"{" + valid + R"(,"imported_at_unix":-1,"capabilities":[]})",
       "invalid type for `imported_at_unix`: expected an unsigned integer"},
      {"{" + valid + R"(,"imported_at_unix":1.5,"capabilities":[]})",
       "invalid type for `imported_at_unix`: expected an unsigned integer"},
      {"{" + valid + R"(,"imported_at_unix":1,"capabilities":[1]})",
       "invalid type for `capabilities`: expected a list of strings"},
      {"{" + valid + R"(,"id":"b","imported_at_unix":1,"capabilities":[]})", "duplicate field `id`"},
      {R"({"id":7,"name":"A","description":"d","kind":"skill","source":"codex","origin":"codex",)"
       R"("imported_at_unix":1,"capabilities":[]})",
       "invalid type for `id`: expected a string"},
      {R"(["a","b"])", "invalid length 2, expected 8 values"},
      {"\"manifest\"", "invalid type: expected a bridge extension manifest object"},
  };
  for (const Case& c : cases) {
    const std::string message = error_of([&] { parse_bridge_manifest(c.text); });
    // Cuts the message to the length of the expected text, so a reader may add details such as a
    // position after it. A message that is too short still fails.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.text;
  }
  // Text that ends too early is a syntax error and comes from the JSON reader, not from the field
  // checks above.
  EXPECT_NE(error_of([&] { parse_bridge_manifest("{\"id\":"); }).find("parse error"), std::string::npos);
  // A number too large for a double is the reader's error too, not an
  // exception of another kind.
  EXPECT_NE(error_of([&] { parse_bridge_manifest(R"(["a","b","c","skill","codex","o",1e999,[]])"); })
                .find("number overflow"),
            std::string::npos);
}

// Offers one sample skill in the workspace's .codex folder and an empty home, so skills of the
// person running the tests don't get in. The registry folder is not created here, which lets tests
// check that a refused import did not create it either.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skill_dir_ = ws() / ".codex" / "skills" / "release-notes";
    write_file(skill_dir_ / "SKILL.md", "---\nname: Release Notes\ndescription: Writes notes\n---\nBody\n");
    write_file(skill_dir_ / "scripts" / "make.sh", "echo notes");
    // The skill brings a manifest.json of its own and a .git folder. The first must give way to
    // the registry's file, the second must not be copied.
    write_file(skill_dir_ / "manifest.json", "{\"not\": \"ours\"}");
    write_file(skill_dir_ / ".git" / "HEAD", "ref");
  }
  const fs::path& ws() const { return ws_.path(); }
  fs::path registry() const { return ws() / ".morvane" / "extensions"; }
  // Filled in by hand, so import tests don't depend on the search for skills. The registry folder
  // comes from the name, "Release Notes" to "release-notes", and not from the folder of the skill.
  SkillManifest skill() const {
    SkillManifest m;
    m.name = "Release Notes";
    m.description = "Writes notes";
    m.root = skill_dir_;
    m.entrypoint = skill_dir_ / "SKILL.md";
    m.origin = "m/p";
    m.source = SkillSource::Codex;
    return m;
  }

  morvane::testing::TempDir ws_;
  morvane::testing::TempDir home_;
  // Must be declared after home_, because members are initialised in the order of declaration and
  // this one reads home_'s path. On destruction the order is reversed, so the variable is restored
  // before the folder goes.
  morvane::testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  morvane::testing::ScopedEnv profile_env_{"USERPROFILE", nullptr};
  fs::path skill_dir_;
};

TEST_F(RegistryTest, ImportWritesTheCopyManifestAndOrigin) {
  const BridgeExtension ext = import_skill_manifest(ws(), skill(), false);

  const fs::path entry = registry() / "release-notes";
  EXPECT_EQ(ext.root, entry);
  EXPECT_EQ(ext.entrypoint, entry / "SKILL.md");
  EXPECT_EQ(util::read_file(entry / "scripts" / "make.sh"), "echo notes");
  EXPECT_FALSE(fs::exists(entry / ".git"));

  // The skill's own manifest.json is replaced by the registry's.
  const std::string manifest_text = util::read_file(entry / "manifest.json");
  EXPECT_EQ(manifest_text.rfind("{\n  \"id\": \"release-notes\",", 0), 0u);
  // The file ends right after the closing brace, without a newline.
  EXPECT_EQ(manifest_text.substr(manifest_text.size() - 3), "]\n}");
  const BridgeExtensionManifest m = parse_bridge_manifest(manifest_text);
  EXPECT_EQ(m.name, "Release Notes");
  EXPECT_EQ(m.source, "codex");
  // Built from the source and the origin: Codex and "m/p" become "codex marketplace m/p".
  EXPECT_EQ(m.origin, "codex marketplace m/p");
  // The time comes from the clock at import, so the test can only ask for a lower bound.
  EXPECT_GT(m.imported_at_unix, 1700000000u);
  // What the import returns must match what it wrote, or a caller would see other data than a
  // later load.
  EXPECT_EQ(m, ext.manifest);

  // Records where the skill came from, with the original paths and not those of the copy. The
  // paths are put into the expected text without escaping, so the comparison relies on a temporary
  // path free of quotes and backslashes.
  EXPECT_EQ(util::read_file(entry / "origin.json"),
            "{\n"
            "  \"origin\": \"codex marketplace m/p\",\n"
            "  \"original_entrypoint\": \"" + (skill_dir_ / "SKILL.md").string() + "\",\n"
            "  \"original_root\": \"" + skill_dir_.string() + "\",\n"
            "  \"source\": \"codex\"\n"
            "}");
}

TEST_F(RegistryTest, SecondImportNeedsForceWhichReplacesTheEntry) {
  import_skill_manifest(ws(), skill(), false);
  const fs::path entry = registry() / "release-notes";
  write_file(entry / "stale.txt", "left by hand");
  BridgeExtensionManifest old = parse_bridge_manifest(util::read_file(entry / "manifest.json"));
  // Two imports can fall within the same second, which would make their times equal. Setting the
  // old time to 1 makes it plain which import wrote the manifest.
  old.imported_at_unix = 1;
  write_file(entry / "manifest.json", bridge_manifest_json(old));

  EXPECT_EQ(error_of([&] { import_skill_manifest(ws(), skill(), false); }),
            entry.string() + " exists; pass --force to replace");
  // The refused import must not have touched the manifest, so the marker is still there.
  EXPECT_EQ(parse_bridge_manifest(util::read_file(entry / "manifest.json")).imported_at_unix, 1u);

  const BridgeExtension again = import_skill_manifest(ws(), skill(), true);
  EXPECT_GT(again.manifest.imported_at_unix, 1u);
  EXPECT_EQ(parse_bridge_manifest(util::read_file(entry / "manifest.json")), again.manifest);
  // Force swaps the whole folder and does not merge, so a file added by hand is lost.
  EXPECT_FALSE(fs::exists(entry / "stale.txt"));
}

// Both imports use force, so an existing entry is not what stops them. In the first, the
// destination lies inside the source.
TEST_F(RegistryTest, RefusesImportsThatWouldEatTheirOwnSource) {
  // A skill at the workspace root holds the registry itself.
  SkillManifest at_root = skill();
  at_root.root = ws();
  at_root.entrypoint = ws() / "SKILL.md";
  EXPECT_EQ(error_of([&] { import_skill_manifest(ws(), at_root, true); }).rfind("refusing to copy ", 0), 0u);
  // Not even the empty registry folder may be created before the overlap is noticed.
  EXPECT_FALSE(fs::exists(registry()));

  // Re-importing a registry entry from its own folder with force.
  const BridgeExtension ext = import_skill_manifest(ws(), skill(), false);
  // The name is unchanged, so the id leads back to the same folder and source and destination are
  // one. Replacing it would delete the skill being read.
  SkillManifest from_entry = skill();
  from_entry.root = ext.root;
  from_entry.entrypoint = ext.root / "SKILL.md";
  EXPECT_EQ(error_of([&] { import_skill_manifest(ws(), from_entry, true); }).rfind("refusing to copy ", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(ext.root / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(ext.root / "manifest.json"));
}

// The original paths go into origin.json, and JSON text has to be UTF-8. Finding this out after
// the copy would leave an entry without its origin, so the check has to come first, as the missing
// registry folder shows.
TEST_F(RegistryTest, RefusesPathsThatAreNotUtf8BeforeCopying) {
  const fs::path odd = ws() / "skills" / std::string("odd\xff");
  write_file(odd / "SKILL.md", "x");
  SkillManifest m = skill();
  m.root = odd;
  m.entrypoint = odd / "SKILL.md";
  EXPECT_EQ(error_of([&] { import_skill_manifest(ws(), m, false); })
                .rfind("serialize bridge origin: path is not valid UTF-8: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(RegistryTest, LoadsEntriesSortedByNameAndSkipsFoldersWithoutManifest) {
  // A workspace that has never imported anything gives an empty list, not an error.
  EXPECT_TRUE(load_bridge_extensions(ws()).empty());  // no registry folder yet

  import_skill_manifest(ws(), skill(), false);
  BridgeExtensionManifest bare = sample_manifest();
  bare.id = "zz";
  bare.name = "Alpha";
  // A manifest is enough to make an entry. Without SKILL.md it is still listed, but has no
  // entrypoint.
  write_file(registry() / "zz" / "manifest.json", bridge_manifest_json(bare));  // no SKILL.md
  BridgeExtensionManifest lower = bare;
  lower.id = "lower";
  lower.name = "alpha";
  write_file(registry() / "lower" / "manifest.json", bridge_manifest_json(lower));
  write_file(registry() / "not-an-entry" / "SKILL.md", "x");
  write_file(registry() / "stray.json", "{}");

  const std::vector<BridgeExtension> list = load_bridge_extensions(ws());
  // Counts release-notes, zz and lower. The folder not-an-entry has no manifest and stray.json is
  // not a folder, so both are passed over without an error.
  ASSERT_EQ(list.size(), 3u);
  // Sorting uses the name in the manifest and not the folder, so zz comes first as "Alpha". In
  // bytes, "A" is 0x41, "R" is 0x52 and "a" is 0x61.
  EXPECT_EQ(list[0].manifest.name, "Alpha");  // byte order: capitals first
  EXPECT_EQ(list[1].manifest.name, "Release Notes");
  EXPECT_EQ(list[2].manifest.name, "alpha");
  EXPECT_FALSE(list[0].entrypoint.has_value());
  EXPECT_EQ(list[1].entrypoint, registry() / "release-notes" / "SKILL.md");
  EXPECT_EQ(list[0].root, registry() / "zz");
}

// A folder without a manifest is skipped, but a manifest that can't be parsed is an error that
// names the file. The valid entry beside it is then not returned either, so damage can't pass for
// a shorter list.
TEST_F(RegistryTest, OneMalformedManifestFailsTheWholeRead) {
  import_skill_manifest(ws(), skill(), false);
  util::Json broken = util::parse_json(bridge_manifest_json(sample_manifest())).value();
  broken.erase("capabilities");
  const fs::path bad = registry() / "broken" / "manifest.json";
  write_file(bad, util::json_pretty(broken));
  EXPECT_EQ(error_of([&] { load_bridge_extensions(ws()); }),
            "parse " + bad.string() + ": missing field `capabilities`");
}

TEST_F(RegistryTest, ImportsASelectionOnlyFromKnownPlaces) {
  const SkillConfig config{.extra_roots = {}, .enabled = true, .workspace_roots = true, .user_roots = false};
  // The selection is in lower case and still finds "Release Notes". With user roots off and no
  // extra roots, the match comes from the workspace.
  const BridgeExtension ext = bridge_import_skill(ws(), config, "release notes", false);
  EXPECT_EQ(ext.manifest.id, "release-notes");
  EXPECT_EQ(ext.manifest.source, "codex");
  EXPECT_TRUE(fs::is_regular_file(registry() / "release-notes" / "scripts" / "make.sh"));

  morvane::testing::TempDir outside;
  // The folder holds a usable SKILL.md, so its place is the one reason for the refusal.
  write_file(outside.path() / "stray" / "SKILL.md", "---\nname: Stray\n---\n");
  const std::string selection = (outside.path() / "stray").string();
  // The message gives the path twice: once as the selection and once as the place it resolves to.
  EXPECT_EQ(error_of([&] { bridge_import_skill(ws(), config, selection, false); }),
            "skill `" + selection + "` resolves to `" + selection +
                "`, which is outside the workspace and configured skill roots");
  EXPECT_FALSE(fs::exists(registry() / "stray"));
}

// The link is .morvane itself, two levels above the entry, so checking the entry's own folder
// would not reveal it. Messages use the path as seen from the workspace. They say "replace" when
// an entry can be seen through the link and "create" when it can't.
TEST_F(RegistryTest, ImportNeverWritesThroughALinkedStateFolder) {
  morvane::testing::TempDir outside;
  const fs::path entry_text = registry() / "release-notes";
  struct Case {
    std::string what;
    fs::path link_target;  // of <workspace>/.morvane
    bool force;
    std::string message_start;
  };
  const Case cases[] = {
      {"link to a folder outside", outside.path(), false, "create " + entry_text.string() + ": resolves to "},
      {"link to an entry outside, forced", outside.path(), true, "replace " + entry_text.string() + ": resolves to "},
      {"dangling link", outside.path() / "missing", true, "create " + entry_text.string() + ": resolves to "},
      {"link loop", ws() / ".morvane", true, "create " + entry_text.string() + ": "},
  };
  for (const Case& c : cases) {
    // The outside folder is rebuilt in each round, so its contents can be compared with an exact
    // list. The old link has to go before the new one can be made under the same name.
    fs::remove_all(outside.path());
    fs::create_directories(outside.path());
    // Forced cases get a foreign entry outside, so there is something that a wrong replacement
    // would destroy.
    if (c.force) write_file(outside.path() / "extensions" / "release-notes" / "manifest.json", "theirs");
    fs::remove(ws() / ".morvane");
    fs::create_directory_symlink(c.link_target, ws() / ".morvane");

    const std::string message = error_of([&] { import_skill_manifest(ws(), skill(), c.force); });
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    // Also through the sync, which only counts what it imported.
    const SkillConfig config{.extra_roots = {}, .enabled = true, .workspace_roots = true, .user_roots = false};
    // The same configuration finds the sample skill in the selection test, so 0 means that the
    // import was refused and not that there was nothing to import. The sync reports this through
    // its count and does not throw.
    EXPECT_EQ(bridge_sync(ws(), config, c.force), 0u) << c.what;

    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) left.push_back(e.path());
    const std::vector<fs::path> expected =
        c.force ? std::vector<fs::path>{outside.path() / "extensions", outside.path() / "extensions" / "release-notes",
                                        outside.path() / "extensions" / "release-notes" / "manifest.json"}
                : std::vector<fs::path>{};
    // Iteration order is not defined, so the paths are sorted to match the expected list, which
    // goes from parent to child.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected) << c.what;
    if (c.force) {
      EXPECT_EQ(util::read_file(expected.back()), "theirs") << c.what;
    }
  }
}

TEST_F(RegistryTest, ImportThatFailsHalfWayLeavesNoEntryAndAllowsARetry) {
  write_file(skill_dir_ / "assets" / "a.png", "1");
  // Sits in a subfolder, so the error arises inside the copy. A bad byte in the skill's own path
  // is caught earlier and gives a different message.
  write_file(skill_dir_ / "assets" / std::string("bad\xff.png"), "1");
  const std::string message = error_of([&] { import_skill_manifest(ws(), skill(), false); });
  EXPECT_EQ(message.rfind("invalid path ", 0), 0u) << message;
  // The registry folder may or may not have been created by then. Either is fine as long as no
  // partial entry or staging folder is in it.
  EXPECT_TRUE(!fs::exists(registry()) || fs::is_empty(registry()));
  EXPECT_TRUE(load_bridge_extensions(ws()).empty());

  fs::remove(skill_dir_ / "assets" / std::string("bad\xff.png"));
  // Force is off, so this works only if the failed attempt left no entry behind.
  EXPECT_EQ(import_skill_manifest(ws(), skill(), false).manifest.id, "release-notes");
  ASSERT_EQ(load_bridge_extensions(ws()).size(), 1u);
}

// The back-dated time and the file under "pinned" mark the old entry. After a failed import both
// must still be there, and after a successful one both must be gone, so a mixture of the two would
// show.
TEST_F(RegistryTest, ForcedReImportEndsWhollyOldOrWhollyNew) {
  BridgeExtensionManifest old = import_skill_manifest(ws(), skill(), false).manifest;
  const fs::path entry = registry() / "release-notes";
  old.imported_at_unix = 1;
  write_file(entry / "manifest.json", bridge_manifest_json(old));
  write_file(entry / "pinned" / "kept.txt", "from the old entry");
  give_to_nobody(ws());

  // A copy that fails: the entry is the old one, manifest and all.
  write_file(skill_dir_ / std::string("bad\xff"), "1");
  EXPECT_EQ(error_as_nobody([&] { import_skill_manifest(ws(), skill(), true); }).rfind("invalid path ", 0), 0u);
  std::vector<BridgeExtension> listed = load_bridge_extensions(ws());
  // One entry also means that the failed copy left nothing that loads as a second one.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].manifest.imported_at_unix, 1u);
  EXPECT_TRUE(fs::exists(entry / "pinned" / "kept.txt"));
  // Takes away the cause of the first failure, so that the read-only folder is the only obstacle
  // in the second half.
  fs::remove(skill_dir_ / std::string("bad\xff"));

  // An old tree that cannot be removed (a folder someone made read-only):
  // the import still succeeds, and the entry is wholly the new one.
  ASSERT_EQ(::chmod((entry / "pinned").c_str(), 0555), 0);
  EXPECT_EQ(error_as_nobody([&] { import_skill_manifest(ws(), skill(), true); }), "<no error>");
  listed = load_bridge_extensions(ws());
  // What remains of the old entry must not be listed beside the new one, which is why loading
  // skips staging names.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_GT(listed[0].manifest.imported_at_unix, 1u);
  EXPECT_EQ(listed[0].root, entry);
  EXPECT_FALSE(fs::exists(entry / "pinned"));
  EXPECT_EQ(util::read_file(entry / "scripts" / "make.sh"), "echo notes");
}

TEST_F(RegistryTest, StagingFoldersAreNeverEntries) {
  // Gives the copies below a complete entry with a valid manifest. Their names are then the one
  // thing that can keep them off the list.
  import_skill_manifest(ws(), skill(), false);
  // What a killed import leaves: a whole entry under a staging name.
  fs::copy(registry() / "release-notes", registry() / ".release-notes.new-0123456789abcdef",
           fs::copy_options::recursive);
  fs::copy(registry() / "release-notes", registry() / ".release-notes.old-0123456789abcdef",
           fs::copy_options::recursive);
  ASSERT_EQ(load_bridge_extensions(ws()).size(), 1u);

  // The next import into the registry reclaims them: their writer is gone.
  import_skill_manifest(ws(), skill(), true);
  EXPECT_FALSE(fs::exists(registry() / ".release-notes.new-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(registry() / ".release-notes.old-0123456789abcdef"));
  ASSERT_EQ(load_bridge_extensions(ws()).size(), 1u);
}

TEST_F(RegistryTest, ManifestTextThatIsNotUtf8IsAReadErrorAndNoMessageCarriesBadBytes) {
  const fs::path bad = registry() / "bad" / "manifest.json";
  // The byte 0xe9 opens a three-byte character in UTF-8, but a quote follows it. The text is
  // rejected before parsing, so the message begins with "read" and not with "parse".
  write_file(bad, "{\"id\": \"caf\xe9\"}");
  EXPECT_EQ(error_of([&] { load_bridge_extensions(ws()); }),
            "read " + bad.string() + ": stream did not contain valid UTF-8");

  // Valid text at which the reader stops in the middle of a character.
  write_file(bad, "{\"id\": \xc3\xa9}");
  const std::string message = error_of([&] { load_bridge_extensions(ws()); });
  EXPECT_EQ(message.rfind("parse " + bad.string() + ": ", 0), 0u) << message;
  // The message must be valid UTF-8 even though the parser stopped between the two bytes.
  EXPECT_TRUE(util::is_valid_utf8(message)) << message;
}

}  // namespace
}  // namespace morvane::bridge
