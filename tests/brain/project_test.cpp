/*
 * Drives project setup and opening on a real directory tree, then the admin runs that write to the
 * project's brain. Each test starts with an empty root from the fixture and calls init before it
 * opens anything, except the one that checks what happens without it. Files are edited or deleted
 * between calls to provoke the failures, and the tests then look at both the error and what was
 * left on disk. The admin run tests also follow the lock file, which exists while a run is in
 * progress and is gone afterwards.
 */
#include "brain/project.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "brain/migrate.h"
#include "brain/schema.h"
#include "core/util/error.h"
#include "core/util/process.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::brain::project_test {
namespace {

using morvane::testing::TempDir;
using Json = nlohmann::json;

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The stream closes on return, so the next reader sees the new bytes.
void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Returns the first column of the first row as an integer.
std::int64_t count(Connection& c, const std::string& sql) {
  Statement s = c.prepare(sql);
  EXPECT_TRUE(s.step());
  return s.int64(0);
}

// Opens the project at `root` by one of the four roads: 0 at the root, 1 at
// the root read-only, 2 discovered, 3 discovered read-only.
void open_by_road(const std::filesystem::path& root, int road) {
  // The returned handles are dropped at once; callers care only whether opening throws.
  switch (road) {
    case 0: load_project_at_root(root); break;
    case 1: load_project_readonly_at_root(root); break;
    case 2: load_project(root); break;
    case 3: load_project_readonly(root); break;
  }
}

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capitals, an underscore and a dot in the name show how the project id is derived:
    // My_Repo.Beta becomes my-repo-beta.
    root_ = dir_.path() / "My_Repo.Beta";
    std::filesystem::create_directories(root_);
  }
  // A key in the surrounding environment would make api_key_present true before the test has
  // written its .env file.
  morvane::testing::ScopedEnv api_key_{"ANTHROPIC_API_KEY", nullptr};
  TempDir dir_;
  std::filesystem::path root_;
};

TEST_F(ProjectTest, InitCreatesProjectAndKeepsAnEditedConfig) {
  InitSummary first = init_project_at_root(root_, false);
  EXPECT_TRUE(first.config_written);
  EXPECT_EQ(first.project_id, "my-repo-beta");
  EXPECT_EQ(first.root, root_);
  EXPECT_EQ(first.state_dir, root_ / ".morvane");
  EXPECT_EQ(first.brain_db_path, root_ / ".morvane" / "brain.db");
  EXPECT_EQ(first.model, "anthropic/claude-opus-4-7");
  EXPECT_EQ(first.api_key_env, "ANTHROPIC_API_KEY");
  EXPECT_FALSE(first.api_key_present);
  EXPECT_FALSE(std::filesystem::exists(root_ / ".morvane" / "runs"));
  {
    // The block closes this connection before init runs again on the same database.
    Connection c = Connection::open(first.brain_db_path, OpenMode::ReadOnly);
    validate(c);
  }

  auto config = root_ / ".morvane" / "project.toml";
  std::string edited = read_file(config);
  // 12 is the length of "my-repo-beta". If the id were not in the file, replace would throw, so a
  // changed template cannot pass unnoticed.
  edited.replace(edited.find("my-repo-beta"), 12, "edited-id");
  write_file(config, edited);
  write_file(root_ / ".env", "ANTHROPIC_API_KEY=\"k\"\n");
  // Without force, init reads the id from the edited file instead of deriving it from the
  // directory name, and leaves the file's bytes alone. The key now counts as present because .env
  // supplies it.
  InitSummary second = init_project_at_root(root_, false);
  EXPECT_FALSE(second.config_written);
  EXPECT_EQ(second.project_id, "edited-id");
  EXPECT_TRUE(second.api_key_present);
  EXPECT_EQ(read_file(config), edited);

  // Force overwrites the edit, so the id is derived from the directory name again.
  InitSummary forced = init_project_at_root(root_, true);
  EXPECT_TRUE(forced.config_written);
  EXPECT_EQ(forced.project_id, "my-repo-beta");
}

TEST_F(ProjectTest, OpeningWithoutStateDirFailsAndCreatesNothing) {
  const std::string expected_prefix = "failed to read " + (root_ / ".morvane" / "project.toml").string() +
                                      "; run `morvane init` first: ";
  for (int road = 0; road < 4; ++road) {
    SCOPED_TRACE(road);
    try {
      open_by_road(root_, road);
      // FAIL returns from the test body and does not throw, so the handler below cannot swallow
      // it.
      FAIL();
    } catch (const Error& e) {
      std::string msg = e.what();
      // Discovery canonicalises the start directory; the message names it.
      EXPECT_NE(msg.find("failed to read "), std::string::npos) << msg;
      EXPECT_NE(msg.find("; run `morvane init` first: No such file or directory"), std::string::npos) << msg;
      // The first two roads take the root as given, so the full path in the message can be checked
      // from its first character.
      if (road < 2) {
        EXPECT_EQ(msg.rfind(expected_prefix, 0), 0u) << msg;
      }
    }
  }
  // Checked after all four roads, so the read-write ones must not create the directory either.
  EXPECT_FALSE(std::filesystem::exists(root_ / ".morvane"));
}

TEST_F(ProjectTest, ConfigSchemaVersionMustBeOne) {
  init_project_at_root(root_, false);
  auto config = root_ / ".morvane" / "project.toml";
  std::string text = read_file(config);
  auto at = text.find("schema_version = 1");
  ASSERT_NE(at, std::string::npos) << text;
  // 18 is the length of "schema_version = 1", so just the number changes.
  text.replace(at, 18, "schema_version = 2");
  write_file(config, text);
  for (int road = 0; road < 4; ++road) {
    try {
      open_by_road(root_, road);
      FAIL() << road;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "project.toml schema version 2 does not match expected 1");
    }
  }
  // Init without force keeps an existing config even when its schema version is one that opening
  // refuses.
  InitSummary again = init_project_at_root(root_, false);
  EXPECT_FALSE(again.config_written);
  EXPECT_EQ(read_file(config), text);
}

TEST_F(ProjectTest, DeletedBrainIsRecreatedOnlyReadWrite) {
  init_project_at_root(root_, false);
  auto db = root_ / ".morvane" / "brain.db";
  // The write-ahead log and shared-memory files belong to the deleted database and must go with
  // it. Removing a file that does not exist is not an error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  EXPECT_THROW(load_project_readonly_at_root(root_), SqliteError);
  EXPECT_FALSE(std::filesystem::exists(db));
  {
    // The read-write open creates the brain anew at the current schema version. The block closes
    // it before the read-only open below.
    ProjectHandle h = load_project_at_root(root_);
    EXPECT_EQ(current_version(h.conn), 3);
    EXPECT_EQ(h.paths.root, root_);
    EXPECT_EQ(h.config.morvane.project_id, "my-repo-beta");
  }
  ProjectHandle ro = load_project_readonly_at_root(root_);
  EXPECT_THROW(ro.conn.exec("INSERT INTO runs VALUES ('r','p','t','s',NULL,NULL,NULL,0)"), SqliteError);
}

TEST_F(ProjectTest, ReadOnlyOpenOfAnOlderBrainNeedsMigration) {
  init_project_at_root(root_, false);
  {
    Connection c = Connection::open(root_ / ".morvane" / "brain.db", OpenMode::ReadWrite);
    // Lowers just the recorded version number; the tables keep their present shape.
    c.exec("UPDATE schema_info SET value = 2");
  }
  // A read-only open cannot migrate, so it reports the need with its own exception type. The
  // read-write open then does the work.
  EXPECT_THROW(load_project_readonly_at_root(root_), SchemaNeedsMigration);
  ProjectHandle h = load_project_at_root(root_);  // migrates
  EXPECT_EQ(current_version(h.conn), 3);
}

TEST_F(ProjectTest, ConfigHashIsBlake3OfTheFile) {
  auto file = dir_ / "cfg.toml";
  write_file(file, "");
  // The BLAKE3 digest of empty input, in hexadecimal.
  EXPECT_EQ(config_hash(file), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The byte 0xff is not valid UTF-8, so the hash must be taken over raw bytes and not over
  // decoded text.
  write_file(file, "[morvane]\nproject_id = \"x\"\n\xff binary tail\n");
  util::ProcessOptions o;
  // Needs the b3sum tool on the PATH. With --no-names it prints the digest and a newline, which is
  // why the comparison adds one.
  o.argv = {"b3sum", "--no-names", file.string()};
  o.timeout = std::chrono::seconds(10);
  util::ProcessResult r = util::run_process(o);
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(config_hash(file) + "\n", r.out);
  EXPECT_THROW(config_hash(dir_ / "missing.toml"), Error);
}

TEST_F(ProjectTest, AdminRunWritesCompactSortedFrame) {
  init_project_at_root(root_, false);
  ProjectHandle h = load_project_at_root(root_);
  // Taken before the run, to be compared with the hash that run.started records.
  const std::string hash = config_hash(h.paths.config_path);
  bool lock_held_during_build = false;
  // The callback receives the new run's id and returns the events to be placed between run.started
  // and run.finished. The lock file must already exist when it is called.
  core::RunId run = run_admin(h, "brain memory add", "memory add", [&](const core::RunId& id) {
    lock_held_during_build = std::filesystem::exists(h.paths.lock_path);
    return std::vector<core::Event>{core::Event::make(
        id, "memory.accepted", {{"memory_id", "m1"}, {"text", "prefer tabs"}, {"scope", "project"}})};
  });
  EXPECT_TRUE(lock_held_during_build);
  EXPECT_FALSE(std::filesystem::exists(h.paths.lock_path));

  Statement s = h.conn.prepare("SELECT kind, payload_json, run_id FROM events ORDER BY rowid");
  std::vector<std::string> kinds;
  std::vector<std::string> payloads;
  while (s.step()) {
    kinds.push_back(s.text(0));
    payloads.push_back(s.text(1));
    EXPECT_EQ(s.text(2), run.to_string());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"run.started", "memory.accepted", "run.finished"}));
  // Going through Json gives the path the same quoting and escaping as in the stored payload.
  Json root_text = root_.string();
  EXPECT_EQ(payloads[0], "{\"config_hash\":\"" + hash +
                             "\",\"mode\":\"admin\",\"model\":null,\"morvane_version\":\"1.5.1\","
                             "\"platform\":\"linux\",\"project_id\":\"my-repo-beta\",\"repo_root\":" +
                             root_text.dump() + ",\"task\":\"memory add\"}");
  EXPECT_EQ(payloads[2],
            "{\"final_report_path\":null,\"status\":\"success\",\"total_cost_usd\":0.0,\"total_tool_calls\":0}");
  Statement r = h.conn.prepare("SELECT project_id, task, terminal_kind, total_cost_usd FROM runs WHERE run_id = ?1");
  r.bind(1, run.to_string());
  ASSERT_TRUE(r.step());
  EXPECT_EQ(r.text(0), "my-repo-beta");
  EXPECT_EQ(r.text(1), "memory add");
  EXPECT_EQ(r.text(2), "run.finished");
  EXPECT_EQ(r.real(3), 0.0);
  EXPECT_EQ(count(h.conn, "SELECT count(*) FROM memories"), 1);

  // Changing one byte of the configuration changes the next run's hash.
  std::string cfg = read_file(h.paths.config_path);
  write_file(h.paths.config_path, cfg + "\n");
  // A run with no events of its own still writes its start and finish, and the hash is computed
  // afresh from the file, not remembered from opening.
  run_admin(h, "cmd", "task", [](const core::RunId&) { return std::vector<core::Event>{}; });
  Statement last = h.conn.prepare(
      "SELECT payload_json FROM events WHERE kind = 'run.started' ORDER BY rowid DESC LIMIT 1");
  ASSERT_TRUE(last.step());
  EXPECT_EQ(last.text(0).find(hash), std::string::npos);
  EXPECT_NE(last.text(0).find(config_hash(h.paths.config_path)), std::string::npos);
}

TEST_F(ProjectTest, FailingAdminRunLeavesNoTrace) {
  init_project_at_root(root_, false);
  ProjectHandle h = load_project_at_root(root_);
  // A stored injection that does not parse makes the run's end fail to project.
  core::RunId seen;
  struct Case {
    const char* label;
    bool poison_events;
    bool throw_in_transaction;
  };
  for (const Case& k : {Case{"bad stored payload", true, false}, Case{"failing check", false, true}}) {
    SCOPED_TRACE(k.label);
    // Declared inside the loop so that its destructor releases the lock before the next case takes
    // it.
    AdminRun run(h, "brain memory add", "memory add");
    seen = run.run_id();
    if (k.poison_events) {
      Statement s = h.conn.prepare("INSERT INTO events VALUES ('POISON', ?1, 't', 'context.injected', 1, '{')");
      // The payload is cut-off JSON filed under this run's id, so it is read when the run's end
      // looks up what was injected. It can be inserted only once the run id is known.
      s.bind(1, run.run_id().to_string());
      s.run();
    }
    std::vector<core::Event> events = {
        core::Event::make(run.run_id(), "memory.accepted", {{"memory_id", "m1"}, {"text", "x"}})};
    // The second argument runs inside the transaction, so an exception from it must undo the
    // events as well.
    EXPECT_THROW(run.apply(std::move(events),
                           [&](Connection&) {
                             if (k.throw_in_transaction) throw Error("proposal is no longer pending");
                           }),
                 Error);
    // The bad row was inserted outside the failed transaction and survives its rollback, so it is
    // removed before counting. In the other case this deletes nothing.
    h.conn.exec("DELETE FROM events WHERE event_id = 'POISON'");
    EXPECT_EQ(count(h.conn, "SELECT count(*) FROM events"), 0);
    EXPECT_EQ(count(h.conn, "SELECT count(*) FROM runs"), 0);
    EXPECT_EQ(count(h.conn, "SELECT count(*) FROM memories"), 0);
    EXPECT_TRUE(std::filesystem::exists(h.paths.lock_path));  // still held by the frame
  }
  EXPECT_FALSE(std::filesystem::exists(h.paths.lock_path));
}

TEST_F(ProjectTest, AdminRunWithoutConfigFailsBeforeWriting) {
  init_project_at_root(root_, false);
  ProjectHandle h = load_project_at_root(root_);
  std::filesystem::remove(h.paths.config_path);
  // A constructor that throws never gets its destructor run, so a lock file left by it would stay
  // behind.
  EXPECT_THROW(AdminRun(h, "cmd", "task"), Error);
  EXPECT_FALSE(std::filesystem::exists(h.paths.lock_path));
  EXPECT_EQ(count(h.conn, "SELECT count(*) FROM events"), 0);
}

TEST_F(ProjectTest, ConfigTextAndLoadConfig) {
  init_project_at_root(root_, false);
  auto paths = core::ProjectPaths::at_root(root_);
  EXPECT_EQ(config_text(root_), read_file(paths.config_path));
  EXPECT_EQ(load_config(paths).morvane.project_id, "my-repo-beta");
  // An unclosed table header is a parse error and gives ConfigError.
  write_file(paths.config_path, "[morvane\n");
  EXPECT_THROW(load_config(paths), core::ConfigError);
  // These bytes are not valid UTF-8, so loading fails with the message for an unreadable file
  // instead of a parse error.
  write_file(paths.config_path, "\xff\xfe");
  try {
    load_config(paths);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to read ", 0), 0u);
  }
}

}  // namespace
}  // namespace morvane::brain::project_test
