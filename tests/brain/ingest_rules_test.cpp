// The pure rules of the repository ingest: binary content, language words,
// sensitive names, binary extensions and manifest summaries.
#include <gtest/gtest.h>

#include <string>

#include "brain/ingest.h"

namespace morvane::brain::ingest {
namespace {

using namespace std::string_literals;

// Each row pairs raw bytes with the verdict expected. Rows that differ by one byte, such as
// "PK\x03" and "PK\x03\x04rest", pin the full signature length: a cut-off signature counts as
// text. The signature must open the content, and bytes that are not valid UTF-8 do not make it
// binary by themselves.
TEST(IngestRules, LooksBinary) {
  // The zero byte lands at index 8191, the last of the first 8192 bytes, so it is still seen. In
  // the next string it sits at index 8192, one past the window, and goes unnoticed.
  const std::string zero_at_8191 = std::string(8191, 'a') + '\0';
  const std::string zero_at_8192 = std::string(8192, 'a') + '\0';
  // The content is a std::string so that embedded zeros survive: "a\0b"s keeps three bytes, where
  // a plain literal would end after "a". The "\x7f" literals are split because E is a hex digit
  // and would otherwise be read as part of the escape.
  const struct {
    std::string content;
    bool expected;
  } cases[] = {
      {"", false},
      {"plain text\n", false},
      {"a\0b"s, true},
      {zero_at_8191, true},
      {zero_at_8192, false},  // only the first 8192 bytes are looked at
      {"MZ", true},
      {"MZ is the start of this text", true},
      {"M", false},
      {"\x7f" "ELF", true},
      {"\x7f" "EL", false},  // shorter than the signature
      {"%PDF-1.7", true},
      {"PK\x03\x04rest", true},
      {"PK\x03", false},
      {"\x89PNG\r\n", true},
      {"\xff\xd8\xff\xe0", true},
      {"\xff\xd8", false},
      {"\xff\xfe invalid utf-8 is still text", false},
  };
  // The message gives the size, not the content, because the content may hold zeros and
  // unprintable bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(looks_binary(c.content), c.expected) << "content of " << c.content.size() << " bytes";
  }
}

// The text after the last '.' of the whole path is matched with its case kept, so "README.MD" is
// unknown. A path without a dot is matched whole: "go" gives go. "dir.rs/Makefile" yields
// "rs/Makefile", which matches no language.
TEST(IngestRules, LanguageGuessUsesTheExtensionAsFound) {
  const struct {
    const char* path;
    const char* word;
  } cases[] = {
      {"README.md", "markdown"},   {"README.MD", "unknown"},    {"docs/a.mdx", "markdown"},
      {"src/lib.rs", "rust"},      {"a.js", "javascript"},      {"a.mjs", "javascript"},
      {"a.cjs", "javascript"},     {"a.jsx", "javascript"},     {"a.ts", "typescript"},
      {"a.tsx", "typescript"},     {"a.py", "python"},          {"main.go", "go"},
      {"go", "go"},                {"ci.yml", "yaml"},          {"ci.yaml", "yaml"},
      {"Cargo.toml", "toml"},      {"package.json", "json"},    {"index.html", "html"},
      {"site.css", "css"},         {"schema.sql", "sql"},       {"Makefile", "unknown"},
      {"dir.rs/Makefile", "unknown"},  // the text after the path's last '.'
      {"archive.tar.gz", "unknown"},   {".md", "markdown"},     {"trailing.", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_guess(c.path), c.word) << c.path;
}

// The last path component decides, whatever its case: "sub/.ENV" is sensitive while ".env/readme"
// is not. ".env" counts alone or followed by another dot, which leaves out ".envrc".
TEST(IngestRules, SensitiveNames) {
  const struct {
    const char* path;
    bool sensitive;
  } cases[] = {
      {".env", true},          {".env.local", true},  {".env.example", true}, {"sub/.ENV", true},
      {"ID_RSA", true},        {"id_rsa.pub", true},  {"server.PEM", true},   {".pem", true},
      {"tls/site.key", true},  {".key", true},        {".envrc", false},      {"id_ed25519", false},
      {"keys.txt", false},     {"env", false},        {"my.env", false},      {".env/readme", false},
      {"pem", false},          {"key.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_name(c.path), c.sensitive) << c.path;
}

// Unlike the language guess, case does not matter here. With no dot the whole path is the
// extension, so "png" is binary but "docs/png" is not; "dir.png/readme" gives "png/readme" and
// does not match either.
TEST(IngestRules, BinaryExtensionsComeFromTheWholeLowerCasedPath) {
  const struct {
    const char* path;
    bool binary;
  } cases[] = {
      {"IMAGE.PNG", true},   {"archive.tar.gz", true}, {"png", true},        {"docs/png", false},
      {"x.7z", true},        {"fonts/a.WOFF2", true},  {"a.woff", true},     {"a.png.txt", false},
      {"a.jpeg", true},      {"a.wasm", true},         {"bin.exe", true},    {"lib.dll", true},
      {"x.pdb", true},       {"s.mp3", true},          {"v.MP4", true},      {"v.mov", true},
      {"v.avi", true},       {"f.ttf", true},          {"f.otf", true},      {"i.ico", true},
      {"i.gif", true},       {"i.webp", true},         {"d.pdf", true},      {"a.zip", true},
      {"a.rar", true},       {"a.xz", true},           {"a.jpg", true},      {"gz", true},
      {"dir.png/readme", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_binary_extension(c.path), c.binary) << c.path;
}

TEST(IngestRules, ManifestKindsAreExactFileNamesAtAnyDepth) {
  const struct {
    const char* path;
    const char* kind;  // nullptr: no manifest
  } cases[] = {
      {"go.mod", "go_mod"},           {"Cargo.toml", "cargo"},       {"web/package.json", "package_json"},
      {"a/b/pyproject.toml", "pyproject"}, {"Package.json", nullptr}, {"cargo.toml", nullptr},
      {"package.json.bak", nullptr},  {"go.sum", nullptr},
  };
  for (const auto& c : cases) {
    // The hash and time are placeholders that must come back unchanged, and the empty snippet
    // shows that the kind depends on the path alone.
    auto r = manifest_record(c.path, "", "h", "t");
    if (c.kind == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.path;
    } else {
      // ASSERT stops the test here, since the lines below dereference the optional.
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(r->manifest_kind, c.kind);
      EXPECT_EQ(r->manifest_path, c.path);
      EXPECT_EQ(r->hash, "h");
      EXPECT_EQ(r->mtime, "t");
    }
  }
}

TEST(IngestRules, ManifestPreviewAndCompactJson) {
  std::string twenty;
  // Twenty lines go in and twelve are expected back, which pins the preview's line limit.
  for (int i = 1; i <= 20; ++i) twenty += "line" + std::to_string(i) + "\n";
  std::string twelve;
  // The separator is a backslash and an n, as the newline appears inside the JSON text. It goes
  // between lines, so the twelfth has none after it.
  for (int i = 1; i <= 12; ++i) twelve += (i > 1 ? "\\n" : "") + ("line" + std::to_string(i));
  const struct {
    std::string snippet;
    std::string json;
  } cases[] = {
      {"", R"({"kind":"package_json","path":"web/package.json","preview":""})"},
      {"{\r\n  \"name\": \"x\"\r\n}\r\n",
       R"({"kind":"package_json","path":"web/package.json","preview":"{\n  \"name\": \"x\"\n}"})"},
      {twenty, R"({"kind":"package_json","path":"web/package.json","preview":")" + twelve + R"("})"},
      {"a\n\nb", R"({"kind":"package_json","path":"web/package.json","preview":"a\n\nb"})"},
      {"lone\rcr\n", "{\"kind\":\"package_json\",\"path\":\"web/package.json\",\"preview\":\"lone\\rcr\"}"},
      {"tab\there/é\x01", "{\"kind\":\"package_json\",\"path\":\"web/package.json\",\"preview\":\"tab\\there/é\\u0001\"}"},
  };
  for (const auto& c : cases) {
    auto r = manifest_record("web/package.json", c.snippet, "h", "t");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->parsed_summary_json, c.json);
  }
}

}  // namespace
}  // namespace morvane::brain::ingest
