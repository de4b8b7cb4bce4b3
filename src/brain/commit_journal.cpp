#include "brain/commit_journal.h"

// The pre-update hook, unlike the update hook, also sees the rows a REPLACE
// deletes; Debian's SQLite is built with it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <deque>
#include <map>
#include <mutex>

#include "brain/wal_index.h"

namespace morvane::brain {

// A checkpoint under way: the main file and the wal-index as it began.
struct CheckpointStart {
  MainFileStamp main;
  std::optional<WalIndexHeader> at;
};

struct CommitRecorder {
  sqlite3* db = nullptr;
  std::string path;
  std::string dropping;          // the table a DROP TABLE being prepared names
  CommitChanges changes;         // of the transaction under way
  std::optional<WalIndexHeader> before;  // the wal-index header this commit found
  sqlite3_stmt* checkpointing = nullptr;  // a "PRAGMA wal_checkpoint" running
  std::optional<CheckpointStart> checkpoint;  // of that statement
};

namespace {

struct KeptCommit {
  std::uint64_t sequence = 0;  // order among the commits of every file
  CommitChanges changes;
};

struct Kept {
  std::deque<KeptCommit> commits;
  std::deque<CheckpointLeft> checkpoints;  // that wrote the main file, oldest first
};

std::size_t rows_of(const CommitChanges& c) { return c.memories.size() + c.memory_texts_added.size(); }

struct Journal {
  std::mutex lock;
  std::map<std::string, Kept> by_path;
  // Every kept commit, oldest first, by file and sequence: the bounds for
  // all files together drop from here.
  std::deque<std::pair<std::string, std::uint64_t>> order;
  std::uint64_t next_sequence = 0;
  std::size_t rows = 0;

  void pop_front(Kept& kept) {
    rows -= rows_of(kept.commits.front().changes);
    kept.commits.pop_front();
  }

  void clear(Kept& kept) {
    while (!kept.commits.empty()) pop_front(kept);
  }

  // Keeps `c`, a commit to the file `path`, within every bound.
  void keep(const std::string& path, CommitChanges c) {
    Kept& kept = by_path[path];
    // A count that did not move on started over: what was kept names
    // other commits with the same numbers.
    if (!kept.commits.empty() && c.commit <= kept.commits.back().changes.commit) clear(kept);
    rows += rows_of(c);
    kept.commits.push_back({next_sequence, std::move(c)});
    order.emplace_back(path, next_sequence++);
    while (kept.commits.size() > COMMIT_JOURNAL_KEPT) pop_front(kept);
    while (!order.empty() && (order.size() > COMMIT_JOURNAL_KEPT_IN_ALL || rows > COMMIT_JOURNAL_ROWS_IN_ALL)) {
      const auto [oldest_path, sequence] = order.front();
      order.pop_front();
      auto it = by_path.find(oldest_path);
      if (it == by_path.end()) continue;
      Kept& oldest = it->second;
      // Commits already dropped by the bound per file, or by a count that
      // started over, are gone from the file's list.
      if (!oldest.commits.empty() && oldest.commits.front().sequence == sequence) pop_front(oldest);
      if (oldest.commits.empty()) by_path.erase(it);
    }
  }
};

Journal& journal() {
  static auto* j = new Journal;  // hooks may run while the process exits
  return *j;
}

// Called before every row change, including the deletes of REPLACE (which
// the update hook does not report): an update reports the rowid before and
// after, which differ only when the rowid itself is changed.
void on_change(void* arg, sqlite3*, int op, const char* db, const char* table, sqlite3_int64 rowid,
               sqlite3_int64 new_rowid) {
  auto* r = static_cast<CommitRecorder*>(arg);
  if (std::strcmp(db, "main") != 0 || r->changes.untold) return;
  if (rows_of(r->changes) >= COMMIT_JOURNAL_ROWS_PER_COMMIT) {
    r->changes.untold = true;
    r->changes.memories = {};
    r->changes.memory_texts_added = {};
    return;
  }
  if (std::strcmp(table, "memories") == 0) {
    r->changes.memories.push_back(rowid);
    if (op == SQLITE_UPDATE && new_rowid != rowid) r->changes.memories.push_back(new_rowid);
  } else if (std::strcmp(table, "memories_fts_content") == 0) {
    if (op == SQLITE_INSERT) {
      r->changes.memory_texts_added.push_back(rowid);
    } else {
      r->changes.other = true;
    }
  } else if (std::strcmp(table, "repo_files_fts_content") == 0) {
    r->changes.other = true;
  }
  // The full-text tables' other shadow tables (their index and statistics)
  // follow their content.
}

// A DELETE without WHERE empties a table at once, without calling the
// update hook for its rows; ignoring the action for the recorded tables
// (SQLite's documented way) makes it delete row by row, through the hook.
// A DROP TABLE asks for the same action right after naming the table it
// drops: that one is allowed (ignoring it would skip the drop).
int on_authorize(void* arg, int action, const char* table, const char*, const char*, const char*) {
  auto* r = static_cast<CommitRecorder*>(arg);
  if (table == nullptr) return SQLITE_OK;
  if (action == SQLITE_DROP_TABLE || action == SQLITE_DROP_TEMP_TABLE || action == SQLITE_DROP_VTABLE) {
    r->dropping = table;
    return SQLITE_OK;
  }
  if (action != SQLITE_DELETE) return SQLITE_OK;
  if (r->dropping == table) {
    r->dropping.clear();
    return SQLITE_OK;
  }
  if (std::strcmp(table, "memories") == 0 || std::strcmp(table, "memories_fts_content") == 0 ||
      std::strcmp(table, "repo_files_fts_content") == 0) {
    return SQLITE_IGNORE;
  }
  return SQLITE_OK;
}

std::optional<MainFileStamp> stamp_of_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of_main_file(st);
}

std::mutex observer_lock;
CheckpointObserver& checkpoint_observer() {
  static auto* o = new CheckpointObserver;  // checkpoints may run while the process exits
  return *o;
}

void tell_checkpoint_observer(CheckpointStage stage, const std::string& path) {
  CheckpointObserver observer;
  {
    std::lock_guard guard(observer_lock);
    observer = checkpoint_observer();
  }
  if (observer) observer(stage, path);
}

// The main file and the wal-index as a checkpoint by `r`'s connection
// begins; nullopt when the main file cannot be looked at.
std::optional<CheckpointStart> begin_checkpoint(CommitRecorder* r) {
  std::optional<MainFileStamp> main = stamp_of_path(r->path);
  if (!main) return std::nullopt;
  CheckpointStart start{*main, read_wal_index(r->db, r->path)};
  tell_checkpoint_observer(CheckpointStage::Found, r->path);
  return start;
}

// Records the checkpoint that began at `start`, when it wrote the main file.
void end_checkpoint(CommitRecorder* r, const CheckpointStart& start) {
  tell_checkpoint_observer(CheckpointStage::Copied, r->path);
  const std::optional<MainFileStamp> after = stamp_of_path(r->path);
  if (!after || *after == start.main) return;
  std::lock_guard guard(journal().lock);
  // Kept with the file's commits, and forgotten with them: the journal's
  // bounds then hold for checkpoints too.
  auto it = journal().by_path.find(r->path);
  if (it == journal().by_path.end()) return;
  std::deque<CheckpointLeft>& kept = it->second.checkpoints;
  kept.push_back({start.main, *after, start.at});
  while (kept.size() > CHECKPOINTS_KEPT) kept.pop_front();
}

// Whether `text` begins with `word`, ASCII case aside.
bool starts_with_word(const char* text, const char* word) {
  for (; *word != '\0'; ++text, ++word) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *word) return false;
  }
  return true;
}

// Whether `sql` is a "PRAGMA wal_checkpoint" statement (of any schema,
// any mode): the checkpoints a statement runs. Checked at the start of
// every statement, so it allocates nothing.
bool is_checkpoint_pragma(const char* sql) {
  if (sql == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*sql))) ++sql;
  if (!starts_with_word(sql, "pragma")) return false;
  for (int i = 0; i < 96 && sql[i] != '\0'; ++i) {
    if (starts_with_word(sql + i, "wal_checkpoint")) return true;
  }
  return false;
}

// Statements starting and finishing: a checkpoint a statement runs is
// recorded like the automatic one.
int on_trace(unsigned mask, void* arg, void* p, void*) {
  auto* r = static_cast<CommitRecorder*>(arg);
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  if (mask == SQLITE_TRACE_STMT) {
    if (r->checkpointing == nullptr && is_checkpoint_pragma(sqlite3_sql(stmt))) {
      r->checkpoint = begin_checkpoint(r);
      if (r->checkpoint) r->checkpointing = stmt;
    }
  } else if (mask == SQLITE_TRACE_PROFILE && stmt == r->checkpointing) {
    end_checkpoint(r, *r->checkpoint);
    r->checkpointing = nullptr;
    r->checkpoint.reset();
  }
  return 0;
}

int on_commit(void* arg) {
  auto* r = static_cast<CommitRecorder*>(arg);
  // The write lock is held: no other commit can come before this one.
  r->before = read_wal_index(r->db, r->path);
  return 0;
}

void on_rollback(void* arg) {
  auto* r = static_cast<CommitRecorder*>(arg);
  r->changes = {};
  r->before.reset();
}

int on_wal_commit(void* arg, sqlite3* db, const char* name, int frames) {
  auto* r = static_cast<CommitRecorder*>(arg);
  if (std::strcmp(name, "main") == 0) {
    if (r->before) {
      r->changes.commit = r->before->commits() + 1;
      r->changes.before = *r->before;
      // The write lock is released by now: the header is this commit's only
      // if no other commit has moved the count further.
      std::optional<WalIndexHeader> after = read_wal_index(db, r->path);
      if (after && after->commits() == r->changes.commit) r->changes.after = std::move(after);
      std::lock_guard guard(journal().lock);
      journal().keep(r->path, std::move(r->changes));
    }
    r->changes = {};
    r->before.reset();
  }
  if (frames >= AUTO_CHECKPOINT_FRAMES) {
    const bool main_db = std::strcmp(name, "main") == 0;
    std::optional<CheckpointStart> start;
    if (main_db) start = begin_checkpoint(r);
    if (sqlite3_wal_checkpoint(db, name) == SQLITE_OK && start) end_checkpoint(r, *start);
  }
  return SQLITE_OK;
}

}  // namespace

std::optional<std::vector<CommitChanges>> commits_between(const std::string& path, const WalIndexHeader& from,
                                                          const WalIndexHeader& upto) {
  std::vector<CommitChanges> out;
  if (from.bytes == upto.bytes) return out;
  const std::uint32_t after = from.commits();
  const std::uint32_t last = upto.commits();
  if (last == after) return std::nullopt;  // the same count, another state: not a commit of this process
  std::lock_guard guard(journal().lock);
  auto it = journal().by_path.find(path);
  if (it == journal().by_path.end()) return std::nullopt;
  const std::deque<KeptCommit>& kept = it->second.commits;
  auto k = std::find_if(kept.begin(), kept.end(), [&](const KeptCommit& e) { return e.changes.commit == after + 1; });
  if (k == kept.end() || k->changes.before.bytes != from.bytes) return std::nullopt;
  for (; k != kept.end(); ++k) {
    const CommitChanges* c = &k->changes;
    if (!out.empty()) {
      const CommitChanges& previous = out.back();
      if (c->commit != previous.commit + 1) return std::nullopt;
      if (previous.after && previous.after->bytes != c->before.bytes) return std::nullopt;
    }
    out.push_back(*c);
    if (c->commit == last) {
      if (c->after) return c->after->bytes == upto.bytes ? std::optional(std::move(out)) : std::nullopt;
      // Another commit came before this one's header was read: the next
      // one found the header this one left.
      const auto next = std::next(k);
      if (next != kept.end() && next->changes.commit == last + 1 && next->changes.before.bytes == upto.bytes) {
        return out;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

MainFileStamp stamp_of_main_file(const struct stat& st) {
  MainFileStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

std::vector<CheckpointLeft> checkpoints_left(const std::string& path) {
  std::lock_guard guard(journal().lock);
  auto it = journal().by_path.find(path);
  if (it == journal().by_path.end()) return {};
  return {it->second.checkpoints.begin(), it->second.checkpoints.end()};
}

void set_checkpoint_observer(CheckpointObserver observer) {
  std::lock_guard guard(observer_lock);
  checkpoint_observer() = std::move(observer);
}

CommitRecorder* install_commit_recorder(sqlite3* db, const std::string& path) {
  auto* r = new CommitRecorder{db, path, {}, {}, std::nullopt, nullptr, std::nullopt};
  sqlite3_set_authorizer(db, on_authorize, r);
  sqlite3_preupdate_hook(db, on_change, r);
  sqlite3_commit_hook(db, on_commit, r);
  sqlite3_rollback_hook(db, on_rollback, r);
  sqlite3_wal_hook(db, on_wal_commit, r);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, on_trace, r);
  return r;
}

void remove_commit_recorder(sqlite3* db, CommitRecorder* recorder) {
  sqlite3_set_authorizer(db, nullptr, nullptr);
  sqlite3_preupdate_hook(db, nullptr, nullptr);
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  sqlite3_wal_autocheckpoint(db, AUTO_CHECKPOINT_FRAMES);
  delete recorder;
}

}  // namespace morvane::brain
