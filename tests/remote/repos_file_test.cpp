#include "remote/ingest.h"

#include <gtest/gtest.h>

#include <thread>

#include "remote/remote_test_support.h"

namespace morvane::remote::ingest {
namespace {

using testing::error_of;
using testing::starts_with;

TEST(ReposFile, BothEntryForms) {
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
    bool untagged;
  };
  const std::vector<Case> cases = {
      {"[repos]\nx = 5\n", "parse repos file: ", true},
      {"[repos]\nx = [\"u\"]\n", "parse repos file: ", true},
      {"[repos]\nx = { branch = \"b\" }\n", "parse repos file: ", true},
      {"[repos]\nx = { url = 1 }\n", "parse repos file: ", true},
      {"[repos]\nx = { url = \"u\", branch = 2 }\n", "parse repos file: ", true},
      {"repos = \"x\"\n", "parse repos file: invalid type: string, expected a table for key `repos`", false},
      {"[repos\n", "parse repos file: ", false},
      {"[repos]\na = \"u\"\na = \"v\"\n", "parse repos file: ", false},
      {"[repos]\n\"a b\" = \"u\"\n", "invalid repo key \"a b\": repo id may contain only letters, digits, '.', '_', '-'", false},
      {"[repos]\n\".hidden\" = \"u\"\n", "invalid repo key \".hidden\": repo id may not start with '.'", false},
  };
  for (const Case& c : cases) {
    const std::string m = error_of([&] { load_repos_file(c.text); });
    EXPECT_TRUE(starts_with(m, c.prefix)) << c.text << "\n got: " << m;
    EXPECT_EQ(m.find(NO_VARIANT) != std::string::npos, c.untagged) << m;
  }
  EXPECT_NE(error_of([] { load_repos_file("[repos]\nx = 5\n"); }).find("line 2"), std::string::npos);
}

TEST(ReposFile, DuplicateAfterCanonicalisation) {
  const std::string m = error_of([] { load_repos_file("[repos]\nMyRepo = \"u\"\nmyrepo = \"v\"\n"); });
  EXPECT_TRUE(m == "duplicate repo key after canonicalization: \"MyRepo\" -> \"myrepo\"" ||
              m == "duplicate repo key after canonicalization: \"myrepo\" -> \"myrepo\"")
      << m;
}

TEST(IngestState, HoldsTheRegistryAndAFreeLock) {
  IngestState st("/srv/checkouts", load_repos_file("[repos]\na = \"u\"\n"));
  EXPECT_EQ(st.checkout_dir, std::filesystem::path("/srv/checkouts"));
  EXPECT_EQ(st.repos.size(), 1u);
  auto guard = st.acquire();
  EXPECT_TRUE(guard.owns_lock());
  bool other_got_it = true;
  std::thread([&] { other_got_it = st.lock.try_lock(); }).join();  // held: a second ingest must wait
  EXPECT_FALSE(other_got_it);
}

}  // namespace
}  // namespace morvane::remote::ingest
