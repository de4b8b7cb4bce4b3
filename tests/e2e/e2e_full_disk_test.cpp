// The real binary on a small file system that concurrent writers fill:
// every kind of read answers from what is committed, whatever state the
// failed writes left the -wal file, its index (-shm), the lock file and the
// caches in, and only writes report the full disk, as what it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e_support.h"
#include "support/small_file_system.h"

namespace morvane::e2e {
namespace {

using nlohmann::json;

// Small enough that writers fill it in a moment, large enough for three
// brains to hold some dozens of memories before it is full.
constexpr std::size_t DISK_BYTES = 6u << 20;
// Freed at the end of a round, for the writes that must then go through.
constexpr std::size_t RESERVE_BYTES = 1u << 20;
constexpr int WRITERS = 6;
constexpr int BRAINS = 3;
// Writers go on after the disk is full, as clients do: a brain's WAL index
// is rebuilt by whichever request opens it first after the others closed,
// and the room it frees for that is taken by the other brains' writers.
constexpr int REFUSALS_PER_WRITER = 10;
// Bounds a writer whose writes are never refused, so that a disk that never
// fills ends the test.
constexpr int MAX_ADDS_PER_WRITER = 2000;

const char* const FULL_DISK_TEXTS[] = {"database or disk is full", "No space left on device"};

std::string repo_name(int brain) { return "full" + std::to_string(brain); }

// A text of about 1.5 KB holding the word "walrus" and the unique word
// `mark`, as a memory of natural length would.
std::string memory_text(const std::string& mark) {
  std::string text = "walrus " + mark;
  for (int i = 0; i < 20; ++i) text += " the brain keeps what the build taught us about cmake and ctest runs";
  return text;
}

// One tool call's answer: the tool's JSON result, or the error text of a
// refused call (a JSON-RPC error, or a result the tool marked as an error).
struct Answer {
  json result;
  std::string error;
  bool ok() const { return error.empty(); }
};

bool reports_full_disk(const std::string& error) {
  for (const char* text : FULL_DISK_TEXTS) {
    if (error.find(text) != std::string::npos) return true;
  }
  return false;
}

class E2eFullDisk : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_ / "tokens.toml", "global = [\"tok\"]\n"); }

  // Starts the server on the brains under `data` (retrying when another test
  // took the port).
  void start(const fs::path& data) {
    start_write_server(dir_.path(), data, dir_ / "tokens.toml", server_, port_);
  }

  void stop() {
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->exit_status(), 0) << server_->err();
    server_.reset();
  }

  Answer call(int brain, const std::string& tool, const json& args) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", args}}}};
    const HttpReply reply =
        raw_exchange(port_, http_request("POST", "/mcp/" + repo_name(brain),
                                         {{"authorization", "Bearer tok"}, {"content-type", "application/json"}},
                                         request.dump()));
    Answer answer;
    if (!reply.ok) {
      answer.error = "no reply";
      return answer;
    }
    const json body = json::parse(reply.body, nullptr, false);
    if (body.contains("error")) {
      answer.error = body.dump();
      return answer;
    }
    const json& result = body.at("result");
    answer.result = json::parse(result.at("content").at(0).at("text").get<std::string>(), nullptr, false);
    if (result.value("isError", false)) answer.error = answer.result.dump();
    return answer;
  }

  // What the writers had acknowledged, per brain: memory id to its mark.
  struct Acknowledged {
    std::mutex lock;
    std::map<std::string, std::string> by_brain[BRAINS];
  };

  // Six clients add memories to the three brains until each has had its
  // writes refused a number of times; every refusal must name the full disk.
  void fill_with_writers(Acknowledged& acked) {
    // One memory in every brain before the race, whichever brain it fills.
    for (int b = 0; b < BRAINS; ++b) {
      Answer a = call(b, "morvane_brain_memory_add", {{"scope", "project"}, {"text", memory_text("firstend")}});
      ASSERT_TRUE(a.ok()) << a.error;
      acked.by_brain[b].emplace(a.result.at("memory_id").get<std::string>(), "firstend");
    }
    std::mutex lock;
    std::vector<std::string> other_failures;
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
      writers.emplace_back([&, w] {
        const int brain = w % BRAINS;
        int refusals = 0;
        for (int n = 0; n < MAX_ADDS_PER_WRITER; ++n) {
          // Closed by "end", so that no mark is the prefix of another.
          const std::string mark = "mark" + std::to_string(w) + "x" + std::to_string(n) + "end";
          Answer a = call(brain, "morvane_brain_memory_add",
                          {{"scope", "project"}, {"kind", "fact"}, {"text", memory_text(mark)}});
          std::lock_guard guard(lock);
          if (a.ok()) {
            std::lock_guard acked_guard(acked.lock);
            acked.by_brain[brain].emplace(a.result.at("memory_id").get<std::string>(), mark);
            continue;
          }
          if (!reports_full_disk(a.error)) other_failures.push_back(a.error);
          if (++refusals == REFUSALS_PER_WRITER) return;
        }
        std::lock_guard guard(lock);
        other_failures.push_back("writer " + std::to_string(w) + " never met a full disk");
      });
    }
    for (auto& t : writers) t.join();
    for (const std::string& failure : other_failures) ADD_FAILURE() << "a write failed otherwise: " << failure;
  }

  // Every kind of read on `brain` answers, and answers with every memory
  // whose add was acknowledged.
  void expect_reads_answer(int brain, const std::map<std::string, std::string>& acked) {
    SCOPED_TRACE(repo_name(brain));

    std::set<std::string> listed;
    for (std::size_t offset = 0;; offset += 100) {
      Answer page = call(brain, "morvane_brain_memory_list", {{"limit", 100}, {"offset", offset}});
      ASSERT_TRUE(page.ok()) << page.error;
      for (const json& m : page.result.at("memories")) listed.insert(m.at("memory_id").get<std::string>());
      if (page.result.at("count").get<std::size_t>() < 100) break;
    }
    for (const auto& [id, mark] : acked) EXPECT_EQ(listed.count(id), 1u) << "acknowledged " << mark << " not listed";

    // Found by its own mark, whichever acknowledged memory it is.
    const auto& [one_id, one_mark] = *acked.rbegin();
    Answer found = call(brain, "morvane_brain_memory_search", {{"query", one_mark}});
    ASSERT_TRUE(found.ok()) << found.error;
    ASSERT_EQ(found.result.at("count"), 1) << found.result.dump();
    EXPECT_EQ(found.result.at("results").at(0).at("memory_id"), one_id);
    Answer common = call(brain, "morvane_brain_memory_search", {{"query", "walrus"}, {"limit", 5}});
    ASSERT_TRUE(common.ok()) << common.error;
    EXPECT_EQ(common.result.at("count").get<std::size_t>(), std::min<std::size_t>(5, listed.size()));

    Answer context = call(brain, "morvane_brain_context", {{"query", "walrus " + one_mark}, {"min_score", 0}});
    ASSERT_TRUE(context.ok()) << context.error;
    EXPECT_EQ(context.result.value("ok", false), true) << context.result.dump();
    EXPECT_GE(context.result.value("capsule_count", 0), 1) << context.result.dump();

    Answer status = call(brain, "morvane_brain_status", json::object());
    ASSERT_TRUE(status.ok()) << status.error;
    ASSERT_EQ(status.result.value("initialized", false), true) << status.result.dump();
    // Counted from the first page of the newest-first listing.
    EXPECT_EQ(status.result.at("counts").at("memories").get<std::size_t>(), std::min<std::size_t>(100, listed.size()));

    Answer config = call(brain, "morvane_brain_config_show", json::object());
    ASSERT_TRUE(config.ok()) << config.error;
  }

  void expect_write_reports_full_disk(int brain) {
    Answer a = call(brain, "morvane_brain_memory_add", {{"scope", "project"}, {"text", memory_text("refused")}});
    ASSERT_FALSE(a.ok()) << "a write went through on a full disk";
    EXPECT_TRUE(reports_full_disk(a.error)) << a.error;
  }

  // Holds room back on `disk`, starts the server on it, fills it with
  // writers and checks that every kind of read answers and that a write
  // reports the full disk.
  void fill_and_read(testing::SmallFileSystem& disk, Acknowledged& acked) {
    write_file(disk.path() / "reserve", std::string(RESERVE_BYTES, 'r'));
    start(disk.path() / "data");
    if (HasFatalFailure()) return;
    fill_with_writers(acked);
    if (HasFatalFailure()) return;
    for (int b = 0; b < BRAINS; ++b) expect_reads_answer(b, acked.by_brain[b]);
    for (int b = 0; b < BRAINS; ++b) expect_write_reports_full_disk(b);
  }

  // Frees the room held back: a write to every brain goes through, and is
  // read back with everything acknowledged before.
  void expect_writes_resume_once_room_is_freed(testing::SmallFileSystem& disk, Acknowledged& acked) {
    fs::remove(disk.path() / "reserve");
    for (int b = 0; b < BRAINS; ++b) {
      Answer a = call(b, "morvane_brain_memory_add", {{"scope", "project"}, {"text", memory_text("afterroomend")}});
      ASSERT_TRUE(a.ok()) << "a write failed once room was freed: " << a.error;
      acked.by_brain[b].emplace(a.result.at("memory_id").get<std::string>(), "afterroomend");
      expect_reads_answer(b, acked.by_brain[b]);
    }
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// One round: a fresh small disk with some room held back, a server, six
// writers until it is full, then reads of every kind on every brain and a
// write that reports the full disk; the held-back room is freed and writes
// go through again. Whether a read meets a WAL index that failed writes
// left unusable depends on how the writers' last moments interleave, so
// the round is repeated: a fault that shows in one run of two (or of five)
// cannot pass twenty.
TEST_F(E2eFullDisk, ReadsAnswerFromWhatIsCommittedAfterConcurrentWritersFillTheDisk) {
  constexpr int ROUNDS = 20;
  for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::SmallFileSystem disk(dir_ / ("disk" + std::to_string(round)), DISK_BYTES);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why_not();
    Acknowledged acked;
    fill_and_read(disk, acked);
    if (HasFatalFailure()) return;
    expect_writes_resume_once_room_is_freed(disk, acked);
    stop();
  }
}

// The state such a round may leave, made on purpose: the server stopped
// while the disk was full (its last connections could not move the -wal
// file's pages into the brain), and the -shm file cut short as the next
// opener cuts it before growing it again, its room taken by another file.
// The restarted server must then read every brain from the -wal file
// without growing its index.
TEST_F(E2eFullDisk, ReadsAnswerAfterARestartWhenTheWalIndexCannotGrow) {
  testing::SmallFileSystem disk(dir_ / "disk", DISK_BYTES);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why_not();
  Acknowledged acked;
  fill_and_read(disk, acked);
  if (HasFatalFailure()) return;
  // Whatever room the writers' failed writes gave back is taken before the
  // server stops, so its last connections cannot move the -wal file's pages
  // into the brains on their way out.
  ASSERT_TRUE(disk.fill());
  stop();

  for (int b = 0; b < BRAINS; ++b) {
    const fs::path brain = disk.path() / "data" / repo_name(b) / ".morvane" / "brain.db";
    ASSERT_GT(fs::file_size(brain.string() + "-wal"), 0u) << "committed pages are left in the -wal file";
    fs::resize_file(brain.string() + "-shm", 3);
  }
  ASSERT_TRUE(disk.fill());

  start(disk.path() / "data");
  if (HasFatalFailure()) return;
  for (int b = 0; b < BRAINS; ++b) expect_reads_answer(b, acked.by_brain[b]);
  for (int b = 0; b < BRAINS; ++b) expect_write_reports_full_disk(b);
  fs::remove(disk.path() / "filler");
  expect_writes_resume_once_room_is_freed(disk, acked);
  stop();
}

}  // namespace
}  // namespace morvane::e2e
