/*
 * Checks logging in three layers: the text built by log_format, the decision made by log_enabled
 * after log_set_filter, and the lines that reach standard output. The first two need no output at
 * all, while the last sends descriptor 1 to a file through capture_stdout and reads the file back.
 * The filter and standard output both belong to the whole process, so each must be put back before
 * another test relies on it.
 */
#include "core/util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/fs.h"
#include "core/util/time_text.h"

namespace morvane::util {
namespace {

// Restores the default filter after each test (the filter is process-wide).
class UtilLog : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(log_set_filter("info")); }
};

TEST_F(UtilLog, FormatTable) {
  // Level names are right-aligned to five characters, which puts a space before INFO and WARN but
  // none before ERROR. Text values are quoted and numbers are bare.
  EXPECT_EQ(log_format(LogLevel::Info, "morvane_remote::rpc", "mcp request",
                       {{"repo", "x"}, {"status", 200}}),
            R"( INFO morvane_remote::rpc: mcp request repo="x" status=200)");
  EXPECT_EQ(log_format(LogLevel::Error, "t", "m", {}), "ERROR t: m");
  EXPECT_EQ(log_format(LogLevel::Warn, "t", "m", {}), " WARN t: m");
  EXPECT_EQ(log_format(LogLevel::Debug, "t", "m", {}), "DEBUG t: m");
  EXPECT_EQ(log_format(LogLevel::Trace, "t", "m", {}), "TRACE t: m");
  EXPECT_EQ(log_format(LogLevel::Info, "t", "m",
                       {{"path", "/a\nforged INFO x: y"}, {"q", "say \"hi\"\\"}, {"ctl", "\x1b[31m"}}),
            R"( INFO t: m path="/a\nforged INFO x: y" q="say \"hi\"\\" ctl="\u{1b}[31m")");
  // Whole doubles keep a ".0" so they still read as floating point, and NaN becomes null. A float
  // is widened to double before printing, so 0.7f shows the digits it really holds, not 0.7.
  EXPECT_EQ(log_format(LogLevel::Info, "t", "m",
                       {{"i", -5}, {"u", 18446744073709551615ull}, {"sz", std::size_t{7}}, {"b", true},
                        {"c", false}, {"f", 0.5}, {"g", 5e-6}, {"w", 2.0}, {"n", std::nan("")},
                        {"f32", 0.7f}}),
            " INFO t: m i=-5 u=18446744073709551615 sz=7 b=true c=false f=0.5 g=5e-6 w=2.0 n=null "
            "f32=0.699999988079071");
  const std::string owned = "owned";
  const std::string_view view = "view";
  EXPECT_EQ(log_format(LogLevel::Info, "t", "m", {{"a", owned}, {"b", view}, {"e", ""}}),
            R"( INFO t: m a="owned" b="view" e="")");
}

TEST_F(UtilLog, FilterDirectiveTable) {
  struct Probe {
    LogLevel level;
    const char* target;
    bool enabled;
  };
  // One filter string with the questions asked of it; each probe names a level, a target and
  // whether such a message should pass.
  struct Case {
    const char* directives;
    std::vector<Probe> probes;
  };
  using L = LogLevel;
  // A bare level sets the default, and name=level covers that target and whatever lies below it
  // after "::". So under "warn,morvane_remote::rpc=debug" the target rpc::mcp logs at debug, but
  // rpcx falls back to warn. A bare name opens its target up to trace and leaves the others at
  // error, as the empty filter does. The more specific name wins in either order, and of two
  // directives for the same name the later one wins. Level names ignore case, and blanks and empty
  // items are skipped.
  const std::vector<Case> cases = {
      {"info",
       {{L::Error, "a", true}, {L::Info, "a", true}, {L::Debug, "a", false}, {L::Info, "x::y", true}}},
      {"DEBUG", {{L::Debug, "a", true}, {L::Trace, "a", false}}},
      {"Trace", {{L::Trace, "a", true}}},
      {"off", {{L::Error, "a", false}}},
      {"warn,morvane_remote::rpc=debug",
       {{L::Debug, "morvane_remote::rpc", true},
        {L::Trace, "morvane_remote::rpc", false},
        {L::Debug, "morvane_remote::rpc::mcp", true},
        {L::Debug, "morvane_remote::rpcx", false},
        {L::Warn, "morvane_remote::rpcx", true},
        {L::Info, "morvane_remote", false},
        {L::Warn, "other", true}}},
      {"morvane_remote",
       {{L::Trace, "morvane_remote", true},
        {L::Trace, "morvane_remote::x", true},
        {L::Error, "other", true},
        {L::Warn, "other", false},
        {L::Trace, "morvane_remote_x", false}}},
      {"a=info,a::b=off",
       {{L::Info, "a", true}, {L::Error, "a::b", false}, {L::Error, "a::b::c", false}, {L::Info, "a::bc", true}}},
      {"a::b=off,a=info", {{L::Error, "a::b", false}, {L::Info, "a::c", true}}},
      {"a=debug,a=warn", {{L::Warn, "a", true}, {L::Info, "a", false}}},
      {"info,error", {{L::Error, "a", true}, {L::Warn, "a", false}}},
      {" info , a = DEBUG ", {{L::Info, "b", true}, {L::Debug, "a", true}, {L::Debug, "b", false}}},
      {"", {{L::Error, "a", true}, {L::Warn, "a", false}}},
      {",,info,", {{L::Info, "a", true}}},
      {"trace,noisy=off", {{L::Trace, "a", true}, {L::Error, "noisy", false}, {L::Error, "noisy::x", false}}},
  };
  for (const auto& c : cases) {
    // A rejected string would leave the previous row's filter in force and make the probes
    // meaningless, so the test stops here.
    ASSERT_TRUE(log_set_filter(c.directives)) << c.directives;
    for (const auto& p : c.probes) {
      EXPECT_EQ(log_enabled(p.level, p.target), p.enabled)
          << "filter \"" << c.directives << "\" level " << static_cast<int>(p.level) << " target " << p.target;
    }
    // Off is a setting for filters, not a level to log at, so it stays disabled even under the
    // trace rows.
    EXPECT_FALSE(log_enabled(LogLevel::Off, "a"));
  }
}

TEST_F(UtilLog, InvalidDirectivesKeepTheOldFilter) {
  // Debug differs from the default info, so a rejected string that reset the filter would show. In
  // "info,x=verbose" the first half is valid, and debug staying on proves that it was not applied
  // alone.
  ASSERT_TRUE(log_set_filter("debug"));
  const char* invalid[] = {"a=loud", "=info", "a=", "a=b=c", "info,x=verbose", "a=info=warn"};
  for (const char* d : invalid) {
    EXPECT_FALSE(log_set_filter(d)) << d;
    EXPECT_TRUE(log_enabled(LogLevel::Debug, "x")) << d;
    EXPECT_FALSE(log_enabled(LogLevel::Trace, "x")) << d;
  }
}

TEST_F(UtilLog, DefaultIsInfo) {
  // The first test to run in a fresh process sees the default; TearDown
  // restores it for the others, so this checks the same either way.
  EXPECT_TRUE(log_enabled(LogLevel::Info, "morvane_remote"));
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "morvane_remote"));
}

// Runs `body` with standard output sent to a file and returns what it wrote.
std::string capture_stdout(const std::function<void()>& body) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-util-log-XXXXXX").string();
  // mkstemp writes the final name over the X characters, so the string must be writable and
  // afterwards holds the path to read and remove.
  const int fd = ::mkstemp(tmpl.data());
  EXPECT_GE(fd, 0);
  // Text buffered earlier must go to the real output before the switch. The second flush, after
  // the body, pushes its text into the file before descriptor 1 is restored.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::string out = read_file(tmpl);
  std::filesystem::remove(tmpl);
  return out;
}

TEST_F(UtilLog, WritesOneLinePerEnabledCall) {
  // Two of the five calls pass: the info line, and the error from quiet::inner, which inherits the
  // level of "quiet".
  ASSERT_TRUE(log_set_filter("info,quiet=error"));
  const std::string out = capture_stdout([] {
    log_info("morvane_remote::rpc", "mcp request", {{"repo", "x\ny"}, {"status", 200}});
    log_debug("morvane_remote::rpc", "hidden");
    log_warn("quiet", "hidden too");
    log_error("quiet::inner", "shown");
    log_trace("morvane_remote", "hidden");
  });
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The checks below index both lines and take out.back(), so a wrong count must end the test
  // here.
  ASSERT_EQ(lines.size(), 2u) << out;
  ASSERT_EQ(out.back(), '\n');

  // "2026-01-02T03:04:05.123456Z" then the formatted rest.
  for (const auto& line : lines) {
    // The timestamp fills positions 0 to 26: 19 characters up to the seconds, the point, six
    // digits and the Z. Position 27 is the separating space.
    ASSERT_GT(line.size(), 28u);
    EXPECT_EQ(line[27], ' ') << line;
    EXPECT_EQ(line[26], 'Z') << line;
    EXPECT_EQ(line[19], '.') << line;
    EXPECT_TRUE(parse_rfc3339(line.substr(0, 27)).has_value()) << line;
  }
  // The cut starts at the separator, so INFO follows two spaces, one of them its own padding, and
  // ERROR follows one.
  EXPECT_EQ(lines[0].substr(27), R"(  INFO morvane_remote::rpc: mcp request repo="x\ny" status=200)");
  EXPECT_EQ(lines[1].substr(27), " ERROR quiet::inner: shown");
}

TEST_F(UtilLog, ConcurrentLinesStayWhole) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 200;
  const std::string out = capture_stdout([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < PER_THREAD; ++i) {
          // The long padding gives a line written in pieces more chance to be split by another
          // thread, and its closing quote marks a complete end.
          log_info("conc", "line", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'p')}});
        }
      });
    }
    // Joining inside the body makes sure that no thread still writes when standard output is
    // switched back.
    for (auto& th : threads) th.join();
  });
  std::istringstream in(out);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    ++count;
    // Sixteen characters from the separator on, which cuts the message "line" after its third
    // letter.
    EXPECT_EQ(line.substr(27, 16), "  INFO conc: lin") << line;
    EXPECT_EQ(line.substr(line.size() - 5), "pppp\"") << line;
  }
  // 8 threads with 200 lines each must give 1600; a lost or merged line changes the count even
  // where the remaining lines look whole.
  EXPECT_EQ(count, THREADS * PER_THREAD);
}

}  // namespace
}  // namespace morvane::util
