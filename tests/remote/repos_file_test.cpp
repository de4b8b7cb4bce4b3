/*
 * Covers the registry of repositories read from TOML text and the queue that lets one ingest run
 * at a time. The registry tests feed text to load_repos_file and check the resulting map or the
 * exact error. The queue tests hand in callbacks that receive a shared turn; the lock stays taken
 * until the last pointer to that turn is gone, and dropping it starts the next waiter. So the
 * tests steer the order by keeping or resetting those pointers.
 */
#include "remote/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <thread>

#include "core/util/toml_scan.h"
#include "remote/remote_test_support.h"

namespace morvane::remote::ingest {
namespace {

using testing::error_of;
using testing::starts_with;

TEST(ReposFile, BothEntryForms) {
  // Keys come back in canonical form, so "Plain" is found as "plain". The unrelated top-level key
  // and the extra note field are ignored, and an empty url is accepted as it stands.
  const RepoMap m = load_repos_file(
      "other = 1\n"
      "[repos]\n"
      "Plain = \"https://example.com/plain.git\"\n"
      "inline = { url = \"git@example.com:x/y.git\", branch = \"dev\", note = \"ignored\" }\n"
      "empty = \"\"\n"
      "[repos.table]\n"
      "url = \"file:///srv/t.git\"\n");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("plain"), (RepoSpec{"https://example.com/plain.git", std::nullopt}));
  EXPECT_EQ(m.at("inline"), (RepoSpec{"git@example.com:x/y.git", std::string("dev")}));
  EXPECT_EQ(m.at("empty"), (RepoSpec{"", std::nullopt}));
  EXPECT_EQ(m.at("table"), (RepoSpec{"file:///srv/t.git", std::nullopt}));
}

TEST(ReposFile, NoReposTableIsAnEmptyRegistry) {
  EXPECT_TRUE(load_repos_file("").empty());
  EXPECT_TRUE(load_repos_file("title = \"x\"\n").empty());
}

TEST(ReposFile, Failures) {
  constexpr std::string_view NO_VARIANT = "data did not match any variant of untagged enum RepoSpecRaw";
  struct Case {
    std::string text;
    std::string prefix;
    // True when the message must also carry the NO_VARIANT text, false when it must not.
    bool untagged;
  };
  // A dotted key of 100,000 parts: "a.a.a...".
  std::string deep_key = "a";
  for (int i = 1; i < 100000; ++i) deep_key += ".a";
  // Wrong value shapes give the NO_VARIANT text, while syntax errors, duplicate keys and bad ids
  // have messages of their own. A duplicate is reported where the second key starts: in the inline
  // table the second url begins at column 18. The very deep keys must end in an ordinary error,
  // not exhaust the stack.
  const std::vector<Case> cases = {
      {"[repos]\nx = 5\n", "parse repos file: ", true},
      {"[repos]\nx = [\"u\"]\n", "parse repos file: ", true},
      {"[repos]\nx = { branch = \"b\" }\n", "parse repos file: ", true},
      {"[repos]\nx = { url = 1 }\n", "parse repos file: ", true},
      {"[repos]\nx = { url = \"u\", branch = 2 }\n", "parse repos file: ", true},
      {"repos = \"x\"\n", "parse repos file: invalid type: string, expected a table for key `repos`", false},
      {"[repos\n", "parse repos file: ", false},
      {"[repos]\na = \"u\"\na = \"v\"\n",
       "parse repos file: Error while parsing key-value pair: cannot redefine existing string 'a' at line 3, column 1",
       false},
      {"[repos]\nx = { url = \"u\", url = \"v\" }\n",
       "parse repos file: Error while parsing key-value pair: cannot redefine existing string 'url' at line 2, "
       "column 18",
       false},
      {"[repos]\n" + deep_key + " = \"u\"\n",
       "parse repos file: " + std::string(util::TOML_TOO_DEEP) + " at line 2, column 511", false},
      {"[" + deep_key + "]\n", "parse repos file: " + std::string(util::TOML_TOO_DEEP) + " at line 1, column 514",
       false},
      {"[repos]\n\"a b\" = \"u\"\n", "invalid repo key \"a b\": repo id may contain only letters, digits, '.', '_', '-'", false},
      {"[repos]\n\".hidden\" = \"u\"\n", "invalid repo key \".hidden\": repo id may not start with '.'", false},
  };
  for (const Case& c : cases) {
    const std::string m = error_of([&] { load_repos_file(c.text); });
    EXPECT_TRUE(starts_with(m, c.prefix)) << c.text << "\n got: " << m;
    // Checked in both directions, so a syntax error that wrongly carried the NO_VARIANT text would
    // fail too.
    EXPECT_EQ(m.find(NO_VARIANT) != std::string::npos, c.untagged) << m;
  }
  // A value of the wrong shape is also reported with its line; x stands on the second one.
  EXPECT_NE(error_of([] { load_repos_file("[repos]\nx = 5\n"); }).find("line 2"), std::string::npos);
}

TEST(ReposFile, DuplicateAfterCanonicalisation) {
  const std::string m = error_of([] { load_repos_file("[repos]\nMyRepo = \"u\"\nmyrepo = \"v\"\n"); });
  // The two keys differ as TOML but become the same id. Either may be named as the duplicate, so
  // the test does not rely on the order in which entries are visited.
  EXPECT_TRUE(m == "duplicate repo key after canonicalization: \"MyRepo\" -> \"myrepo\"" ||
              m == "duplicate repo key after canonicalization: \"myrepo\" -> \"myrepo\"")
      << m;
}

TEST(IngestState, HoldsTheRegistryAndAFreeLock) {
  IngestState st("/srv/checkouts", load_repos_file("[repos]\na = \"u\"\n"));
  EXPECT_EQ(st.checkout_dir, std::filesystem::path("/srv/checkouts"));
  EXPECT_EQ(st.repos.size(), 1u);
  EXPECT_FALSE(st.lock.busy());
}

// The turns pass in order of arrival; a waiter holds no thread, and each one
// runs only after the previous turn is gone.
TEST(IngestQueue, OneTurnAtATimeInOrderWithoutHoldingAThread) {
  IngestQueue queue;
  std::vector<std::string> events;
  std::shared_ptr<IngestTurn> first;
  queue.enqueue([&](std::shared_ptr<IngestTurn> t) {
    events.push_back("a");
    // Moving the turn out of the callback keeps the lock taken after the callback returns.
    first = std::move(t);
  });
  ASSERT_NE(first, nullptr) << "a free lock is granted at once";
  std::shared_ptr<IngestTurn> kept;
  queue.enqueue([&](std::shared_ptr<IngestTurn> t) {
    events.push_back("b");
    kept = std::move(t);
  });
  queue.enqueue([&](std::shared_ptr<IngestTurn>) { events.push_back("c"); });  // drops its turn at once
  queue.enqueue([&](std::shared_ptr<IngestTurn>) { events.push_back("d"); });
  // Only "a" has run. The other three callbacks are stored, and enqueue returned without waiting
  // for them.
  EXPECT_EQ(events, std::vector<std::string>{"a"});
  EXPECT_EQ(queue.waiting(), 3u);
  // Dropping the last pointer runs "b" before reset returns. "b" keeps its turn, so "c" and "d" go
  // on waiting.
  first.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue.busy());
  kept.reset();  // c and d take and drop their turns in a loop, not nested calls
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(queue.busy());
  EXPECT_EQ(queue.waiting(), 0u);
}

TEST(IngestQueue, ManyWaitersThatDropTheirTurnDoNotNest) {
  IngestQueue queue;
  std::shared_ptr<IngestTurn> held;
  queue.enqueue([&](std::shared_ptr<IngestTurn> t) { held = std::move(t); });
  int ran = 0;
  // Each callback drops its turn as it returns. If every drop called the next waiter from inside
  // itself, 200,000 nested calls could overflow the stack.
  for (int i = 0; i < 200000; ++i) queue.enqueue([&](std::shared_ptr<IngestTurn>) { ++ran; });
  held.reset();
  EXPECT_EQ(ran, 200000);
  EXPECT_FALSE(queue.busy());
}

TEST(IngestQueue, ThreadsTakingTurnsNeverOverlap) {
  IngestQueue queue;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The callback may run on another thread, after the one that queued it has moved on. It
        // therefore touches only the counters of the test body, which outlive all the threads.
        queue.enqueue([&](std::shared_ptr<IngestTurn>) {
          // fetch_add returns the value from before the addition, so anything but 0 means another
          // callback was still inside.
          if (inside.fetch_add(1) != 0) ++overlaps;
          inside.fetch_sub(1);
          ++done;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // No callback is left behind once the threads have ended: 16 threads with 200 turns each make
  // 3200.
  EXPECT_EQ(done.load(), 16 * 200);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(queue.busy());
}

}  // namespace
}  // namespace morvane::remote::ingest
