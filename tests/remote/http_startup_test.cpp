// Pieces of start-up that need no process of their own: the loopback rule,
// the git-repository warning test, the lenient log filter, the overlap checks
// of the three server directories and the listening address text.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "core/util/error.h"
#include "core/util/log.h"
#include "remote/serve.h"
#include "remote/serve_args.h"
#include "remote/startup.h"
#include "remote_test_support.h"

namespace morvane::remote {
namespace {

TEST(StartupRules, LoopbackMeans127Slash8OrExactlyColonColonOne) {
  struct Case {
    std::string address;
    bool loopback;
  };
  for (const auto& c : {Case{"127.0.0.1", true}, Case{"127.1.2.3", true}, Case{"::1", true},
                        Case{"0.0.0.0", false}, Case{"10.0.0.1", false}, Case{"::", false},
                        Case{"::ffff:127.0.0.1", false}, Case{"128.0.0.1", false}}) {
    EXPECT_EQ(is_loopback(boost::asio::ip::make_address(c.address)), c.loopback) << c.address;
  }
}

TEST(StartupRules, ListeningAddressShowsIpv6InBrackets) {
  using boost::asio::ip::tcp;
  EXPECT_EQ(display_endpoint(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8787)), "127.0.0.1:8787");
  // Without brackets the port would run into the address: ::1:9000 is itself a valid IPv6 address.
  EXPECT_EQ(display_endpoint(tcp::endpoint(boost::asio::ip::make_address("::1"), 9000)), "[::1]:9000");
}

TEST(StartupRules, InsideGitRepoLooksAtEveryAncestor) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "work" / "deep" / "er");
  std::filesystem::create_directories(dir.path() / "plain");
  testing::write_file(dir.path() / "work" / ".git", "gitdir: elsewhere\n");  // a worktree's .git file counts
  EXPECT_TRUE(inside_git_repo(dir.path() / "work" / "deep" / "er"));
  // The starting directory is searched too, not just its parents.
  EXPECT_TRUE(inside_git_repo(dir.path() / "work"));
  // /tmp itself is not inside a repository on a test machine.
  EXPECT_EQ(inside_git_repo(dir.path() / "plain"), inside_git_repo(dir.path()));
}

// Each install replaces the previous filter for the whole process, so the three stages must run in
// this order and the last one, "info", stays in force for tests that run later in the same
// process.
TEST(StartupRules, LogFilterSkipsBadDirectivesAndFallsToErrorsOnly) {
  ::testing::internal::CaptureStderr();
  install_log_filter(std::string("morvane_remote=debug,x=loud"));
  std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(notice.find("x=loud"), std::string::npos);
  // A directive also covers targets nested below its name, so morvane_remote=debug reaches
  // morvane_remote::rpc.
  EXPECT_TRUE(util::log_enabled(util::LogLevel::Debug, "morvane_remote::rpc"));
  EXPECT_FALSE(util::log_enabled(util::LogLevel::Info, "other"));

  ::testing::internal::CaptureStderr();
  // No usable directive is left here, and the earlier debug setting must not survive: Warn goes
  // off and only Error stays on.
  install_log_filter(std::string("=nonsense"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(util::log_enabled(util::LogLevel::Warn, "morvane_remote"));
  EXPECT_TRUE(util::log_enabled(util::LogLevel::Error, "morvane_remote"));

  install_log_filter(std::string("info"));
  EXPECT_TRUE(util::log_enabled(util::LogLevel::Info, "morvane_remote"));
}

TEST(StartupRules, ServerDirectoriesMustNotOverlap) {
  testing::TempDir dir;
  auto data = prepare_data_dir(dir.path() / "data");
  EXPECT_EQ(data, std::filesystem::canonical(dir.path() / "data"));
  // Masking with perms::all drops setuid, setgid and sticky bits, leaving the comparison with
  // 0700.
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // "data2" starts with the text "data", so the check has to compare whole path components, not
  // raw strings.
  EXPECT_NO_THROW(prepare_org_brain(dir.path() / "data2", data)) << "a sibling sharing a prefix is fine";
  // Returns an empty string when nothing is thrown, which makes both message checks below fail
  // instead of passing unnoticed.
  auto org_msg = [&](const std::filesystem::path& org) {
    try {
      prepare_org_brain(org, data);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // rfind with position 0 can match only at the start, so this is a starts-with test; the expected
  // path is built from the canonical data directory.
  EXPECT_EQ(org_msg(dir.path() / "data" / "org").rfind("--org-brain " + (data / "org").string() + " must be OUTSIDE", 0),
            0u);
  EXPECT_NE(org_msg(dir.path()).find("must be OUTSIDE --data"), std::string::npos) << "containing it overlaps too";

  // An empty table is a valid repos file, giving the empty repos and repos=0 expected below.
  testing::write_file(dir.path() / "repos.toml", "[repos]\n");
  config::ServeArgs args;
  args.repos_file = dir.path() / "repos.toml";
  auto org = prepare_org_brain(dir.path() / "org", data);
  args.checkout_dir = org / "checkouts";
  try {
    prepare_ingest(args, data, org);
    ADD_FAILURE() << "a checkout directory inside the org brain is refused";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "--checkout-dir " + (org / "checkouts").string() + " must be OUTSIDE --org-brain " +
                                         org.string());
  }
  args.checkout_dir = dir.path() / "checkouts";
  ::testing::internal::CaptureStdout();
  auto state = prepare_ingest(args, data, org);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(state->repos.empty());
  EXPECT_NE(log.find("server-side ingest enabled repos=0"), std::string::npos) << log;

  // The repos file stays set, so the missing checkout directory is the only reason left to refuse.
  args.checkout_dir.reset();
  try {
    prepare_ingest(args, data, org);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "--repos-file requires --checkout-dir");
  }
}

}  // namespace
}  // namespace morvane::remote
