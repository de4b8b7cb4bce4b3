// The brain caches (the full-text indexes of memory search and context
// retrieval, and the coverage gate's word counts) against SQLite itself,
// under a seeded random sequence of what happens to a brain file in use:
// the server's writes through its tools and its own connections, another
// program's writes of every kind, checkpoints of every mode, VACUUM, read
// and write transactions held by another program or by the server, online
// restores, backups copied over the file in place or renamed over it (also
// while the server checkpoints), other programs opening and closing the
// brain, and server restarts. After every
// step (a step marked "at once" is followed by the next before any request)
// the answers are compared with those of a fresh connection: rows, their
// order and their bm25 bits, candidates, and the active and per-word
// document counts.
//
// The caches decline the first uses after a change and build in the
// background, so each comparison repeats until both caches have answered
// from what they hold: a comparison never passes on SQL answers alone.
//
// A few seeds run with the suite. MORVANE_CACHE_DIFF_SEEDS ("7" or
// "100-163") and MORVANE_CACHE_DIFF_STEPS choose others (scripts/
// run-cache-differential runs many); MORVANE_CACHE_DIFF_ONLY ("3,7,12")
// keeps only those steps of a seed's sequence, each step drawing its own
// choices, so a shortened sequence replays the same kinds of steps. A
// failing run prints its seed, its steps, and a shorter failing subset of
// them, found by running the sequence again without chunks of it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brain/commit_journal.h"
#include "brain/listing.h"
#include "brain/project.h"
#include "brain/wal_index.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "embed/engine_factory.h"
#include "mcp/call_tool.h"
#include "retrieval/candidates.h"
#include "retrieval/corpus_index.h"
#include "retrieval/coverage.h"
#include "retrieval/fts_query.h"
#include "retrieval/fulltext_cache.h"
#include "retrieval/query_tokens.h"
#include "retrieval/retrieval_test_support.h"
#include "support/temp_dir.h"

extern char** environ;

namespace morvane::mcp {
namespace cache_differential {

namespace fs = std::filesystem;
using nlohmann::json;
using retrieval::FullTextTable;
using retrieval::RankedRow;

constexpr const char* REPO = "/repo";
constexpr unsigned DEFAULT_SEEDS[] = {1, 2, 3};
constexpr int DEFAULT_STEPS = 30;
// How long a comparison waits for the caches to answer from what they hold
// (normally a few milliseconds: a build of a small brain) before it calls
// the state one they never serve.
constexpr std::chrono::seconds CACHE_GUARD{20};

// ---------------------------------------------------------------------------
// Other programs: the sqlite3 shell, run once or kept open.

struct ProgramResult {
  int status = -1;
  std::string output;  // standard output and errors together
};

// Runs `argv` (looked up on PATH) with no input to its end.
ProgramResult run_program(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ProgramResult result;
  if (rc != 0) {
    ::close(out[0]);
    result.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A program's output on one line, cut short.
std::string one_line(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::replace(out.begin(), out.end(), '\n', '/');
  if (out.size() > 120) out = out.substr(0, 120) + "...";
  return out;
}

std::string sqlite_shell(const fs::path& db, const std::string& sql) {
  const ProgramResult r = run_program({"sqlite3", "-batch", "-init", "/dev/null", db.string(), sql});
  std::string out = one_line(r.output);
  if (r.status != 0) out += " (exit " + std::to_string(r.status) + ")";
  return out;
}

// A sqlite3 shell kept open on the brain: another program whose connection
// can hold a transaction across the server's requests.
class Shell {
 public:
  explicit Shell(const fs::path& db) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const std::string path = db.string();
    const char* argv[] = {"sqlite3", "-batch", "-init", "/dev/null", path.c_str(), nullptr};
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("cannot start sqlite3: ") + std::strerror(rc));
    }
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() {
    ::close(to_);  // the shell ends at the end of its input, closing the brain as a program does
    std::string rest;
    read_until("", rest);
    ::close(from_);
    int status = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Runs `sql` and returns what the shell printed for it.
  std::string run(const std::string& sql) {
    const std::string marker = "@@done-" + std::to_string(++count_) + "@@";
    const std::string input = sql + "\n.print " + marker + "\n";
    for (std::size_t off = 0; off < input.size();) {
      const ssize_t n = ::write(to_, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "(the shell is gone)";
      off += static_cast<std::size_t>(n);
    }
    std::string out;
    if (!read_until(marker + "\n", out)) return out + "(the shell ended)";
    out.resize(out.size() - marker.size() - 1);
    return one_line(out);
  }

 private:
  // Reads until the output ends with `end` (true) or the shell closes its
  // output (false); a shell silent for the guard is taken as hung.
  bool read_until(const std::string& end, std::string& out) {
    char buf[4096];
    for (;;) {
      if (!end.empty() && out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0) {
        return true;
      }
      pollfd p{from_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(CACHE_GUARD).count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) throw std::runtime_error("the sqlite3 shell did not answer");
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int count_ = 0;
};

// ---------------------------------------------------------------------------
// Words and texts.

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {"the",   "tests",  "run",      "before", "release",  "build",     "cache",
                                  "sqlite", "migration", "worker", "token", "parser",  "edit",      "file",
                                  "zebra", "unicorn", "stripes",  "walrus", "narwhal",  "okapi",     "old_string",
                                  "edit_file", "caf\xc3\xa9", "na\xc3\xafve", "Stra\xc3\x9f" "e", "\xe6\x97\xa5\xe6\x9c\xac",
                                  "x1",    "v2",     "42",       "don't",  "C++",      "__init__",  "Release",
                                  "THE",   "r\xc3\xa9sum\xc3\xa9"};
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "zi", "pe", "su"};
    std::mt19937 gen(5);
    while (w.size() < 160) {
      std::string s;
      for (int k = 2 + static_cast<int>(gen() % 2); k > 0; --k) s += syllables[gen() % 10];
      w.push_back(s);
    }
    return w;
  }();
  return words;
}

// Frequent words first: low ranks are drawn far more often.
std::string draw_word(std::mt19937& r) {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(r);
  const auto rank = static_cast<std::size_t>(std::pow(static_cast<double>(vocabulary().size()), u)) - 1;
  return vocabulary()[rank % vocabulary().size()];
}

std::string draw_text(std::mt19937& r, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) s += (i ? " " : "") + draw_word(r);
  return s;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// A generator of its own for part `part` of what seed `seed` draws.
std::mt19937 generator(unsigned seed, unsigned part, unsigned salt) {
  std::seed_seq seq{seed, part, salt};
  return std::mt19937(seq);
}

template <class T>
const T& one_of(std::mt19937& r, const std::vector<T>& v) {
  return v[r() % v.size()];
}

// ---------------------------------------------------------------------------
// The steps.

enum class Kind {
  ServerAdds,
  ServerRecords,
  ServerAccepts,
  ServerInvalidates,
  ServerPrunes,
  ServerAnswersContext,
  ServerWrites,
  ServerPassesItsAutomaticCheckpoint,
  ServerCheckpoints,
  ServerHoldsAWrite,
  ServerRestarts,
  OtherWrites,
  OtherWritesInThisProcess,
  OtherCheckpoints,
  OtherVacuums,
  OtherOpensAndCloses,
  OtherBeginsARead,
  OtherEndsItsRead,
  OtherHoldsAWrite,
  BackupTaken,
  BackupRestored,
  BackupCopiedInPlace,
  CopyRenamedOver,
};

struct KindInfo {
  Kind kind;
  int weight;
  bool replaces_file;  // the file's content is replaced outside SQLite's writes
};

const std::vector<KindInfo>& kinds() {
  static const std::vector<KindInfo> k = {
      {Kind::ServerAdds, 8, false},
      {Kind::ServerRecords, 2, false},
      {Kind::ServerAccepts, 1, false},
      {Kind::ServerInvalidates, 3, false},
      {Kind::ServerPrunes, 1, false},
      {Kind::ServerAnswersContext, 2, false},
      {Kind::ServerWrites, 6, false},
      {Kind::ServerPassesItsAutomaticCheckpoint, 2, false},
      {Kind::ServerCheckpoints, 2, false},
      {Kind::ServerHoldsAWrite, 1, false},
      {Kind::ServerRestarts, 1, false},
      {Kind::OtherWrites, 7, false},
      {Kind::OtherWritesInThisProcess, 2, false},
      {Kind::OtherCheckpoints, 5, false},
      {Kind::OtherVacuums, 1, false},
      {Kind::OtherOpensAndCloses, 4, false},
      {Kind::OtherBeginsARead, 1, false},
      {Kind::OtherEndsItsRead, 1, false},
      {Kind::OtherHoldsAWrite, 1, false},
      {Kind::BackupTaken, 2, false},
      {Kind::BackupRestored, 2, true},
      {Kind::BackupCopiedInPlace, 4, true},
      {Kind::CopyRenamedOver, 3, true},
  };
  return k;
}

// What often follows a replaced file before the next request: the cases
// where the caches must tell a replaced content from maintenance.
const std::vector<Kind>& follow_ups() {
  static const std::vector<Kind> k = {Kind::OtherCheckpoints, Kind::OtherCheckpoints, Kind::ServerPassesItsAutomaticCheckpoint,
                                      Kind::ServerCheckpoints, Kind::OtherOpensAndCloses, Kind::OtherWrites,
                                      Kind::ServerWrites};
  return k;
}

struct PlannedStep {
  Kind kind;
  bool at_once;  // the next step follows before any request
};

// The kinds of a seed's steps, drawn from the seed alone.
std::vector<PlannedStep> plan(unsigned seed, int steps) {
  std::mt19937 r(seed);
  int total = 0;
  for (const KindInfo& k : kinds()) total += k.weight;
  std::vector<PlannedStep> out;
  bool after_replacement = false;
  for (int i = 0; i < steps; ++i) {
    PlannedStep step{};
    if (after_replacement && r() % 2 == 0) {
      step.kind = one_of(r, follow_ups());
    } else {
      int pick = static_cast<int>(r() % static_cast<unsigned>(total));
      for (const KindInfo& k : kinds()) {
        if ((pick -= k.weight) < 0) {
          step.kind = k.kind;
          break;
        }
      }
    }
    after_replacement = false;
    for (const KindInfo& k : kinds()) {
      if (k.kind == step.kind) after_replacement = k.replaces_file;
    }
    step.at_once = r() % (after_replacement ? 2 : 4) == 0;
    out.push_back(step);
  }
  return out;
}

// ---------------------------------------------------------------------------
// A run: a brain, the other programs around it, and the comparisons.

struct Failure {
  int step = -1;  // index in the seed's sequence; -1 before the first
  std::string what;
};

struct RunResult {
  std::optional<Failure> failure;
  std::vector<std::string> log;  // one line per step run
  int comparisons = 0;
  int answered = 0;  // comparisons in which both caches answered from what they hold
};

class Run {
 public:
  explicit Run(unsigned seed) : seed_(seed) {
    retrieval::clear_fulltext_indexes();
    retrieval::clear_corpus_indexes();
    brain::init_project_at_root(root(), false);
    db_ = brain::load_project(root()).paths.brain_db_path;
    fs::create_directories(dir_ / "backups");
    fill();
  }
  ~Run() {
    shell_.reset();
    retrieval::wait_for_fulltext_builds();
    retrieval::wait_for_corpus_index_builds();
    retrieval::clear_fulltext_indexes();
    retrieval::clear_corpus_indexes();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const fs::path& root() const { return dir_.path(); }

  // Runs step `index` of the sequence; the description of what it did.
  std::string step(int index, const PlannedStep& planned, RunResult& result) {
    std::mt19937 r = generator(seed_, static_cast<unsigned>(index), 0x5eedu);
    // Half the server's checkpoints race a copy landing over the file
    // (drawn apart, so the other kinds' draws stay as they were).
    const unsigned step_index = static_cast<unsigned>(index);
    if (planned.kind == Kind::ServerCheckpoints && generator(seed_, step_index, 0x7aceu)() % 2 == 0) {
      return checkpoint_as_a_copy_lands(r, index);
    }
    return run_step(planned.kind, r, index, result);
  }

  // Compares every answer of the caches with a fresh connection's, until
  // both caches have answered from what they hold; the first difference.
  // With `must_answer` false (a write held open by someone) a few rounds
  // are compared, answered or not.
  std::optional<std::string> compare(std::mt19937& r, bool must_answer, bool write_held, RunResult& result);

 private:
  void fill();
  std::string run_step(Kind kind, std::mt19937& r, int index, RunResult& result);
  std::string checkpoint_as_a_copy_lands(std::mt19937& r, int index);
  std::string mutation(std::mt19937& r, std::string& what);
  std::string tool(const char* name, json args);
  std::string empty_the_log();
  fs::path backup(std::mt19937& r, int index, std::string& what);
  std::optional<fs::path> copy_source(std::mt19937& r, int index, std::string& what);
  void restart_shell() { shell_.reset(), read_held_ = false; }
  Shell& shell() {
    if (!shell_) shell_.emplace(db_);
    return *shell_;
  }
  std::string end_held_read() {
    if (!read_held_) return "";
    read_held_ = false;
    return "the held read ends (" + shell().run("COMMIT;") + "); ";
  }
  static std::int64_t size_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  unsigned seed_;
  testing::TempDir dir_;
  fs::path db_;
  std::optional<Shell> shell_;
  bool read_held_ = false;
  std::vector<fs::path> backups_;
  int next_id_ = 0;
};

// The rowid and id of a memory (`where` on memories), drawn from those there.
struct Picked {
  std::int64_t rowid = 0;
  std::string id;
};

std::optional<Picked> pick(brain::Connection& conn, std::mt19937& r, const std::string& where) {
  auto s = conn.prepare("SELECT rowid, memory_id FROM memories WHERE " + where + " ORDER BY rowid");
  std::vector<Picked> all;
  while (s.step()) all.push_back({s.int64(0), s.text(1)});
  if (all.empty()) return std::nullopt;
  return all[r() % all.size()];
}

void Run::fill() {
  std::mt19937 r(seed_);
  brain::Connection conn = brain::Connection::open(db_, brain::OpenMode::ReadWrite);
  const std::vector<std::string> scopes = {"project", "Project", "repo", "run", "odd"};
  const std::vector<std::string> kinds = {"fact", "convention", "command", "Fact", "preference"};
  brain::Transaction tx(conn);
  for (int i = 0; i < 120; ++i) {
    retrieval::testing::MemoryRow m;
    m.id = "m" + std::to_string(i);
    m.text = draw_text(r, 1 + static_cast<int>(r() % 24));
    m.scope = one_of(r, scopes);
    m.kind = one_of(r, kinds);
    m.invalidated = r() % 11 == 0;
    m.superseded = r() % 13 == 0;
    m.with_fts = r() % 17 != 0;
    m.use_count = static_cast<std::int64_t>(r() % 4);
    m.usefulness_score = static_cast<double>(r() % 5) - 2.0;
    retrieval::testing::FixtureBrain::add_memory_to(conn, m);
    if (r() % 19 == 0) {
      conn.exec("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES ('ghost" + std::to_string(i) + "', " +
                quoted(draw_text(r, 5)) + ", 'fact', 'repo')");
    }
  }
  for (int i = 0; i < 30; ++i) {
    conn.exec("INSERT INTO repo_files_fts (repo_root, path, snippet, language_guess) VALUES (" +
              quoted(r() % 4 ? REPO : "/other") + ", 'src/f" + std::to_string(i) + ".rs', " +
              quoted(draw_text(r, 20)) + ", 'rust')");
  }
  tx.commit();
  conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// One write of any kind the brain's tables meet, as SQL anyone may run.
std::string Run::mutation(std::mt19937& r, std::string& what) {
  brain::Connection look = brain::Connection::open(db_, brain::OpenMode::ReadOnly);
  const std::string id = "w" + std::to_string(seed_) + "_" + std::to_string(next_id_++);
  const std::vector<std::string> scopes = {"project", "repo", "Project", "run"};
  const std::vector<std::string> kinds = {"fact", "command", "Fact", "convention"};
  const std::string text = draw_text(r, 1 + static_cast<int>(r() % 16));
  auto insert_memory = [&](const std::string& memory_id, bool fts) {
    const std::string scope = one_of(r, scopes), kind = one_of(r, kinds);
    std::string sql =
        "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json, "
        "created_at) VALUES (" + quoted(memory_id) + ", " + quoted(scope) + ", " + quoted(kind) + ", " + quoted(text) +
        ", " + quoted(text) + ", 0.8, '{}', '2100-01-01T00:00:00Z');";
    if (fts) {
      sql += " INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (" + quoted(memory_id) + ", " +
             quoted(text) + ", " + quoted(kind) + ", " + quoted(scope) + ");";
    }
    return sql;
  };
  const auto any = pick(look, r, "1");
  const auto active = pick(look, r, "invalidated_at IS NULL AND superseded_by IS NULL");
  const auto inactive = pick(look, r, "invalidated_at IS NOT NULL OR superseded_by IS NOT NULL");
  auto on = [&](const std::optional<Picked>& p) { return p ? std::to_string(p->rowid) : std::string("0"); };
  switch (r() % 16) {
    case 0:
      what = "a memory inserted (" + id + ")";
      return insert_memory(id, true);
    case 1:
      what = "a memory without a full-text row inserted (" + id + ")";
      return insert_memory(id, false);
    case 2:
      what = "a memory replaced under its id (rowid " + on(any) + ")";
      return "INSERT OR REPLACE INTO memories SELECT * FROM memories WHERE rowid = " + on(any) + ";";
    case 3:
      what = "a memory invalidated (rowid " + on(active) + ")";
      return "UPDATE memories SET invalidated_at = '2025-01-01T00:00:00Z' WHERE rowid = " + on(active) + ";";
    case 4:
      what = "a memory superseded (rowid " + on(active) + ")";
      return "UPDATE memories SET superseded_by = " + quoted(any ? any->id : "x") + " WHERE rowid = " + on(active) + ";";
    case 5:
      what = "a memory made active again (rowid " + on(inactive) + ")";
      return "UPDATE memories SET invalidated_at = NULL, superseded_by = NULL WHERE rowid = " + on(inactive) + ";";
    case 6:
      what = "a memory row deleted, its full-text row kept (rowid " + on(any) + ")";
      return "DELETE FROM memories WHERE rowid = " + on(any) + ";";
    case 7:
      what = "a memory and its full-text row deleted (rowid " + on(any) + ")";
      return "DELETE FROM memories_fts WHERE memory_id = (SELECT memory_id FROM memories WHERE rowid = " + on(any) +
             "); DELETE FROM memories WHERE rowid = " + on(any) + ";";
    case 8:
      what = "a text changed with its full-text row (rowid " + on(any) + ")";
      return "UPDATE memories SET text = " + quoted(text) + ", normalized_text = " + quoted(text) +
             " WHERE rowid = " + on(any) + "; DELETE FROM memories_fts WHERE memory_id = (SELECT memory_id FROM "
             "memories WHERE rowid = " + on(any) + "); INSERT INTO memories_fts (memory_id, text, kind, scope) "
             "SELECT memory_id, text, kind, scope FROM memories WHERE rowid = " + on(any) + ";";
    case 9:
      what = "a text changed, its full-text row kept (rowid " + on(any) + ")";
      return "UPDATE memories SET text = " + quoted(text) + " WHERE rowid = " + on(any) + ";";
    case 10:
      what = "a use counted (rowid " + on(any) + ")";
      return "UPDATE memories SET use_count = use_count + 1, usefulness_score = usefulness_score - 0.5 WHERE rowid = " +
             on(any) + ";";
    case 11:
      what = "a rowid moved (rowid " + on(any) + ")";
      return "UPDATE memories SET rowid = (SELECT max(rowid) + 7 FROM memories) WHERE rowid = " + on(any) + ";";
    case 12:
      what = "a full-text row without a memory inserted (" + id + ")";
      return "INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (" + quoted(id) + ", " + quoted(text) +
             ", 'fact', 'repo');";
    case 13: {
      const std::string kind = one_of(r, kinds);
      what = "a kind changed to " + kind + " (rowid " + on(any) + ")";
      return "UPDATE memories SET kind = " + quoted(kind) + " WHERE rowid = " + on(any) + ";";
    }
    case 14:
      if (r() % 2) {
        what = "an indexed file added";
        return "INSERT INTO repo_files_fts (repo_root, path, snippet, language_guess) VALUES (" + quoted(REPO) +
               ", 'src/" + id + ".rs', " + quoted(text) + ", 'rust');";
      }
      what = "an indexed file removed";
      return "DELETE FROM repo_files_fts WHERE rowid = (SELECT rowid FROM repo_files_fts ORDER BY rowid LIMIT 1 "
             "OFFSET " + std::to_string(r() % 20) + ");";
    default: {
      std::string inner, sql = "BEGIN; ";
      what = "in one transaction:";
      for (int k = 0; k < 3; ++k) {
        std::mt19937 sub(r());
        std::string part = mutation(sub, inner);
        if (part.rfind("BEGIN", 0) == 0) continue;
        sql += part + " ";
        what += " " + inner + ";";
      }
      return sql + "COMMIT;";
    }
  }
}

std::string Run::tool(const char* name, json args) {
  try {
    const json out = call_tool(name, std::move(args), root(), SkillConfig{});
    if (out.contains("ok") && out.at("ok") == false) return std::string(name) + " refused: " + out.dump();
    return name;
  } catch (const morvane::Error& e) {
    return std::string(name) + " failed: " + e.what();
  }
}

// Checkpoints the log into the file and empties it, as a program about to
// copy the file first does. Ends a held read, which would keep the log.
std::string Run::empty_the_log() {
  std::string what = end_held_read();
  what += "the log emptied by another program (" + sqlite_shell(db_, "PRAGMA wal_checkpoint(TRUNCATE);") + "); ";
  return what;
}

// A backup file: one taken before, or one taken now by another program and
// then written to (so its content differs from the brain's).
fs::path Run::backup(std::mt19937& r, int index, std::string& what) {
  if (!backups_.empty() && r() % 2 == 0) {
    const fs::path& b = one_of(r, backups_);
    what += "backup " + b.filename().string() + " of " + std::to_string(size_of(b)) + " bytes";
    return b;
  }
  const fs::path b = dir_ / "backups" / ("b" + std::to_string(index) + "-" + std::to_string(backups_.size()) + ".db");
  std::string sql;
  switch (r() % 3) {
    case 0:  // rows changed in place: the copy has the brain's size
      sql = "UPDATE memories SET invalidated_at = '2025-02-02' WHERE invalidated_at IS NULL AND rowid % " +
            std::to_string(2 + r() % 3) + " = 0; UPDATE memories SET use_count = use_count + 3;";
      what += "a fresh backup with memories invalidated";
      break;
    case 1:
      sql = "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
            "provenance_snapshot_json, created_at) VALUES ('only-backup-" + std::to_string(index) +
            "', 'project', 'fact', 'zebra unicorn stripes', 'zebra unicorn stripes', 0.8, '{}', '2100-01-01'); "
            "INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES ('only-backup-" + std::to_string(index) +
            "', 'zebra unicorn stripes', 'fact', 'project');";
      what += "a fresh backup with a memory added";
      break;
    default:
      sql = "DELETE FROM memories WHERE rowid % 3 = " + std::to_string(r() % 3) + ";";
      what += "a fresh backup with memories deleted";
      break;
  }
  const std::string taken = sqlite_shell(db_, ".backup " + quoted(b.string()));
  // Written to and closed by a program of its own: the backup is one file.
  const std::string written = sqlite_shell(b, sql + " PRAGMA wal_checkpoint(TRUNCATE);");
  what += " (" + taken + (taken.empty() ? "" : " ") + written + ") of " + std::to_string(size_of(b)) + " bytes";
  backups_.push_back(b);
  return b;
}

// A copy of a backup to put over the brain, as many pages long as the brain.
// While any process keeps the wal-index (the -shm file outlives a copy or a
// rename), SQLite's own connections take the number of pages from it, not
// from the file: a longer copy reads as damaged, and a shorter one is
// damaged by the next commit and checkpoint (the sqlite3 shell alone shows
// both). So a longer copy is vacuumed (and loses memories until it is not
// longer), then grown by rows of a scratch table, dropped again, until the
// sizes match; nullopt when they cannot. The backup is left as it was.
std::optional<fs::path> Run::copy_source(std::mt19937& r, int index, std::string& what) {
  const fs::path b = backup(r, index, what);
  const fs::path copy = dir_ / "backups" / ("copy" + std::to_string(index) + ".db");
  std::error_code ec;
  fs::copy_file(b, copy, fs::copy_options::overwrite_existing, ec);
  const std::int64_t want = size_of(db_);
  if (ec || want <= 0) {
    what += ": not copied (" + ec.message() + ")";
    return std::nullopt;
  }
  for (int i = 0; i < 4 && size_of(copy) > want; ++i) {
    if (i > 0) {  // its content takes more pages than the brain's: a fifth of its memories go
      sqlite_shell(copy, "DELETE FROM memories_fts WHERE memory_id IN (SELECT memory_id FROM memories WHERE rowid % 5 = " +
                             std::to_string(i) + "); DELETE FROM memories WHERE rowid % 5 = " + std::to_string(i) + ";");
    }
    sqlite_shell(copy, "VACUUM;");
  }
  for (int i = 0; i < 40 && size_of(copy) < want; ++i) {
    const std::int64_t pages = (want - size_of(copy)) / 4096;
    const std::int64_t bytes = pages > 3 ? (pages - 2) * 4000 : 1000;
    sqlite_shell(copy, "CREATE TABLE IF NOT EXISTS scratch(x); INSERT INTO scratch VALUES (zeroblob(" +
                           std::to_string(bytes) + "));");
  }
  sqlite_shell(copy, "DROP TABLE IF EXISTS scratch;");
  if (size_of(copy) != want) {
    what += ": cannot be made " + std::to_string(want) + " bytes long (" + std::to_string(size_of(copy)) +
            "), not copied";
    return std::nullopt;
  }
  if (size_of(b) != want) what += ", made the brain's " + std::to_string(want) + " bytes";
  return copy;
}

// The server checkpoints (the log as earlier steps left it, maybe empty)
// while another program copies a backup over the file in place. The copy lands once the checkpoint has copied
// the log and started it over, before it looks at the file it left: then
// every reader reads the copy alone. (After a checkpoint that leaves frames
// in the log, readers that still read them see pages of the brain over the
// copy, and others the copy alone: SQLite itself answers differently by
// connection.) Nothing is written on the server's connection afterwards
// (its pages are of the content before). The other modes, and the
// automatic checkpoint, racing copies are in
// tests/retrieval/replaced_content_test.cpp.
std::string Run::checkpoint_as_a_copy_lands(std::mt19937& r, int index) {
  const std::string mode = "TRUNCATE";
  std::string what = end_held_read() + "the server's connection checkpoints (" + mode + ") as ";
  bool copied = false;
  brain::set_checkpoint_observer([&](brain::CheckpointStage at, const std::string& path) {
    if (at != brain::CheckpointStage::Copied || copied || fs::path(path) != db_) return;
    copied = true;
    try {
      // A log not started over (a reader kept the checkpoint from it)
      // would be read over the copy by some connections.
      brain::Connection look = brain::Connection::open(db_, brain::OpenMode::ReadOnly);
      look.exec("SELECT count(*) FROM sqlite_master");
      const auto header = brain::read_wal_index(look.raw(), db_.string());
      if (!header || header->frames() != 0) {
        what += "nothing: the checkpoint left frames in the log";
        return;
      }
    } catch (const morvane::Error& e) {
      what += std::string("nothing: ") + e.what();
      return;
    }
    // As many pages long as the file the checkpoint left.
    const auto source = copy_source(r, index, what);
    if (!source) return;
    const ProgramResult cp = run_program({"cp", source->string(), db_.string()});
    what += ", copied in place";
    if (cp.status != 0) what += " (cp failed: " + cp.output + ")";
  });
  try {
    brain::ProjectHandle h = brain::load_project(root(), brain::ConnectionUse::OneRequest);
    h.conn.set_busy_timeout_ms(0);  // a reader held open would make it wait
    h.conn.exec("PRAGMA wal_checkpoint(" + mode + ")");
  } catch (const morvane::Error& e) {
    what += std::string(" (failed: ") + e.what() + ")";
  }
  brain::set_checkpoint_observer({});
  if (!copied) what += "no copy: no checkpoint ran";
  restart_shell();  // its connection's pages are of the content before
  return what;
}

std::string Run::run_step(Kind kind, std::mt19937& r, int index, RunResult& result) {
  const std::vector<std::string> tool_scopes = {"project", "repo", "run"};
  const std::vector<std::string> tool_kinds = {"fact", "convention", "command", "preference", "failure_pattern"};
  switch (kind) {
    case Kind::ServerAdds:
      return "the server adds a memory: " +
             tool("morvane_brain_memory_add", json{{"scope", one_of(r, tool_scopes)},
                                                   {"kind", one_of(r, tool_kinds)},
                                                   {"text", draw_text(r, 2 + static_cast<int>(r() % 14))}});
    case Kind::ServerRecords: {
      const double confidence = r() % 3 == 0 ? 0.4 : 0.9;
      return "the server records a lesson of confidence " + std::to_string(confidence) + ": " +
             tool("morvane_brain_record", json{{"lesson", draw_text(r, 3 + static_cast<int>(r() % 10))},
                                               {"tags", json::array({draw_word(r), draw_word(r)})},
                                               {"confidence", confidence}});
    }
    case Kind::ServerAccepts: {
      std::string what = "the server accepts a proposal: ";
      auto pending = [&] {
        brain::Connection look = brain::Connection::open(db_, brain::OpenMode::ReadOnly);
        auto s = look.prepare("SELECT proposal_id FROM memory_proposals WHERE status = 'pending' ORDER BY rowid");
        std::vector<std::string> ids;
        while (s.step()) ids.push_back(s.text(0));
        return ids;
      };
      std::vector<std::string> ids = pending();
      if (ids.empty()) {
        what += tool("morvane_brain_record", json{{"lesson", draw_text(r, 6)}, {"confidence", 0.3}}) + ", ";
        ids = pending();
      }
      if (ids.empty()) return what + "none pending";
      return what + tool("morvane_brain_memory_accept", json{{"proposal_id", one_of(r, ids)}});
    }
    case Kind::ServerInvalidates: {
      brain::Connection look = brain::Connection::open(db_, brain::OpenMode::ReadOnly);
      const auto p = pick(look, r, "invalidated_at IS NULL AND superseded_by IS NULL");
      if (!p) return "the server invalidates nothing (no active memory)";
      return "the server invalidates rowid " + std::to_string(p->rowid) + ": " +
             tool("morvane_brain_memory_invalidate", json{{"memory_id", p->id}, {"reason", "stale"}});
    }
    case Kind::ServerPrunes:
      return "the server prunes: " +
             tool("morvane_brain_prune", json{{"apply", true}, {"min_uses", 1}, {"max_ratio", 0.0}});
    case Kind::ServerAnswersContext:
      return "the server answers a context request: " +
             tool("morvane_brain_context", json{{"query", draw_text(r, 4)}, {"budget_tokens", 800}});
    case Kind::ServerWrites: {
      std::string what;
      const std::string sql = mutation(r, what);
      try {
        brain::load_project(root(), brain::ConnectionUse::OneRequest).conn.exec(sql);
      } catch (const morvane::Error& e) {
        what += " (failed: " + std::string(e.what()) + ")";
      }
      return "the server's connection writes: " + what;
    }
    case Kind::ServerPassesItsAutomaticCheckpoint: {
      // Past a thousand pages in the log, the committing connection copies
      // the log into the file itself.
      std::string what = "the server writes past its automatic checkpoint";
      try {
        brain::ProjectHandle h = brain::load_project(root(), brain::ConnectionUse::OneRequest);
        h.conn.exec(
            "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
            "provenance_snapshot_json, created_at, invalidated_at) VALUES ('big" + std::to_string(index) +
            "', 'repo', 'fact', printf('%.4400000c', 'a'), '', 1, '{}', '2025-01-01', '2025-01-02')");
        h.conn.exec("DELETE FROM memories WHERE memory_id = 'big" + std::to_string(index) + "'");
      } catch (const morvane::Error& e) {
        what += " (failed: " + std::string(e.what()) + ")";
      }
      return what + " (log " + std::to_string(size_of(db_.string() + "-wal")) + " bytes)";
    }
    case Kind::ServerCheckpoints: {
      const std::string mode = one_of(r, std::vector<std::string>{"PASSIVE", "FULL", "RESTART", "TRUNCATE"});
      std::string what = "the server's connection checkpoints (" + mode + "): ";
      try {
        brain::ProjectHandle h = brain::load_project(root(), brain::ConnectionUse::OneRequest);
        h.conn.set_busy_timeout_ms(0);  // a reader held open would make it wait
        auto s = h.conn.prepare("PRAGMA wal_checkpoint(" + mode + ")");
        if (s.step()) what += std::to_string(s.int64(0)) + "|" + std::to_string(s.int64(1)) + "|" + std::to_string(s.int64(2));
      } catch (const morvane::Error& e) {
        what += std::string("failed: ") + e.what();
      }
      return what;
    }
    case Kind::ServerHoldsAWrite: {
      std::string what;
      const std::string sql = mutation(r, what);
      if (sql.rfind("BEGIN", 0) == 0) return "the server holds no write (a transaction was drawn)";
      std::string out = "the server's connection holds a write spilled to the log (" + what + ")";
      try {
        brain::Connection w = brain::Connection::open(db_, brain::OpenMode::ReadWrite);
        w.exec("PRAGMA cache_size = 2");
        brain::Transaction tx(w);
        w.exec(sql);
        w.exec("INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
               "provenance_snapshot_json, created_at) VALUES ('spill', 'repo', 'fact', printf('zebra %.300000c', 'a'),"
               " '', 1, '{}', '2025-01-01')");
        if (auto failed = compare(r, false, true, result)) return out + "; while held: " + *failed;
      } catch (const morvane::Error& e) {
        out += " (failed: " + std::string(e.what()) + ")";
      }
      return out + ", rolled back";
    }
    case Kind::ServerRestarts:
      retrieval::wait_for_fulltext_builds();
      retrieval::wait_for_corpus_index_builds();
      retrieval::clear_fulltext_indexes();
      retrieval::clear_corpus_indexes();
      return "the server restarts (its caches dropped)";
    case Kind::OtherWrites: {
      std::string what;
      const std::string sql = mutation(r, what);
      const std::string out = sqlite_shell(db_, sql);
      return "another program writes: " + what + (out.empty() ? "" : " (" + out + ")");
    }
    case Kind::OtherWritesInThisProcess: {
      std::string what;
      const std::string sql = mutation(r, what);
      retrieval::testing::write_as_another_program(db_, sql);
      return "a connection of SQLite's own in this process writes: " + what;
    }
    case Kind::OtherCheckpoints: {
      const std::string mode = one_of(r, std::vector<std::string>{"PASSIVE", "FULL", "RESTART", "TRUNCATE"});
      std::string sql = "PRAGMA wal_checkpoint(" + mode + ");";
      if (r() % 3 == 0) sql += " PRAGMA wal_checkpoint(TRUNCATE);";  // again, on a log just emptied
      return "another program checkpoints: " + sql + " (" + sqlite_shell(db_, sql) + ")";
    }
    case Kind::OtherVacuums:
      return "another program vacuums (" + sqlite_shell(db_, "VACUUM;") + ")";
    case Kind::OtherOpensAndCloses: {
      const std::string sql = r() % 2 ? "SELECT count(*) FROM memories;" : ".tables";
      return "another program opens the brain, runs " + sql + " and closes it (" + sqlite_shell(db_, sql) + ")";
    }
    case Kind::OtherBeginsARead:
      if (read_held_) return "another program's read goes on";
      read_held_ = true;
      return "another program begins a read and holds it (" +
             shell().run("BEGIN; SELECT count(*) FROM memories_fts;") + ")";
    case Kind::OtherEndsItsRead:
      if (!read_held_) {
        const bool open = shell_.has_value();
        restart_shell();
        return open ? "another program's shell closes the brain" : "another program holds nothing";
      }
      return end_held_read();
    case Kind::OtherHoldsAWrite: {
      std::string what;
      const std::string sql = mutation(r, what);
      if (sql.rfind("BEGIN", 0) == 0) return "another program holds no write (a transaction was drawn)";
      std::string out = end_held_read() + "another program holds a write spilled to the log (" + what + "): ";
      out += shell().run(
          "PRAGMA cache_size = 2; BEGIN; " + sql +
          " INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json,"
          " created_at) VALUES ('spill', 'repo', 'fact', printf('zebra %.300000c', 'a'), '', 1, '{}', '2025-01-01');");
      out += " log " + std::to_string(size_of(db_.string() + "-wal")) + " bytes";
      const auto failed = compare(r, false, true, result);
      out += ", rolled back (" + shell().run("ROLLBACK; PRAGMA cache_size = -2000;") + ")";
      if (failed) return out + "; while held: " + *failed;
      return out;
    }
    case Kind::BackupTaken: {
      std::string what = "another program takes ";
      backup(r, index, what);
      return what;
    }
    case Kind::BackupRestored: {
      std::string what = "another program restores (.restore) ";
      const fs::path b = backup(r, index, what);
      return what + " (" + sqlite_shell(db_, ".restore " + quoted(b.string())) + ")";
    }
    case Kind::BackupCopiedInPlace: {
      std::string what = empty_the_log();
      const auto source = copy_source(r, index, what);
      if (!source) return what;
      const fs::path& b = *source;
      struct stat before{};
      ::stat(db_.c_str(), &before);
      const int how = static_cast<int>(r() % 3);
      what += how == 1 ? ", copied in place keeping its times (cp -p)" : ", copied in place (cp)";
      const ProgramResult cp = run_program(how == 1 ? std::vector<std::string>{"cp", "-p", b.string(), db_.string()}
                                                    : std::vector<std::string>{"cp", b.string(), db_.string()});
      if (cp.status != 0) what += " (cp failed: " + cp.output + ")";
      if (how == 2) {  // and the brain's time of modification put back
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, db_.c_str(), times, 0);
        what += " with the brain's modification time put back";
      }
      restart_shell();  // its connection's pages are of the content before
      return what;
    }
    case Kind::CopyRenamedOver: {
      std::string what = empty_the_log();
      const auto source = copy_source(r, index, what);
      if (!source) return what;
      const fs::path& b = *source;
      const fs::path swap = db_.string() + ".swap";
      const ProgramResult cp = run_program({"cp", b.string(), swap.string()});
      std::error_code ec;
      fs::rename(swap, db_, ec);
      what += ", a copy renamed over the brain";
      if (cp.status != 0 || ec) what += " (failed: " + cp.output + ec.message() + ")";
      restart_shell();  // its connection is to the file renamed away
      return what;
    }
  }
  return "?";
}

// ---------------------------------------------------------------------------
// The comparisons.

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<RankedRow> sql_rows(brain::Connection& conn, FullTextTable table, const std::string& fts) {
  const bool memories = table == FullTextTable::Memories;
  auto s = conn.prepare(
      memories ? "SELECT m.rowid, bm25(memories_fts) AS rank FROM memories_fts JOIN memories m ON m.memory_id = "
                 "memories_fts.memory_id WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL AND memories_fts "
                 "MATCH ?1 ORDER BY rank ASC LIMIT ?2"
               : "SELECT rowid, bm25(repo_files_fts) AS rank FROM repo_files_fts WHERE repo_root = '/repo' AND "
                 "repo_files_fts MATCH ?1 ORDER BY rank ASC LIMIT ?2");
  s.bind(1, fts).bind(2, static_cast<std::int64_t>(retrieval::FULLTEXT_INDEX_MAX_ROWS));
  std::vector<RankedRow> out;
  while (s.step()) out.push_back({s.int64(0), s.real(1)});
  return out;
}

std::string show(const std::vector<RankedRow>& rows) {
  std::ostringstream s;
  s.precision(17);
  s << rows.size() << " rows [";
  for (std::size_t i = 0; i < rows.size() && i < 6; ++i) s << (i ? " " : "") << rows[i].rowid << ":" << rows[i].bm25;
  return s.str() + (rows.size() > 6 ? " ...]" : "]");
}

std::optional<std::string> differ(const std::vector<RankedRow>& cache, const std::vector<RankedRow>& sqlite) {
  bool same = cache.size() == sqlite.size();
  for (std::size_t i = 0; same && i < cache.size(); ++i) {
    same = cache[i].rowid == sqlite[i].rowid && same_bits(cache[i].bm25, sqlite[i].bm25);
  }
  if (same) return std::nullopt;
  return "the cache gives " + show(cache) + ", SQLite " + show(sqlite);
}

std::string show(const std::vector<brain::MemorySearchHit>& hits) {
  std::ostringstream s;
  s.precision(9);
  s << hits.size() << " hits [";
  for (std::size_t i = 0; i < hits.size() && i < 6; ++i) s << (i ? " " : "") << hits[i].memory_id << ":" << hits[i].rank;
  return s.str() + (hits.size() > 6 ? " ...]" : "]");
}

std::vector<json> described(const std::vector<retrieval::Candidate>& candidates) {
  std::vector<json> out;
  for (const retrieval::Candidate& c : candidates) {
    json j = retrieval::capsule_to_json(c.capsule);
    j.erase("id");  // fresh on every retrieval
    std::uint32_t bits = 0;
    std::memcpy(&bits, &c.raw_relevance, sizeof bits);
    j["raw_relevance_bits"] = bits;
    out.push_back(std::move(j));
  }
  return out;
}

std::int64_t count_of(brain::Connection& conn, const std::string& sql) {
  auto s = conn.prepare(sql);
  return s.step() ? s.int64(0) : -1;
}

// Active memories whose ASCII-lower-cased text holds `word`, as the gate
// counts them.
std::int64_t like_count(brain::Connection& conn, const std::string& word) {
  std::string escaped;
  for (char ch : word) {
    if (ch == '\\' || ch == '%' || ch == '_') escaped += '\\';
    escaped += ch;
  }
  auto s = conn.prepare(
      "SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL AND lower(text) LIKE ?1 ESCAPE '\\'");
  s.bind(1, "%" + escaped + "%");
  return s.step() ? s.int64(0) : -1;
}

std::optional<std::string> Run::compare(std::mt19937& r, bool must_answer, bool write_held, RunResult& result) {
  std::vector<std::string> queries = {"the tests run before a release", "zebra unicorn stripes",
                                      "sqlite migration worker cache", "old_string edit_file x1"};
  // Words of the brain as it is, and a look at whether SQLite itself can
  // read it: a sequence may leave a file SQLite takes for damaged, and
  // then there is no answer to compare with.
  try {
    brain::Connection look = brain::Connection::open(db_, brain::OpenMode::ReadOnly);
    auto check = look.prepare("PRAGMA quick_check");
    const std::string verdict = check.step() ? check.text(0) : "no verdict";
    if (verdict != "ok") return "SQLite itself finds the brain damaged: " + one_line(verdict);
    auto s = look.prepare("SELECT text FROM memories_fts ORDER BY rowid");
    std::vector<std::string> texts;
    while (s.step()) texts.push_back(s.text(0));
    for (int k = 0; k < 2 && !texts.empty(); ++k) {
      std::istringstream words(one_of(r, texts));
      std::string q, w;
      for (int n = 0; n < 3 && words >> w; ++n) q += (n ? " " : "") + w;
      queries.push_back(q);
    }
  } catch (const std::exception& e) {
    return std::string("SQLite itself cannot read the brain: ") + e.what();
  }
  const std::vector<std::optional<std::string>> kinds = {std::nullopt, "fact", "command", "convention"};
  const std::vector<std::optional<std::string>> scopes = {std::nullopt, "project", "repo"};
  std::vector<std::string> words;
  for (const std::string& q : queries) {
    for (const std::string& w : retrieval::coverage_tokens(q)) {
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
  }
  const auto now = std::chrono::system_clock::now();
  const auto until = std::chrono::steady_clock::now() + CACHE_GUARD;
  if (must_answer) ++result.comparisons;
  // What failed, when a road throws: the server's roads must answer
  // whatever SQLite itself answers.
  std::string doing;
  for (int round = 0;; ++round) try {
    const std::uint64_t answers_before = retrieval::fulltext_cache_answers();
    bool searched = false, counted = false;
    doing = "opening a request's connection";
    brain::ProjectHandle request = brain::load_project_readonly(root(), brain::ConnectionUse::OneRequest);
    doing = "SQLite itself, on a fresh connection";
    brain::Connection fresh = brain::Connection::open(db_, brain::OpenMode::ReadOnly);
    for (const std::string& q : queries) {
      const auto fts = retrieval::fts_query(q);
      if (!fts) continue;
      for (FullTextTable table : {FullTextTable::Memories, FullTextTable::RepoFiles}) {
        retrieval::RowFilter filter;
        if (table == FullTextTable::RepoFiles) filter.first = REPO;
        doing = "the full-text cache's search for '" + q + "'";
        const auto rows = retrieval::indexed_fulltext_search(request.conn, table, *fts,
                                                             retrieval::FULLTEXT_INDEX_MAX_ROWS, filter);
        if (!rows) continue;
        searched = true;
        doing = "SQLite itself, on a fresh connection";
        if (auto d = differ(*rows, sql_rows(fresh, table, *fts))) {
          return std::string(table == FullTextTable::Memories ? "memories" : "files") + " matching '" + q + "': " + *d;
        }
      }
      const auto& kind = one_of(r, kinds);
      const auto& scope = one_of(r, scopes);
      // The memory search tool's road (a read-write request connection),
      // unless a write held open would make its opening wait.
      doing = "the server's memory search for '" + q + "'";
      const auto hits = write_held
                            ? brain::search_memories_in_conn(request.conn, *fts, 100, 0, kind, scope)
                            : brain::search_memories(root(), q, 100, 0, kind, scope);
      doing = "SQLite itself, on a fresh connection";
      const auto want = brain::search_memories_in_conn_by_sql(fresh, *fts, 100, 0, kind, scope);
      bool same = hits.size() == want.size();
      for (std::size_t i = 0; same && i < hits.size(); ++i) {
        same = hits[i].memory_id == want[i].memory_id && hits[i].text == want[i].text &&
               hits[i].kind == want[i].kind && hits[i].scope == want[i].scope && same_bits(hits[i].rank, want[i].rank);
      }
      if (!same) {
        return "memory search '" + q + "' (kind " + kind.value_or("-") + ", scope " + scope.value_or("-") +
               "): the server gives " + show(hits) + ", SQLite " + show(want);
      }
      const auto tokens = retrieval::query_tokens(q);
      doing = "the server's context candidates for '" + q + "'";
      const auto got = described(retrieval::memory_fts_candidates(request.conn, tokens, *fts, 30.0f, nullptr, now));
      doing = "SQLite itself, on a fresh connection";
      const auto expected =
          described(retrieval::memory_fts_candidates_by_sql(fresh, tokens, *fts, 30.0f, nullptr, now));
      if (got != expected) {
        return "context's memory candidates for '" + q + "': the server gives " + std::to_string(got.size()) +
               " (first " + (got.empty() ? "none" : got[0].dump()) + "), SQLite " + std::to_string(expected.size()) +
               " (first " + (expected.empty() ? "none" : expected[0].dump()) + ")";
      }
      doing = "the server's file candidates for '" + q + "'";
      const auto files = described(retrieval::repo_file_candidates(request.conn, REPO, q, retrieval::REPO_FILE_LIMIT));
      doing = "SQLite itself, on a fresh connection";
      const auto files_expected =
          described(retrieval::repo_file_candidates_by_sql(fresh, REPO, *fts, retrieval::REPO_FILE_LIMIT));
      if (files != files_expected) {
        return "context's file candidates for '" + q + "': the server gives " + std::to_string(files.size()) +
               ", SQLite " + std::to_string(files_expected.size());
      }
    }
    doing = "the coverage gate's counts";
    if (const auto counts = retrieval::indexed_document_frequencies(request.conn, words)) {
      counted = true;
      doing = "SQLite itself, on a fresh connection";
      const std::int64_t active = count_of(fresh, "SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL");
      if (counts->active != active) {
        return "the coverage gate counts " + std::to_string(counts->active) + " active memories, SQLite " +
               std::to_string(active);
      }
      for (std::size_t i = 0; i < words.size(); ++i) {
        const std::int64_t df = like_count(fresh, words[i]);
        if (counts->df[i] != df) {
          return "the coverage gate counts '" + words[i] + "' in " + std::to_string(counts->df[i]) +
                 " active memories, SQLite in " + std::to_string(df);
        }
      }
    }
    searched = searched && retrieval::fulltext_cache_answers() > answers_before;
    if (searched && counted) {
      if (must_answer) ++result.answered;
      return std::nullopt;
    }
    if (!must_answer && round >= 3) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) {
      return std::string("the caches never answered from what they hold (full-text: ") + (searched ? "yes" : "no") +
             ", coverage gate: " + (counted ? "yes" : "no") + ")";
    }
    retrieval::wait_for_fulltext_builds();
    retrieval::wait_for_corpus_index_builds();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } catch (const std::exception& e) {
    return doing + " failed: " + e.what();
  }
}

// Runs the steps of `seed`'s sequence whose indexes `keep` holds (all when
// empty), comparing after each that is not followed at once.
RunResult run_sequence(unsigned seed, const std::vector<PlannedStep>& steps, const std::set<int>& keep) {
  RunResult result;
  int current = -1;
  try {
    Run run(seed);
    std::mt19937 r(seed ^ 0xc0ffeeu);
    if (auto failed = run.compare(r, true, false, result)) {
      result.failure = Failure{-1, *failed};
      return result;
    }
    int last = -1;
    for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
      if (!keep.empty() && !keep.count(i)) continue;
      last = i;
      current = i;
      std::string line = std::to_string(i) + ": " + run.step(i, steps[i], result);
      const bool at_once = steps[i].at_once && i + 1 < static_cast<int>(steps.size());
      if (at_once) line += " [at once]";
      result.log.push_back(line);
      if (line.find("; while held: ") != std::string::npos) {
        result.failure = Failure{i, line.substr(line.find("; while held: ") + 14)};
        return result;
      }
      if (at_once) continue;
      std::mt19937 cr = generator(seed, static_cast<unsigned>(i), 0xc0deu);
      if (auto failed = run.compare(cr, true, false, result)) {
        result.failure = Failure{i, *failed};
        return result;
      }
    }
    if (last >= 0 && steps[last].at_once) {  // the last kept step, if it was followed at once
      std::mt19937 cr(seed);
      if (auto failed = run.compare(cr, true, false, result)) result.failure = Failure{last, *failed};
    }
  } catch (const std::exception& e) {
    result.failure = Failure{current, std::string("thrown: ") + e.what()};
  }
  return result;
}

// A smaller set of the kept steps that still fails: chunks removed while
// the run fails without them, within a budget of runs and time.
std::set<int> shorten(unsigned seed, const std::vector<PlannedStep>& steps, std::set<int> kept) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int runs = 0;
  for (std::size_t chunk = std::max<std::size_t>(kept.size() / 2, 1); chunk >= 1; chunk /= 2) {
    for (std::size_t start = 0; start < kept.size();) {
      if (runs++ >= 200 || std::chrono::steady_clock::now() >= until) return kept;
      std::vector<int> v(kept.begin(), kept.end());
      std::set<int> without(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(start));
      without.insert(v.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, v.size())), v.end());
      if (!without.empty() && run_sequence(seed, steps, without).failure) {
        kept = std::move(without);
      } else {
        start += chunk;
      }
    }
    if (chunk == 1) break;
  }
  return kept;
}

// ---------------------------------------------------------------------------
// Seeds and steps from the environment.

std::vector<unsigned> seeds_to_run() {
  const char* text = std::getenv("MORVANE_CACHE_DIFF_SEEDS");
  if (text == nullptr || *text == '\0') return {std::begin(DEFAULT_SEEDS), std::end(DEFAULT_SEEDS)};
  const std::string s(text);
  const auto dash = s.find('-');
  const unsigned first = static_cast<unsigned>(std::stoul(s.substr(0, dash)));
  const unsigned last = dash == std::string::npos ? first : static_cast<unsigned>(std::stoul(s.substr(dash + 1)));
  std::vector<unsigned> out;
  for (unsigned seed = first; seed <= last && out.size() < 100000; ++seed) out.push_back(seed);
  return out;
}

int steps_to_run() {
  const char* text = std::getenv("MORVANE_CACHE_DIFF_STEPS");
  return text && *text ? std::max(1, std::atoi(text)) : DEFAULT_STEPS;
}

std::set<int> only_steps() {
  std::set<int> out;
  const char* text = std::getenv("MORVANE_CACHE_DIFF_ONLY");
  if (!text) return out;
  std::istringstream s(text);
  std::string part;
  while (std::getline(s, part, ',')) {
    if (!part.empty()) out.insert(std::atoi(part.c_str()));
  }
  return out;
}

std::string joined(const std::set<int>& steps) {
  std::string s;
  for (int i : steps) s += (s.empty() ? "" : ",") + std::to_string(i);
  return s;
}

// The settings of a server process: a private home, no per-user brain, no
// embedder, no ambient hints and no model engine.
struct ServerProcess {
  ServerProcess() {
    env.set("HOME", home.path().c_str());
    env.set("MORVANE_USER_BRAIN", "0");
    env.set("MORVANE_BRAIN_EMBEDDER", "none");
    env.set("MORVANE_BRAIN_AMBIENT", "off");
    core::pin_discover_to_root();
    embed::set_engine_factory(embed::EngineFactory{});
  }
  testing::TempDir home;
  testing::ScopedEnv env;
};

// Runs the steps `keep` (all when empty) of the first `count` of `seed`'s
// sequence and fails with a report that replays it.
void check_sequence(unsigned seed, int count, const std::set<int>& keep) {
  const std::vector<PlannedStep> steps = plan(seed, count);
  const RunResult result = run_sequence(seed, steps, keep);
  if (result.failure) {
    std::ostringstream report;
    report << "seed " << seed << ", " << count << " steps: after step " << result.failure->step << ", "
           << result.failure->what << "\nsteps run:\n";
    for (const std::string& line : result.log) report << "  " << line << "\n";
    report << "replay: MORVANE_CACHE_DIFF_SEEDS=" << seed << " MORVANE_CACHE_DIFF_STEPS=" << count
           << (keep.empty() ? "" : " MORVANE_CACHE_DIFF_ONLY=" + joined(keep))
           << " tests/mcp_tests --gtest_filter='Seeds/CachesAgainstSqlite.*'\n";
    std::set<int> failing = keep;
    if (failing.empty()) {
      for (int i = 0; i <= result.failure->step; ++i) failing.insert(i);
    }
    if (failing.size() > 4 && std::getenv("MORVANE_CACHE_DIFF_NO_SHORTENING") == nullptr) {
      const std::set<int> shortest = shorten(seed, steps, failing);
      const RunResult again = run_sequence(seed, steps, shortest);
      report << "a shorter failing sequence: MORVANE_CACHE_DIFF_ONLY=" << joined(shortest) << "\n";
      for (const std::string& line : again.log) report << "  " << line << "\n";
      report << "  -> " << (again.failure ? again.failure->what : std::string("(passed when run again)")) << "\n";
    }
    ADD_FAILURE() << report.str();
    return;
  }
  if (std::getenv("MORVANE_CACHE_DIFF_VERBOSE") != nullptr) {
    for (const std::string& line : result.log) std::cout << "  " << line << "\n";
  }
  // Every comparison waited for the caches' own answers: none passed on
  // SQL alone.
  EXPECT_EQ(result.answered, result.comparisons);
  EXPECT_GT(result.comparisons, static_cast<int>(keep.empty() ? steps.size() : keep.size()) / 2);
}

class CachesAgainstSqlite : public ::testing::TestWithParam<unsigned> {
 protected:
  ServerProcess process_;
};

TEST_P(CachesAgainstSqlite, EveryAnswerIsSqlitesForTheFileAsItIs) {
  check_sequence(GetParam(), steps_to_run(), only_steps());
}

INSTANTIATE_TEST_SUITE_P(Seeds, CachesAgainstSqlite, ::testing::ValuesIn(seeds_to_run()),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

// Short sequences that once left the caches answering from content the
// file no longer held (steps of a seed's sequence, as the generator above
// draws them).
struct Sequence {
  const char* name;
  unsigned seed;
  int steps;
  std::set<int> keep;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class CachesAgainstSqliteAfter : public ::testing::TestWithParam<Sequence> {
 protected:
  ServerProcess process_;
};

TEST_P(CachesAgainstSqliteAfter, EveryAnswerIsSqlitesForTheFileAsItIs) {
  check_sequence(GetParam().seed, GetParam().steps, GetParam().keep);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CachesAgainstSqliteAfter,
    ::testing::Values(
        // A backup copied in place over the brain with its log empty, then a
        // checkpoint on that empty log: by another program, or by the server.
        Sequence{"CopyInPlaceThenCheckpointByAnother", 21, 11, {9, 10}},
        Sequence{"CopyInPlaceThenCheckpointByTheServer", 45, 53, {51, 52}},
        // A copy renamed over the brain, then other programs writing,
        // opening and closing it, or restoring a backup into it.
        Sequence{"RenameThenWritesByAnother", 26, 14, {5, 12, 13}},
        Sequence{"RenameThenAnotherOpensAndCloses", 62, 11, {7, 9, 10}},
        Sequence{"RenameThenRestoreByAnother", 41, 18, {0, 15, 16, 17}},
        // A backup copied in place, then a rebuild, a catch-up or a write of
        // the server reading the brain through a connection opened before
        // the copy, with the wal-index as it was.
        Sequence{"CopyInPlaceThenRestartCheckpointThenServerWrite", 3002, 23, {2, 5, 6, 11, 21, 22}},
        Sequence{"CopyInPlaceKeepingTimesThenServerInsert", 3116, 78, {39, 66, 67, 75, 77}},
        Sequence{"CopyInPlaceThenVacuumThenServerTextChange", 1063, 54, {27, 39, 45, 50, 52, 53}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

}  // namespace cache_differential
}  // namespace morvane::mcp
