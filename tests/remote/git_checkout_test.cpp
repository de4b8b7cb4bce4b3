#include "remote/git.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "remote/ingest.h"
#include "remote/remote_test_support.h"
#include "support/wait_until.h"

namespace morvane::remote::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::starts_with;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    write_file(dir_ / "gitconfig", "");
    env_.set("HOME", (dir_ / "home").string());
    env_.set("GIT_CONFIG_GLOBAL", (dir_ / "gitconfig").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_AUTHOR_NAME", "Test");
    env_.set("GIT_AUTHOR_EMAIL", "test@example.com");
    env_.set("GIT_COMMITTER_NAME", "Test");
    env_.set("GIT_COMMITTER_EMAIL", "test@example.com");
    env_.unset("GIT_DIR");
    env_.unset("GIT_WORK_TREE");
  }

  // Puts a shell script named git first on PATH. It logs "<pid> start
  // <args>" and "<pid> end" to log(), plus the token variable it saw, and
  // then acts on FAKE_GIT_MODE: fail (credentials in stderr), hang, slow.
  // A hanging git waits for a child of its own, whose pid goes to
  // "<log>.child" and which logs "<pid> outlived" if it sleeps its 30 s out.
  void use_fake_git() {
    const fs::path bin = dir_ / "fakebin";
    write_file(bin / "git",
               "#!/bin/sh\n"
               "echo \"$$ start $*\" >> \"$FAKE_GIT_LOG\"\n"
               "echo \"$$ env token=${MORVANE_REMOTE_TOKEN-unset} prompt=${GIT_TERMINAL_PROMPT-unset}\" >> "
               "\"$FAKE_GIT_LOG\"\n"
               "case \"$FAKE_GIT_MODE\" in\n"
               "  fail) echo '  fatal: unable to access https://bob:hunter2@example.com/x.git/: denied  ' >&2; exit 128;;\n"
               "  hang) for last; do :; done\n"
               "        if [ \"$1\" = clone ]; then mkdir -p \"$last/.git\"; fi\n"
               "        (sleep 30; echo \"$$ outlived\" >> \"$FAKE_GIT_LOG\") &\n"
               "        echo $! > \"$FAKE_GIT_LOG.child\"; wait; exit 0;;\n"
               "  slow) sleep 0.3;;\n"
               "esac\n"
               "echo \"$$ end\" >> \"$FAKE_GIT_LOG\"\n",
               0755);
    env_.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env_.set("FAKE_GIT_LOG", log().string());
    env_.set("FAKE_GIT_MODE", "ok");
  }

  fs::path log() const { return dir_ / "git.log"; }

  std::vector<std::string> logged_commands() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find(" start ");
      if (start != std::string::npos) out.push_back(line.substr(start + 7));
    }
    return out;
  }

  // A bare repository with one commit on "main" and one on "dev".
  fs::path make_origin() {
    const fs::path origin = dir_ / "origin.git";
    const fs::path work = dir_ / "work";
    run_git({"init", "-q", "--bare", "-b", "main", origin.string()});
    run_git({"init", "-q", "-b", "main", work.string()});
    write_file(work / "README.md", "one\n");
    run_git({"-C", work.string(), "add", "README.md"});
    run_git({"-C", work.string(), "commit", "-q", "-m", "one"});
    run_git({"-C", work.string(), "push", "-q", origin.string(), "main"});
    run_git({"-C", work.string(), "checkout", "-q", "-b", "dev"});
    write_file(work / "DEV.md", "dev\n");
    run_git({"-C", work.string(), "add", "DEV.md"});
    run_git({"-C", work.string(), "commit", "-q", "-m", "dev"});
    run_git({"-C", work.string(), "push", "-q", origin.string(), "dev"});
    run_git({"-C", work.string(), "checkout", "-q", "main"});
    return origin;
  }

  void commit_to_main(const std::string& text) {
    const fs::path work = dir_ / "work";
    write_file(work / "README.md", text);
    run_git({"-C", work.string(), "commit", "-q", "-am", "update"});
    run_git({"-C", work.string(), "push", "-q", (dir_ / "origin.git").string(), "main"});
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST(RedactUrlCredentials, Table) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"https://user:pw@host/x.git", "https://[redacted]@host/x.git"},
           {"https://user@host/x.git", "https://[redacted]@host/x.git"},
           {"https://host/x.git", "https://host/x.git"},
           {"git@host:x/y.git", "git@host:x/y.git"},
           {"ssh://host/path/@v1", "ssh://[redacted]@v1"},  // the first '@' of the run counts
           {"see https://a:b@h/x  and\thttps://h2/y\n", "see https://[redacted]@h/x  and\thttps://h2/y\n"},
           {"'https://a:b@h/x' <http://c@d>", "'https://[redacted]@h/x' <http://[redacted]@d>"},
           {"\"https://a:b@h\"@tail", "\"https://[redacted]@h\"@tail"},
           {"x://u@h\u00a0y@z", "x://[redacted]@h\u00a0y@z"},  // NBSP ends the run
           {"://@", "://[redacted]@"},
           {"no url here", "no url here"},
           {"", ""},
       }) {
    EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
  }
}

TEST_F(GitTest, FirstCloneThenRefresh) {
  const fs::path origin = make_origin();
  const std::string url = "file://" + origin.string();
  const fs::path checkouts = dir_ / "co" / "nested";

  const fs::path d = ensure_checkout(checkouts, "myrepo", url, std::nullopt);
  EXPECT_EQ(d, checkouts / "myrepo");
  EXPECT_EQ(read_file(d / "README.md"), "one\n");
  EXPECT_FALSE(fs::exists(d / "DEV.md"));
  EXPECT_EQ(fs::status(checkouts).permissions() & fs::perms::all, fs::perms::owner_all);

  // Local edits, untracked files and new upstream commits.
  commit_to_main("two\n");
  write_file(d / "README.md", "local edit\n");
  write_file(d / "untracked" / "file.txt", "x");
  EXPECT_EQ(ensure_checkout(checkouts, "myrepo", url, std::nullopt), d);
  EXPECT_EQ(read_file(d / "README.md"), "two\n");
  EXPECT_FALSE(fs::exists(d / "untracked"));
}

TEST_F(GitTest, BranchIsClonedAndFetched) {
  const fs::path origin = make_origin();
  const std::string url = "file://" + origin.string();
  const fs::path d = ensure_checkout(dir_ / "co", "r", url, std::string("dev"));
  EXPECT_EQ(read_file(d / "DEV.md"), "dev\n");
  commit_to_main("main moved\n");
  ensure_checkout(dir_ / "co", "r", url, std::string("dev"));
  EXPECT_EQ(read_file(d / "README.md"), "one\n");  // still the dev branch
  EXPECT_TRUE(fs::exists(d / "DEV.md"));
}

TEST_F(GitTest, CloneIntoNonEmptyDirectoryWithoutGitFails) {
  const fs::path origin = make_origin();
  write_file(dir_ / "co" / "r" / "stray.txt", "x");
  const std::string m = error_of([&] { ensure_checkout(dir_ / "co", "r", "file://" + origin.string(), std::nullopt); });
  EXPECT_TRUE(starts_with(m, "git clone --depth 1 --end-of-options file://" + origin.string() + " " +
                                 (dir_ / "co" / "r").string() + " failed: fatal: destination path"))
      << m;
}

TEST_F(GitTest, CommandsAndArgumentsSeenByGit) {
  use_fake_git();
  env_.set("MORVANE_REMOTE_TOKEN", "server-secret");
  const fs::path co = dir_ / "co";
  ensure_checkout(co, "r", "https://example.com/r.git", std::nullopt);
  fs::create_directories(co / "r" / ".git");  // the fake clone made nothing
  ensure_checkout(co, "r", "https://example.com/r.git", std::string("feature/x"));
  const std::string d = (co / "r").string();
  EXPECT_EQ(logged_commands(), (std::vector<std::string>{
                                   "clone --depth 1 --end-of-options https://example.com/r.git " + d,
                                   "check-ref-format --branch feature/x",
                                   "-C " + d + " fetch --depth 1 --end-of-options origin feature/x",
                                   "-C " + d + " reset --hard FETCH_HEAD",
                                   "-C " + d + " clean -fdq",
                               }));
  const std::string logged = read_file(log());
  EXPECT_EQ(logged.find("server-secret"), std::string::npos);
  EXPECT_NE(logged.find("token=unset prompt=0"), std::string::npos);
}

TEST_F(GitTest, CredentialsAreRedactedInFailures) {
  use_fake_git();
  env_.set("FAKE_GIT_MODE", "fail");
  const fs::path co = dir_ / "co";
  const std::string m =
      error_of([&] { ensure_checkout(co, "r", "https://bob:hunter2@example.com/x.git", std::string("main")); });
  // check-ref-format is the first command to fail here.
  EXPECT_EQ(m, "invalid branch name \"main\": git check-ref-format --branch main failed: fatal: unable to access "
               "https://[redacted]@example.com/x.git/: denied");
  const std::string m2 = error_of([&] { ensure_checkout(co, "r", "https://bob:hunter2@example.com/x.git", std::nullopt); });
  EXPECT_EQ(m2, "git clone --depth 1 --end-of-options https://[redacted]@example.com/x.git " + (co / "r").string() +
                    " failed: fatal: unable to access https://[redacted]@example.com/x.git/: denied");
  EXPECT_EQ(m2.find("hunter2"), std::string::npos);
  EXPECT_EQ(m2.find("bob"), std::string::npos);
}

TEST_F(GitTest, OptionLikeValuesAreRefusedBeforeGitRuns) {
  use_fake_git();
  struct Case {
    std::string url;
    std::optional<std::string> branch;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"--upload-pack=touch /tmp/pwned", std::nullopt, "repo url may not begin with '-'"},
           {"-u", std::nullopt, "repo url may not begin with '-'"},
           {"https://example.com/r.git", std::string("--upload-pack=x"), "branch may not begin with '-'"},
           {"https://example.com/r.git", std::string("-b"), "branch may not begin with '-'"},
       }) {
    EXPECT_EQ(error_of([&] { ensure_checkout(dir_ / "co", "r", c.url, c.branch); }), c.message);
  }
  EXPECT_EQ(error_of([&] { ensure_checkout(dir_ / "co\xff", "r", "https://example.com/r.git", std::nullopt); }),
            "checkout path is not valid UTF-8");
  EXPECT_TRUE(logged_commands().empty());
  EXPECT_FALSE(fs::exists(dir_ / "co"));
}

TEST_F(GitTest, InvalidBranchNameIsRefusedByGit) {
  const std::string m =
      error_of([&] { ensure_checkout(dir_ / "co", "r", "https://example.com/r.git", std::string("a b")); });
  EXPECT_TRUE(starts_with(m, "invalid branch name \"a b\": git check-ref-format --branch a b failed: ")) << m;
  EXPECT_FALSE(fs::exists(dir_ / "co"));
}

TEST_F(GitTest, MissingGit) {
  fs::create_directories(dir_ / "emptybin");
  env_.set("PATH", (dir_ / "emptybin").string());
  const std::string m = error_of([&] { ensure_checkout(dir_ / "co", "r", "https://example.com/r.git", std::nullopt); });
  EXPECT_TRUE(starts_with(m, "spawn git: ")) << m;
}

TEST_F(GitTest, HungGitIsKilledAtTheTimeLimit) {
  use_fake_git();
  env_.set("FAKE_GIT_MODE", "hang");
  // The limit leaves git ample time to start its child before it passes.
  const std::string m =
      error_of([&] { ensure_checkout(dir_ / "co", "r", "https://u:p@example.com/r.git", std::nullopt, 1500ms); });
  EXPECT_EQ(m, "git clone --depth 1 --end-of-options https://[redacted]@example.com/r.git " +
                   (dir_ / "co" / "r").string() + " timed out after 1.5s");
  EXPECT_FALSE(fs::exists(dir_ / "co" / "r"));  // the killed clone's leftovers are gone
  // The whole process group went, including git's own child, which was
  // killed rather than waited for.
  const std::string child = read_file(log().string() + ".child");
  ASSERT_FALSE(child.empty()) << "killed before git started its child";
  const pid_t pid = std::stoi(child);
  const bool gone = wait_until([&] {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  });
  EXPECT_TRUE(gone);
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_EQ(read_file(log()).find("outlived"), std::string::npos) << "the checkout waited for git's child";
}

TEST_F(GitTest, IngestLockSerialisesCheckouts) {
  use_fake_git();
  env_.set("FAKE_GIT_MODE", "slow");
  ingest::IngestState state(dir_ / "co", {{"a", {"https://example.com/a.git", std::nullopt}},
                                          {"b", {"https://example.com/b.git", std::nullopt}}});
  // Each checkout runs in its turn, on whichever thread holds it.
  auto ingest = [&](const std::string& id) {
    state.lock.enqueue([&state, id](std::shared_ptr<ingest::IngestTurn>) {
      const ingest::RepoSpec& repo = state.repos.at(id);
      ensure_checkout(state.checkout_dir, id, repo.url, repo.branch);
    });
  };
  std::thread first(ingest, "a");
  std::thread second(ingest, "b");
  first.join();
  second.join();
  // Every "start" is followed by its own "end" before the next "start".
  std::istringstream in(read_file(log()));
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" start ") != std::string::npos) events.push_back("start " + line.substr(0, line.find(' ')));
    else if (line.size() > 4 && line.substr(line.size() - 4) == " end") events.push_back("end " + line.substr(0, line.find(' ')));
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].substr(6), events[1].substr(4));
  EXPECT_EQ(events[2].substr(6), events[3].substr(4));
  EXPECT_TRUE(starts_with(events[0], "start ") && starts_with(events[1], "end ") &&
              starts_with(events[2], "start ") && starts_with(events[3], "end "));
}

}  // namespace
}  // namespace morvane::remote::git
