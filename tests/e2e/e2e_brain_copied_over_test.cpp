// The real binary while another program copies backups over a brain's file
// in place: `cp` truncates the file before it writes it, and `dd
// conv=notrunc` writes a shorter one over its start. Clients read (context,
// memory search) and write (memory add) all the while; each gets an answer
// or an error, and the server lives on. A connection that had the file
// mapped into memory would read past the end of the truncated file, which
// the kernel answers with SIGBUS: the whole server would end, every other
// brain's service with it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "brain/sqlite.h"
#include "e2e_support.h"
#include "remote/repo.h"

namespace morvane::e2e {
namespace {

using nlohmann::json;

// Memories of the brain the clients use, and of the smaller backup copied
// over it (the two differ in page count, so a copy moves the file's end).
// Large enough that reading them takes a while during which a copy lands,
// small enough to seed in about a second.
constexpr int FULL_MEMORIES = 12000;
constexpr int SMALL_MEMORIES = 2000;
// How long backups are copied over the brain while clients call, and the
// pause after each copy, which lets the clients read a whole brain (and the
// server build its word index of it) before the next copy truncates it. A
// server that mapped the file ended within a few copies.
constexpr std::chrono::seconds COPYING{6};
const std::chrono::milliseconds PAUSES_AFTER_COPY[] = {std::chrono::milliseconds(30), std::chrono::milliseconds(90), std::chrono::milliseconds(150), std::chrono::milliseconds(60)};

enum Kind { CONTEXT, SEARCH, ADD, KINDS };
const char* const KIND_NAMES[KINDS] = {"context", "memory search", "memory add"};

// Adds memories numbered [from, to) with their full-text rows, as accepts
// leave them, in one transaction.
void seed_memories(brain::Connection& conn, int from, int to) {
  conn.exec("BEGIN IMMEDIATE");
  brain::Statement add = conn.prepare(
      "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
      "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json, "
      "created_at) SELECT printf('seed%08d', i), 'project', 'fact', t, t, 1.0, '{}', '2026-01-01T00:00:00Z' FROM "
      "(SELECT i, printf('walrus note %d: the cmake cache of worker %d keeps sqlite migration %d warm for the "
      "ctest parser of run %d', i, i % 97, i % 89, i % 83) AS t FROM n)");
  add.bind(1, from).bind(2, to);
  add.run();
  brain::Statement fts = conn.prepare(
      "INSERT INTO memories_fts (memory_id, text, kind, scope) SELECT memory_id, text, kind, scope FROM memories "
      "WHERE memory_id >= printf('seed%08d', ?1) AND memory_id < printf('seed%08d', ?2)");
  fts.bind(1, from).bind(2, to);
  fts.run();
  conn.exec("COMMIT");
}

struct Case {
  const char* name;
  int clients[KINDS];  // how many clients call each tool in a loop
};

// One server on one brain, its clients, and the program copying over it.
class CopiedBrain {
 public:
  CopiedBrain(const Case& c, const fs::path& dir) : case_(c), dir_(dir) {
    write_file(dir_ / "tokens.toml", "global = [\"tok\"]\n");
    const fs::path root = dir_ / "data" / "copied";
    db_ = root / ".morvane" / "brain.db";
    remote::repo::ensure_initialized(root);
    brain::Connection conn = brain::Connection::open(db_, brain::OpenMode::ReadWrite);
    // Backups as an operator keeps them: copies of the file, taken whole
    // once the log has been checkpointed into it.
    seed_memories(conn, 0, SMALL_MEMORIES);
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    fs::copy_file(db_, dir_ / "small.db");
    seed_memories(conn, SMALL_MEMORIES, FULL_MEMORIES);
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    fs::copy_file(db_, dir_ / "full.db");
  }

  void start() { start_write_server(dir_, dir_ / "data", dir_ / "tokens.toml", server_, port_); }

  // Clients call until the copies are over; the large backup and the small
  // one are copied in turn, as `cp` writes them (truncate, then write), and
  // the small one over the start of the file without truncating it.
  void run() {
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int kind = 0; kind < KINDS; ++kind) {
      for (int i = 0; i < case_.clients[kind]; ++i) {
        clients.emplace_back([this, &stop, kind, i] {
          while (!stop && call(static_cast<Kind>(kind), i)) ++replies_[kind];
        });
      }
    }
    const std::string db = db_.string();
    const std::string small = (dir_ / "small.db").string();
    const std::string commands[] = {
        "cp " + (dir_ / "full.db").string() + " " + db,
        "cp " + small + " " + db,
        "dd if=" + small + " of=" + db + " conv=notrunc status=none",
    };
    const auto end = std::chrono::steady_clock::now() + COPYING;
    while (std::chrono::steady_clock::now() < end && !server_->exit_status(std::chrono::milliseconds(0))) {
      const CommandResult r = run_command(commands[copies_ % 3]);
      if (r.status != 0) {
        ADD_FAILURE() << "copy failed: " << r.output;
        break;
      }
      ++copies_;
      std::this_thread::sleep_for(PAUSES_AFTER_COPY[copies_ % 4]);
    }
    stop = true;
    for (std::thread& t : clients) t.join();
  }

  // Whether the server still answers, once a whole backup is in place.
  bool answers() {
    if (run_command("cp " + (dir_ / "full.db").string() + " " + db_.string()).status != 0) return false;
    return call(SEARCH, 0);
  }

  void stop() {
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->exit_status(), 0) << server_->err();
  }

  const Case& case_;
  ServerProcess& server() { return *server_; }
  int copies() const { return copies_; }
  int replies(int kind) const { return replies_[kind].load(); }

 private:
  // One call of the tool of `kind`; whether a whole reply came back (an
  // error the brain gave included: the copies leave it inconsistent at
  // times).
  bool call(Kind kind, int client) {
    json args;
    std::string tool;
    switch (kind) {
      case CONTEXT:
        tool = "morvane_brain_context";
        args = {{"query", "walrus cmake cache worker sqlite migration"}, {"min_score", 0}, {"include_ambient", false}};
        break;
      case SEARCH:
        tool = "morvane_brain_memory_search";
        args = {{"query", "walrus ctest parser"}, {"limit", 5}};
        break;
      default:
        tool = "morvane_brain_memory_add";
        args = {{"scope", "project"}, {"kind", "fact"}, {"text", "walrus writer " + std::to_string(client) + " note"}};
        break;
    }
    const json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", args}}}};
    return raw_exchange(port_, http_request("POST", "/mcp/copied",
                                            {{"authorization", "Bearer tok"}, {"content-type", "application/json"}},
                                            request.dump()))
        .ok;
  }

  fs::path dir_;
  fs::path db_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  int copies_ = 0;
  std::atomic<int> replies_[KINDS] = {0, 0, 0};
};

// Context calls build the coverage gate's word index of the brain in the
// background, a read of every memory; memory search reads the full-text
// index; memory add writes. Each shape has its own server, all run at once.
TEST(E2eBrainCopiedOver, BackupsCopiedInPlaceUnderReadersAndWritersLeaveTheServerRunning) {
  const Case cases[] = {
      {"context", {4, 0, 0}},
      {"context and search", {2, 2, 0}},
      {"context and adds", {1, 0, 3}},
  };
  TempDir dir;
  std::vector<std::unique_ptr<CopiedBrain>> brains;
  for (const Case& c : cases) {
    const fs::path own = dir / std::to_string(brains.size());
    fs::create_directories(own);
    brains.push_back(std::make_unique<CopiedBrain>(c, own));
    brains.back()->start();
  }
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::thread> runs;
  for (auto& b : brains) runs.emplace_back([&b] { b->run(); });
  for (std::thread& t : runs) t.join();

  for (auto& b : brains) {
    SCOPED_TRACE(b->case_.name);
    ServerProcess& server = b->server();
    if (server.exit_status(std::chrono::milliseconds(0)).has_value()) {
      ADD_FAILURE() << "the server ended after " << b->copies() << " copies, by signal " << server.end_signal()
                    << " (" << strsignal(server.end_signal()) << "):\n"
                    << server.err();
      continue;
    }
    EXPECT_GE(b->copies(), 12);
    for (int kind = 0; kind < KINDS; ++kind) {
      if (b->case_.clients[kind] > 0) EXPECT_GT(b->replies(kind), 0) << KIND_NAMES[kind];
    }
    EXPECT_TRUE(b->answers());
    b->stop();
  }
}

}  // namespace
}  // namespace morvane::e2e
