// Repository ingest against real trees and a real brain: what is stored,
// what is skipped and counted, limits, redaction, hashes, re-ingest and the
// two admin-run roads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "brain/ingest.h"
#include "brain/project.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/process.h"
#include "support/git_env.h"
#include "support/temp_dir.h"

namespace morvane::brain {
namespace {

namespace fs = std::filesystem;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;
using morvane::testing::write_file;

struct FileRow {
  std::string hash;
  std::int64_t size;
  std::string mtime;
  std::string language;
  std::string snippet;
  bool operator==(const FileRow&) const = default;
};

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "repo";
    fs::create_directories(root_);
    init_project_at_root(root_, false);
  }

  ProjectHandle open() { return load_project_at_root(root_); }

  RepoIngestSummary run(const core::ProjectConfig& config) {
    ProjectHandle p = open();
    return ingest::ingest_repo(p.conn, root_, config);
  }
  RepoIngestSummary run() { return run(open().config); }

  std::string root_text() const { return fs::canonical(root_).string(); }

  std::map<std::string, FileRow> files(const std::string& repo_root) {
    ProjectHandle p = open();
    std::map<std::string, FileRow> out;
    Statement s = p.conn.prepare(
        "SELECT path, hash, size, mtime, language_guess, snippet FROM repo_files WHERE repo_root = ?1");
    s.bind(1, repo_root);
    while (s.step()) out[s.text(0)] = FileRow{s.text(1), s.int64(2), s.text(3), s.text(4), s.text(5)};
    return out;
  }
  std::map<std::string, FileRow> files() { return files(root_text()); }

  std::int64_t count(const std::string& sql, const std::string& repo_root) {
    ProjectHandle p = open();
    Statement s = p.conn.prepare(sql);
    s.bind(1, repo_root);
    EXPECT_TRUE(s.step());
    return s.int64(0);
  }

  TempDir dir_;
  morvane::testing::IsolatedGit git_env_;
  ScopedEnv u_{"MORVANE_USER_BRAIN", "0"};
  fs::path root_;
};

TEST_F(IngestTest, StoresTextFilesAndCountsWhatItSkips) {
  write_file(root_ / "README.md", "# hello\n");
  write_file(root_ / "src" / "main.rs", "fn main() {}\n");
  write_file(root_ / "Build" / "walked.txt", "walked\n");        // only exact names are skipped
  write_file(root_ / ".envrc", "use nix\n");                       // hidden files are walked
  write_file(root_ / ".env", "KEY=1\n");                           // skipped: sensitive
  write_file(root_ / "certs" / "server.PEM", "x\n");               // skipped: sensitive
  write_file(root_ / "IMAGE.PNG", "not really a png\n");           // skipped: binary extension
  write_file(root_ / "tool.bin", "MZ\x90\x00");                    // skipped: binary content
  write_file(root_ / "nul.txt", std::string("a\0b", 3));           // skipped: binary content
  write_file(root_ / "node_modules" / "dep" / "index.js", "x\n");  // left out, not counted
  write_file(root_ / "build", "a regular file named build\n");     // left out, not counted
  write_file(root_ / "vendor" / "v.go", "package v\n");            // left out, not counted
  fs::create_symlink(root_ / "README.md", root_ / "link.md");  // passed over, not counted
  fs::create_directory_symlink(root_ / "src", root_ / "srclink");

  RepoIngestSummary s = run();
  EXPECT_EQ(s.repo_root, fs::canonical(root_));
  EXPECT_EQ(s.indexed_files, 4u);
  EXPECT_EQ(s.skipped_files, 5u);
  EXPECT_EQ(s.manifests, 0u);
  auto rows = files();
  std::vector<std::string> paths;
  for (const auto& [p, r] : rows) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{".envrc", "Build/walked.txt", "README.md", "src/main.rs"}));
  EXPECT_EQ(rows["README.md"].language, "markdown");
  EXPECT_EQ(rows["src/main.rs"].language, "rust");
  EXPECT_EQ(rows["src/main.rs"].snippet, "fn main() {}\n");
  EXPECT_EQ(rows["src/main.rs"].size, 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_files_fts WHERE repo_root = ?1", root_text()), 4);
}

TEST_F(IngestTest, HashesEqualB3sum) {
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"empty.txt", ""}, {"small.txt", "abc"}, {"big.txt", std::string(300000, 'z') + "tail"}};
  for (const auto& [name, content] : contents) write_file(root_ / name, content);
  run();
  auto rows = files();
  for (const auto& [name, content] : contents) {
    util::ProcessOptions o;
    o.argv = {"b3sum", "--no-names", (root_ / name).string()};
    util::ProcessResult r = util::run_process(o);
    ASSERT_TRUE(r.success()) << r.err;
    EXPECT_EQ(rows[name].hash + "\n", r.out) << name;
    EXPECT_EQ(rows[name].size, static_cast<std::int64_t>(content.size()));
  }
}

TEST_F(IngestTest, LimitsOfSizeAndCount) {
  const struct {
    std::uint64_t max_file_bytes;
    std::uint64_t max_total_files;
    std::vector<std::size_t> sizes;  // one file per size
    std::uint64_t indexed;
    std::uint64_t skipped;
  } cases[] = {
      {100, 50000, {100, 101}, 1, 1},  // exactly at the limit is kept, one over is not
      {0, 50000, {0, 0, 1}, 2, 1},     // limit 0: only empty files
      {100, 2, {1, 1, 1}, 2, 0},       // the cap ends the walk; the rest is not counted
      {100, 0, {1, 1}, 0, 0},
      {5000000, 50000, {2097152, 2097153}, 1, 1},  // the byte limit never exceeds 2 MiB
  };
  int round = 0;
  for (const auto& c : cases) {
    fs::remove_all(root_ / "t");
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      write_file(root_ / "t" / ("f" + std::to_string(i) + ".txt"), std::string(c.sizes[i], 'x'));
    }
    core::ProjectConfig config = open().config;
    config.ingestion.max_file_bytes = c.max_file_bytes;
    config.ingestion.max_total_files = c.max_total_files;
    RepoIngestSummary s = run(config);
    EXPECT_EQ(s.indexed_files, c.indexed) << "case " << round;
    EXPECT_EQ(s.skipped_files, c.skipped) << "case " << round;
    EXPECT_EQ(files().size(), c.indexed) << "case " << round;
    ++round;
  }
}

TEST_F(IngestTest, TheFileCapNeverExceedsOneHundredThousand) {
  // 100001 empty files (cheap to make); a configured cap above the ceiling
  // still stops at the ceiling.
  const fs::path t = root_ / "many";
  fs::create_directories(t);
  for (int d = 0; d < 101; ++d) {
    const fs::path sub = t / std::to_string(d);
    fs::create_directory(sub);
    for (int i = 0; i < 1000 && d * 1000 + i < 100001; ++i) {
      const int fd = ::open((sub / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  core::ProjectConfig config = open().config;
  config.ingestion.max_total_files = 10000000;
  RepoIngestSummary s = run(config);
  EXPECT_EQ(s.indexed_files, ingest::MAX_TOTAL_FILES_CEILING);
  EXPECT_EQ(s.skipped_files, 0u);
}

TEST_F(IngestTest, ExtraSkipNamesAddToTheBuiltInOnes) {
  write_file(root_ / "gen" / "a.txt", "x");
  write_file(root_ / "deep" / "gen", "a file named gen");
  write_file(root_ / "deep" / "b.txt", "y");
  write_file(root_ / "a" / "b" / "c.txt", "z");
  core::ProjectConfig config = open().config;
  config.ingestion.extra_skip_dirs = {"gen", "gen", "a/b"};  // repeats count once; a path matches nothing
  RepoIngestSummary s = run(config);
  EXPECT_EQ(s.indexed_files, 2u);
  EXPECT_EQ(s.skipped_files, 0u);
  EXPECT_EQ(files().count("a/b/c.txt"), 1u);
}

TEST_F(IngestTest, SnippetIsCutAtFourKilobytesAndRedacted) {
  // Byte 4096 falls inside the two bytes of "é".
  write_file(root_ / "cut.txt", std::string(4095, 'a') + "\xc3\xa9" + "after");
  const std::string secret = "AKIAABCDEFGHIJKLMNOP";
  write_file(root_ / "creds.txt", "aws = " + secret + "\n");
  write_file(root_ / "web" / "package.json", "{\r\n  \"key\": \"" + secret + "\"\r\n}\r\n");
  RepoIngestSummary s = run();
  EXPECT_EQ(s.manifests, 1u);
  auto rows = files();
  EXPECT_EQ(rows["cut.txt"].snippet, std::string(4095, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(rows["cut.txt"].size, 4095 + 2 + 5);
  EXPECT_EQ(rows["creds.txt"].snippet, "aws = [REDACTED:aws_access_key]\n");

  ProjectHandle p = open();
  auto all_text = [&](const char* sql) {
    std::string out;
    Statement st = p.conn.prepare(sql);
    st.bind(1, root_text());
    while (st.step()) {
      for (int c = 0; c < st.column_count(); ++c) out += st.text(c) + "\n";
    }
    return out;
  };
  for (const char* sql : {"SELECT path, snippet FROM repo_files_fts WHERE repo_root = ?1",
                          "SELECT parsed_summary_json FROM repo_manifests WHERE repo_root = ?1",
                          "SELECT parsed_summary_json FROM repo_manifests_fts WHERE repo_root = ?1"}) {
    const std::string text = all_text(sql);
    EXPECT_EQ(text.find(secret), std::string::npos) << sql;
    EXPECT_NE(text.find("[REDACTED:aws_access_key]"), std::string::npos) << sql;
  }
  Statement m = p.conn.prepare(
      "SELECT manifest_kind, parsed_summary_json FROM repo_manifests WHERE repo_root = ?1 AND manifest_path = ?2");
  m.bind(1, root_text()).bind(2, "web/package.json");
  ASSERT_TRUE(m.step());
  EXPECT_EQ(m.text(0), "package_json");
  EXPECT_EQ(m.text(1),
            R"({"kind":"package_json","path":"web/package.json","preview":"{\n  \"key\": \"[REDACTED:aws_access_key]\"\n}"})");
}

TEST_F(IngestTest, SecretAcrossTheSnippetEdgeIsStoredOnlyAsItsMarker) {
  // Credentials are assembled at run time; each straddles byte 4096 with
  // about half of it on either side.
  std::string chars;
  for (int i = 0; chars.size() < 64; ++i) chars += "aB3dE5gH7jK9mN1pQ2sT4vW6yZ8"[i % 27];
  const std::string upper = "ABCDEFGHJK0123456789";
  const struct {
    const char* name;
    std::string secret;
  } cases[] = {
      {"anthropic_oauth", "sk-ant-" + chars.substr(0, 40)},
      {"openai_api_key", "sk-" + chars.substr(0, 40)},
      {"github_pat", "ghp_" + chars.substr(0, 36)},
      {"slack_token", "xoxb-" + chars.substr(0, 20)},
      {"aws_access_key", "AKIA" + upper.substr(0, 16)},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"},
      {"private_key_pem", "-----BEGIN EC PRIVATE KEY-----\nMHcC" + chars.substr(0, 30) + "\n-----END EC PRIVATE KEY-----"},
      {"google_api_key", "AIza" + chars.substr(0, 35)},
      {"url_credentials", "https://deploy:" + chars.substr(0, 12) + "@"},
      {"generic_bearer", "Bearer " + chars.substr(0, 24)},
      {"generic_api_key", "api_key=" + chars.substr(0, 24)},
      {"generic_token", "token=" + chars.substr(0, 30)},
      {"generic_password", "password=" + chars.substr(0, 16)},
  };
  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    const std::size_t before = c.secret.size() / 2;
    const std::string filler = std::string(4096 - before - 1, '.') + " ";
    write_file(root_ / (std::string(c.name) + ".txt"), filler + c.secret + " git.example.com/after\n");
    expected[std::string(c.name) + ".txt"] = filler + "[REDACTED:" + c.name + "]";
  }
  run();
  const auto rows = files();
  ProjectHandle p = open();
  for (const auto& [path, snippet] : expected) {
    SCOPED_TRACE(path);
    ASSERT_EQ(rows.count(path), 1u);
    EXPECT_EQ(rows.at(path).snippet, snippet);
    Statement fts = p.conn.prepare("SELECT snippet FROM repo_files_fts WHERE repo_root = ?1 AND path = ?2");
    fts.bind(1, root_text()).bind(2, path);
    ASSERT_TRUE(fts.step());
    EXPECT_EQ(fts.text(0), snippet);
  }
}

TEST_F(IngestTest, ModificationTimesAsRfc3339) {
  const struct {
    const char* name;
    timespec ts;
    const char* expected;  // nullptr: not representable, skipped
  } cases[] = {
      {"whole.txt", {981173106, 0}, "2001-02-03T04:05:06Z"},
      {"frac.txt", {981173106, 500000000}, "2001-02-03T04:05:06.5Z"},
      {"nanos.txt", {981173106, 123456789}, "2001-02-03T04:05:06.123456789Z"},
      {"before-epoch.txt", {-1, 0}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    write_file(root_ / c.name, "x");
    timespec times[2] = {c.ts, c.ts};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ / c.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  run();
  auto rows = files();
  for (const auto& c : cases) EXPECT_EQ(rows[c.name].mtime, c.expected) << c.name;
}

TEST_F(IngestTest, ReingestLeavesTheSameRowsAndReplacesOnlyItsRoot) {
  write_file(root_ / "a.md", "alpha\n");
  write_file(root_ / "b" / "go.mod", "module x\n");
  write_file(root_ / "c.png", "png");
  RepoIngestSummary first = run();
  auto rows1 = files();
  const auto fts1 = count("SELECT COUNT(*) FROM repo_files_fts WHERE repo_root = ?1", root_text());
  const auto man1 = count("SELECT COUNT(*) FROM repo_manifests_fts WHERE repo_root = ?1", root_text());

  {  // rows of another root in the same brain stay untouched
    ProjectHandle p = open();
    p.conn.prepare("INSERT INTO repo_files (repo_root, path, hash, size, mtime, language_guess, snippet) "
                   "VALUES ('/other', 'x', 'h', 1, 't', 'unknown', 's')")
        .run();
  }
  RepoIngestSummary second = run();
  EXPECT_EQ(second.indexed_files, first.indexed_files);
  EXPECT_EQ(second.skipped_files, first.skipped_files);
  EXPECT_EQ(second.manifests, first.manifests);
  EXPECT_EQ(files(), rows1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_files_fts WHERE repo_root = ?1", root_text()), fts1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_manifests_fts WHERE repo_root = ?1", root_text()), man1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_files WHERE repo_root = ?1", "/other"), 1);

  // A cap of 0 gathers nothing and empties the root's rows.
  core::ProjectConfig config = open().config;
  config.ingestion.max_total_files = 0;
  run(config);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_manifests WHERE repo_root = ?1", root_text()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_files WHERE repo_root = ?1", "/other"), 1);
}

TEST_F(IngestTest, GitignoreInsideARepositoryAndIgnoreFilesEverywhere) {
  write_file(root_ / ".gitignore", "generated/\n");
  write_file(root_ / ".ignore", "scratch.txt\n");
  write_file(root_ / "generated" / "out.txt", "x");
  write_file(root_ / "scratch.txt", "x");
  write_file(root_ / "kept.txt", "x");
  run();
  EXPECT_EQ(files().count("generated/out.txt"), 1u);  // no repository: .gitignore is not read
  EXPECT_EQ(files().count("scratch.txt"), 0u);

  util::ProcessOptions o;
  o.argv = {"git", "init", "-q", root_.string()};
  ASSERT_TRUE(util::run_process(o).success());
  RepoIngestSummary s = run();
  EXPECT_EQ(files().count("generated/out.txt"), 0u);
  EXPECT_EQ(files().count("scratch.txt"), 0u);
  EXPECT_EQ(files().count("kept.txt"), 1u);
  EXPECT_EQ(s.skipped_files, 0u);
}

TEST_F(IngestTest, MissingRootFailsBeforeWriting) {
  write_file(root_ / "a.txt", "x");
  run();
  ProjectHandle p = open();
  EXPECT_THROW(ingest::ingest_repo(p.conn, root_ / "missing", p.config), morvane::Error);
  EXPECT_EQ(files().size(), 1u);
}

nlohmann::json event_payload(Connection& conn, const std::string& kind) {
  Statement s = conn.prepare("SELECT payload_json FROM events WHERE kind = ?1");
  s.bind(1, kind);
  EXPECT_TRUE(s.step()) << kind;
  return nlohmann::json::parse(s.text(0));
}

TEST_F(IngestTest, WorkspaceRoadRecordsTheRunAndItsEvent) {
  write_file(root_ / "sub" / "a.md", "x");
  write_file(root_ / "Cargo.toml", "[package]\n");
  util::ProcessOptions o;
  o.argv = {"git", "init", "-q", root_.string()};
  ASSERT_TRUE(util::run_process(o).success());
  RepoIngestSummary s = ingest_repo(root_ / "sub");  // the discovered root is walked
  EXPECT_EQ(s.indexed_files, 2u);
  EXPECT_EQ(s.manifests, 1u);
  ProjectHandle p = open();
  nlohmann::json ingested = event_payload(p.conn, "repo.ingested");
  EXPECT_EQ(ingested, (nlohmann::json{{"indexed_files", 2}, {"manifests", 1}, {"repo_root", root_text()},
                                      {"skipped_files", 0}}));
  EXPECT_EQ(event_payload(p.conn, "run.started")["task"], "repo ingest");
  EXPECT_FALSE(fs::exists(p.paths.lock_path));
}

TEST_F(IngestTest, ServerRoadStoresRowsUnderTheBrainRoot) {
  const fs::path checkout = dir_.path() / "checkouts" / "acme";
  write_file(checkout / "lib.py", "print(1)\n");
  write_file(checkout / ".git" / "HEAD", "ref: refs/heads/main\n");
  RepoIngestSummary s = ingest_repo_at_root(root_, checkout);
  EXPECT_EQ(s.repo_root, fs::canonical(checkout));
  EXPECT_EQ(s.indexed_files, 1u);
  EXPECT_EQ(files().count("lib.py"), 1u);  // under the brain's root, where retrieval looks
  EXPECT_TRUE(files(fs::canonical(checkout).string()).empty());
  ProjectHandle p = open();
  EXPECT_EQ(event_payload(p.conn, "run.started")["repo_root"], fs::canonical(checkout).string());
  EXPECT_FALSE(fs::exists(p.paths.lock_path));
}

TEST_F(IngestTest, FailedIngestRecordsNoEvent) {
  EXPECT_THROW(ingest_repo_at_root(root_, dir_.path() / "no-such-checkout"), morvane::Error);
  ProjectHandle p = open();
  Statement s = p.conn.prepare("SELECT COUNT(*) FROM events");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), 0);
  EXPECT_FALSE(fs::exists(p.paths.lock_path));
}

}  // namespace
}  // namespace morvane::brain
