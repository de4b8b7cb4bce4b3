// The vector-index warm-up pass over a data directory, with fake embedder and
// brain operations.
#include <gtest/gtest.h>

#include "core/util/error.h"
#include "embed/embedder.h"
#include "remote/warmup.h"
#include "remote_test_support.h"

namespace morvane::remote {
namespace {

// Answers with a fixed model id and dimension 8, the two values the pass is expected to hand on to
// warm_brain. The returned vector has eight elements so that it agrees with dim().
class FakeEmbedder : public embed::Embedder {
 public:
  explicit FakeEmbedder(bool noop) : noop_(noop) {}
  std::vector<float> embed(std::string_view) const override { return std::vector<float>(8, 0.f); }
  std::string model_id() const override { return "fake-model"; }
  std::size_t dim() const override { return 8; }
  bool is_noop() const override { return noop_; }

 private:
  bool noop_;
};

// What the fake warm_brain saw. The names pile up, while dim and model are overwritten by each
// brain that warms, so they show only the last one.
struct Warmed {
  std::vector<std::string> names;
  std::size_t dim = 0;
  std::string model;
};

// The returned operations hold a reference to seen, so the record must outlive them.
WarmupOps fake_ops(bool noop, Warmed& seen) {
  WarmupOps ops;
  ops.default_embedder = [noop] { return std::make_shared<FakeEmbedder>(noop); };
  ops.warm_brain = [&seen](const std::filesystem::path& root, std::size_t dim, const std::string& model) {
    // The folder name picks the outcome. Both throws come before seen is touched, so a brain that
    // fails leaves no trace in the record.
    std::string name = root.filename().string();
    if (name == "unreadable") throw WarmupOpenError("project.toml schema version 9 does not match expected 1");
    if (name == "corrupt") throw Error("usearch load: bad file");
    seen.names.push_back(name);
    seen.dim = dim;
    seen.model = model;
  };
  return ops;
}

// An empty brain.db is enough here, because the fake warm_brain looks at the folder name and never
// opens the database.
void make_brain(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / ".morvane");
  testing::write_file(root / ".morvane" / "brain.db", "");
}

TEST(Warmup, WarmsEveryBrainAndReportsEachFailure) {
  testing::TempDir dir;
  for (auto name : {"a", "b", "c", "unreadable", "corrupt"}) make_brain(dir.path() / name);
  // Neither entry is a brain: one has the .morvane folder but no brain.db, the other is not a
  // folder. Both must be passed over without a log line.
  std::filesystem::create_directories(dir.path() / "no-brain" / ".morvane");
  testing::write_file(dir.path() / "plain-file", "x");

  Warmed seen;
  ::testing::internal::CaptureStdout();
  std::uint64_t warmed = run_prewarm(dir.path(), fake_ops(false, seen));
  std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(warmed, 3u);
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(seen.names.begin(), seen.names.end());
  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen.dim, 8u);
  EXPECT_EQ(seen.model, "fake-model");
  EXPECT_NE(log.find("ann prewarm: open failed repo=\"" + (dir.path() / "unreadable").string() +
                     "\" error=\"project.toml schema version 9 does not match expected 1\""),
            std::string::npos)
      << log;
  // A plain Error is logged as "warm failed", while WarmupOpenError above is logged as "open
  // failed". Neither stops the pass, which still reaches all three good brains.
  EXPECT_NE(log.find("ann prewarm: warm failed repo=\"" + (dir.path() / "corrupt").string() + "\""),
            std::string::npos);
  EXPECT_NE(log.find("ann prewarm: warmed repo=\"" + (dir.path() / "a").string() + "\""), std::string::npos);
  EXPECT_EQ(log.find("no-brain"), std::string::npos);
  EXPECT_EQ(log.find("plain-file"), std::string::npos);
  EXPECT_NE(log.find("ann prewarm: complete warmed=3"), std::string::npos);
}

TEST(Warmup, EmptyMissingAndNoopCases) {
  testing::TempDir dir;
  Warmed seen;
  struct Case {
    std::string name;
    std::filesystem::path data;
    bool noop;
    std::string log_has;  // "" means: nothing logged at all
    // Text that must not appear in the log; an empty string skips this check.
    std::string log_lacks;
  };
  const std::vector<Case> cases = {
      {"empty", dir.path(), false, "ann prewarm: complete warmed=0", ""},
      {"missing", dir.path() / "gone", false, "ann prewarm: cannot read data dir; skipping error=", "complete"},
      {"noop embedder", dir.path(), true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // The first and third cases use the same empty folder. Only the no-op embedder differs, and it
    // must silence even the completion line.
    EXPECT_EQ(run_prewarm(c.data, fake_ops(c.noop, seen)), 0u);
    std::string log = ::testing::internal::GetCapturedStdout();
    if (c.log_has.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
    }
    if (!c.log_lacks.empty()) EXPECT_EQ(log.find(c.log_lacks), std::string::npos);
  }
  // One record serves all the cases, so this shows that none of them warmed a brain.
  EXPECT_TRUE(seen.names.empty());
}

}  // namespace
}  // namespace morvane::remote
