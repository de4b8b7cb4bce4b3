/*
 * Checks how a skill file becomes a manifest: name, description and body from the front matter or
 * from fallbacks, then source, root, entrypoint, resources and error messages. Most tests write
 * files below a temporary folder and load them through manifest_from_path_with_origin, while the
 * parser, the fallback name and the label are also called directly with values. One test changes
 * the working folder of the process and relies on a guard object to restore it.
 */
#include "bridge/skills/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge_test_support.h"
#include "core/util/error.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

// Counts pieces, not bytes: 300 times the two-byte "\xC3\xA9" is 600 bytes but 300 characters.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SkillManifest, NameAndDescriptionFromFrontMatterOrFallbacks) {
  struct Case {
    std::string text;
    std::string name;
    std::string description;
  };
  // Rules behind the rows: quotes go only as a matching pair, so 'Mixed" keeps both; keys are
  // case-sensitive; a later key wins, even an indented one, so `inner` replaces `outer`. A missing
  // or blank description falls back to the first body line that is neither blank nor a heading,
  // trimmed. That fallback is cut to 240 characters (480 bytes for the last row), while a
  // description from the front matter keeps its 300.
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nname: bom\ndescription: after two marks\n---\nBody\n", "bom",
       "after two marks"},
      {"---\nname: \"Quoted\"\ndescription: d\n---\n", "Quoted", "d"},
      {"---\nname: 'Single'\ndescription: d\n---\n", "Single", "d"},
      {"---\nname: 'Mixed\"\ndescription: d\n---\n", "'Mixed\"", "d"},
      {"---\nname: \" padded \"\ndescription: d\n---\n", "padded", "d"},
      {"---\nname:\ndescription: d\n---\n", "x", "d"},
      {"---\nname: n\ndescription: first\ndescription: second\n---\n", "n", "second"},
      {"---\nName: Capital\ndescription: d\n---\n", "x", "d"},
      {"---\nname: outer\nmetadata:\n  name: inner\n---\nBody\n", "inner", "Body"},
      {"---\r\nname: crlf\r\ndescription: windows\r\n---\r\nBody\r\n", "crlf", "windows"},
      // No closing line: no front matter, and the opening line is the first text line.
      {"---\nname: lost\nBody\n", "x", "---"},
      {"# Heading\n\nDoes things.\n", "x", "Does things."},
      {"# A\n## B\n\n", "x", "No description provided."},
      {"", "x", "No description provided."},
      {"---\nname: n\ndescription:   \n---\n\n# Title\n  First line.  \r\nSecond\n", "n", "First line."},
      {"---\ndescription: " + repeat("d", 300) + "\n---\n", "x", repeat("d", 300)},
      {repeat("\xC3\xA9", 300) + "\n", "x", repeat("\xC3\xA9", 240)},
  };
  morvane::testing::TempDir tmp;
  for (const Case& c : cases) {
    // The folder name is the fallback name, which is why rows without a usable name expect "x".
    // The same file is rewritten for each row.
    const fs::path dir = tmp.path() / "x";
    write_file(dir / "SKILL.md", c.text);
    const SkillManifest m = manifest_from_path_with_origin(dir, std::nullopt, std::nullopt);
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.description, c.description) << c.text;
  }
}

TEST(SkillManifest, SplitsBodyAfterClosingLine) {
  // The first `---` after the opening one closes the front matter; the later one stays in the body
  // as ordinary text.
  const std::string text = "---\nname: n\n---\nline one\n---\nmore\n";
  const SkillMeta meta = parse_skill_markdown(text, "w/SKILL.md");
  EXPECT_EQ(meta.name, "n");
  // The parser leaves a missing description unset. The default texts seen in the table above
  // appear only in the manifest.
  EXPECT_FALSE(meta.description.has_value());
  EXPECT_EQ(meta.body, "line one\n---\nmore\n");

  // Front matter without a name key takes the folder name.
  const SkillMeta unnamed = parse_skill_markdown("---\ndescription: d\n---\nb", "folder/SKILL.md");
  EXPECT_EQ(unnamed.name, "folder");
  EXPECT_EQ(unnamed.body, "b");

  // Without front matter nothing is named and the body is the whole text.
  const SkillMeta plain = parse_skill_markdown("\xEF\xBB\xBFjust text", "folder/SKILL.md");
  // A name is filled in from the folder only when front matter exists. The byte order mark is
  // still dropped from the body.
  EXPECT_FALSE(plain.name.has_value());
  EXPECT_EQ(plain.body, "just text");
}

TEST(SkillManifest, FallbackNameTakesFolderThenFileStem) {
  // The parent folder's name comes first, so "a/b/c.tar.gz" gives "b". With no named parent, as in
  // "/SKILL.md" or "./SKILL.md", the file stem is used. A folder name that is not valid UTF-8
  // gives "skill" directly, without trying the stem "a".
  const std::pair<fs::path, std::string> cases[] = {
      {"x/notes.md", "x"},      {"tool.md", "tool"},        {"/SKILL.md", "SKILL"},
      {"./SKILL.md", "SKILL"},  {"a/b/c.tar.gz", "b"},      {"\xff/a.md", "skill"},
      {"\xff.md", "skill"},     {"", "skill"},
  };
  for (const auto& [entry, name] : cases) EXPECT_EQ(fallback_skill_name(entry), name) << entry;
}

TEST(SkillManifest, SkillFileReadByPathUsesItsFolderAndSource) {
  morvane::testing::TempDir tmp;
  // No source is passed below, so it has to be worked out; for this path under .claude the result
  // is ClaudeCode.
  const fs::path file = write_file(tmp.path() / ".claude" / "x" / "notes.md", "Plain notes.\n");
  const SkillManifest m = manifest_from_path_with_origin(file, std::nullopt, std::nullopt);
  EXPECT_EQ(m.name, "x");
  EXPECT_EQ(m.description, "Plain notes.");
  EXPECT_EQ(m.source, SkillSource::ClaudeCode);
  EXPECT_EQ(m.entrypoint, file);
  EXPECT_EQ(m.root, file.parent_path());
  EXPECT_FALSE(m.origin.has_value());
  // Only files named SKILL.md are left out of the resources, so a skill file
  // with another name is listed beside itself.
  ASSERT_EQ(m.resources.size(), 1u);
  EXPECT_EQ(m.resources[0].path, "notes.md");

  // The same file again: a source passed by the caller wins over the one worked out from the path.
  const SkillManifest given = manifest_from_path_with_origin(file, SkillSource::Codex, std::string("m/p"));
  EXPECT_EQ(given.source, SkillSource::Codex);
  EXPECT_EQ(given.origin, "m/p");
}

// Restores the working folder when the test ends.
class ScopedCwd {
 public:
  // old_ is initialised before the body runs, so it holds the folder from before the change. The
  // working folder belongs to the whole process, so leaving it changed would affect later tests.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    // The error_code overload keeps a failed restore from throwing, since an exception leaving a
    // destructor ends the program.
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

TEST(SkillManifest, BareFileNameIsNamedByItsStemAndRootedInTheWorkingFolder) {
  morvane::testing::TempDir tmp;
  write_file(tmp.path() / "tool.md", "Tool text.\n");
  write_file(tmp.path() / "scripts" / "go.sh", "x");
  // Declared after tmp and so destroyed first: the process leaves the temporary folder before tmp
  // is cleaned up.
  ScopedCwd cwd(tmp.path());
  const SkillManifest m = manifest_from_path_with_origin("tool.md", std::nullopt, std::nullopt);
  EXPECT_EQ(m.name, "tool");
  EXPECT_EQ(m.root, tmp.path());
  EXPECT_EQ(m.entrypoint, tmp.path() / "tool.md");
  // scripts/go.sh is the script. The other resource is tool.md itself, which is listed because it
  // is not named SKILL.md.
  EXPECT_EQ(m.resource_summary(), "2 resources: 1 script, 1 resource");
}

TEST(SkillManifest, EntrypointAndRootAreCanonical) {
  morvane::testing::TempDir tmp;
  testing::write_skill(tmp.path() / "real", "r");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  const SkillManifest m = manifest_from_path_with_origin(tmp.path() / "link", std::nullopt, std::nullopt);
  // Path comparison does not follow links, so a root still spelled with "link" would fail although
  // it leads to the same folder.
  EXPECT_EQ(m.root, tmp.path() / "real");
  EXPECT_EQ(m.entrypoint, tmp.path() / "real" / "SKILL.md");
}

// Returns the message so that cases can be compared as text. A call that succeeds gives "no
// error", which matches no expected message; exceptions of other types pass through and fail the
// test.
std::string error_of(const fs::path& path) {
  try {
    manifest_from_path_with_origin(path, std::nullopt, std::nullopt);
  } catch (const morvane::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(SkillManifest, ReadingFailures) {
  morvane::testing::TempDir tmp;
  const fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  // In UTF-8 the byte E9 opens a three-byte sequence, and the line feed after it cannot continue
  // one, so decoding fails.
  const fs::path bad = write_file(tmp.path() / "bad" / "SKILL.md", "caf\xE9\n");
  // Here SKILL.md is itself a folder, so it exists but is not a file that can be read.
  fs::create_directories(tmp.path() / "dir" / "SKILL.md");

  // For a folder the message names the SKILL.md expected inside it; for a path that does not exist
  // it names the path as given.
  EXPECT_EQ(error_of(empty), (empty / "SKILL.md").string() + " is not a skill file or directory containing SKILL.md");
  EXPECT_EQ(error_of(tmp.path() / "missing.md"),
            (tmp.path() / "missing.md").string() + " is not a skill file or directory containing SKILL.md");
  EXPECT_EQ(error_of(tmp.path() / "dir"),
            (tmp.path() / "dir" / "SKILL.md").string() + " is not a skill file or directory containing SKILL.md");
  EXPECT_EQ(error_of(bad), "failed to read skill " + bad.string() + ": stream did not contain valid UTF-8");
}

TEST(SkillOriginLabel, SourceTextWithMarketplaceOrigin) {
  struct Case {
    SkillSource source;
    std::optional<std::string> origin;
    std::string label;
  };
  // The origin is appended after "marketplace" whatever the source is, even Unknown. An origin
  // that is set but empty is labelled like a missing one.
  const Case cases[] = {
      {SkillSource::ClaudeCode, std::nullopt, "claude-code"},
      {SkillSource::Codex, std::string(), "codex"},
      {SkillSource::ClaudeCode, std::string("m/p"), "claude-code marketplace m/p"},
      {SkillSource::Unknown, std::string("x"), "unknown marketplace x"},
      {SkillSource::Agents, std::nullopt, "agents"},
      {SkillSource::Morvane, std::nullopt, "morvane"},
  };
  for (const Case& c : cases) {
    SkillManifest m;
    m.source = c.source;
    m.origin = c.origin;
    EXPECT_EQ(skill_origin_label(m), c.label);
  }
}

}  // namespace
}  // namespace morvane::bridge
